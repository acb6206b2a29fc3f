#pragma once
// Pieces shared by the command implementations: naming a machine or a
// snapshot, reporting a failure, and passing a long operation's progress on.
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine.h"
#include "core/machine_snapshot.h"
#include "core/uuid.h"
#include "library/cli/commands.h"

namespace kestrel {

class VMLibrary;

namespace cli {

// How the command line names machines and snapshots: an exact name, an id, or
// a unique prefix of an id of at least four characters (either case). A name
// or prefix that fits several, or none, is refused with the candidates, so
// that the user can say which one was meant. Throws VMError (kind invalid)
// naming the candidates.
const Machine& findMachine(const std::vector<Machine>& machines, std::string_view reference);
const MachineSnapshot& findSnapshot(const std::vector<MachineSnapshot>& snapshots, std::string_view reference);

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

}  // namespace cli
}  // namespace kestrel
