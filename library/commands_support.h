#pragma once
// Pieces shared by the command implementations: naming a machine, reporting
// a failure, and the controller's error text, which the command line shows
// and then clears, as the window's alert does.
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "library/commands.h"
#include "library/library_watch.h"
#include "library/run_state.h"

namespace kestrel {

struct Machine;
class Uuid;
class VMLibrary;

namespace cli {

inline constexpr const char* instanceGone = "The Kestrel VM instance ended before the operation finished.";

// The machine the reference names, or null after printing why there is none.
const Machine* resolve(VMLibrary& library, const std::string& reference, CommandOutput& output);
// Prints the message on standard error; returns the failure status.
int failure(CommandOutput& output, const std::string& message);
std::string describe(std::exception_ptr error);

// Clears an error left from before, so that the one read afterwards belongs
// to the operation about to start.
void clearError(VMLibrary& library);
// The error the operation left, cleared; a plain sentence when it left none.
std::string takeError(VMLibrary& library);

// Settles once the machine has no transitional state any more, passing on
// the progress of its long operations meanwhile.
std::function<std::optional<Outcome>()> untilRest(VMLibrary& library, const Uuid& id, CommandOutput& output);

QCoro::Task<int> executeLifecycle(Invocation invocation, CommandContext& context,
                                  std::shared_ptr<CommandOutput> output);

}  // namespace cli
}  // namespace kestrel
