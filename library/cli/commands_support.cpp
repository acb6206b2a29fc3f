#include "library/cli/commands_support.h"

#include "core/vm_error.h"
#include "library/cli/machine_lookup.h"
#include "library/vm_library.h"

namespace kestrel::cli {

const Machine* resolve(VMLibrary& library, const std::string& reference, CommandOutput& output) {
    try {
        return &findMachine(library.machines(), reference);
    } catch (const std::exception& error) {
        failure(output, error.what());
        return nullptr;
    }
}

int failure(CommandOutput& output, const std::string& message) {
    output.err(message + "\n");
    return exitFailure;
}

int failure(CommandOutput& output, std::exception_ptr error) { return failure(output, describe(error)); }

ProgressRelay::ProgressRelay(VMLibrary& library, const Uuid& id, CommandOutput& output) : output_(output) {
    connection_ =
        QObject::connect(&library, &VMLibrary::machineChanged, &library, [&library, id, &output](const Uuid& changed) {
            if (changed != id) return;
            if (const auto found = library.progress().find(id); found != library.progress().end())
                output.progress(found->second);
        });
}

ProgressRelay::~ProgressRelay() {
    QObject::disconnect(connection_);
    output_.endProgress();
}

}  // namespace kestrel::cli
