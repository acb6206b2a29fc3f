/*
 * Turns failures into text and exit statuses for commands, which share the library's one error
 * slot: clearError empties it before an operation, takeError reads and empties it afterwards.
 */
#include "library/commands_support.h"

#include "core/vm_error.h"
#include "library/machine_lookup.h"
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

std::string describe(std::exception_ptr error) {
    try {
        // The pointer must hold an exception, since rethrowing a null one is undefined behaviour.
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "An unexpected error occurred.";
    }
}

void clearError(VMLibrary& library) {
    if (library.error()) library.setError(std::nullopt);
}

std::string takeError(VMLibrary& library) {
    const std::string text = library.error().value_or("The operation did not finish.");
    clearError(library);
    return text;
}

std::function<std::optional<Outcome>()> untilRest(VMLibrary& library, const Uuid& id, CommandOutput& output) {
    // The id is copied, but library and output are held by reference and must outlive the returned
    // function.
    return [&library, &output, id]() -> std::optional<Outcome> {
        // Only the state is looked at here: an error the operation left has to be fetched with
        // takeError.
        if (!library.states().contains(id)) return Outcome::succeeded;
        if (const auto found = library.progress().find(id); found != library.progress().end())
            output.progress(found->second);
        return std::nullopt;
    };
}

}  // namespace kestrel::cli
