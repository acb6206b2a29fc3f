#pragma once
// Pieces shared by the command implementations: naming a machine, reporting
// a failure, and passing a long operation's progress on.
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <memory>
#include <string>

#include "core/uuid.h"
#include "library/cli/commands.h"

namespace kestrel {

struct Machine;
class VMLibrary;

namespace cli {

inline constexpr const char* instanceGone = "The Kestrel VM instance ended before the operation finished.";

// The machine the reference names, or null after printing why there is none.
const Machine* resolve(VMLibrary& library, const std::string& reference, CommandOutput& output);
// Prints the message on standard error; returns the failure status.
int failure(CommandOutput& output, const std::string& message);
int failure(CommandOutput& output, std::exception_ptr error);

// While it lives, the machine's progress goes to output; the progress line
// ends with it.
class ProgressRelay {
public:
    ProgressRelay(VMLibrary& library, const Uuid& id, CommandOutput& output);
    ~ProgressRelay();
    ProgressRelay(const ProgressRelay&) = delete;
    ProgressRelay& operator=(const ProgressRelay&) = delete;

private:
    QMetaObject::Connection connection_;
    CommandOutput& output_;
};

QCoro::Task<int> executeLifecycle(Invocation invocation, CommandContext& context,
                                  std::shared_ptr<CommandOutput> output);

}  // namespace cli
}  // namespace kestrel
