#pragma once
// The commands of kestrel-vm, carried out on the library controller. The same
// code runs in the calling process (a library nobody else serves) and in the
// instance that serves the storage root, for a client. Each command returns
// once the outcome of its operation is known, with the exit status: 0 when
// it succeeded, 1 when it failed (the controller's error text, as the window
// would show it, on standard error), 2 for a usage error.
#include <QCoro/QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine.h"
#include "core/machine_snapshot.h"
#include "core/qemu_tools.h"
#include "core/uuid.h"
#include "engine/usb_devices.h"
#include "library/cli/command_line.h"
#include "library/command_request.h"

namespace kestrel {

class VMLibrary;
namespace hv {
class Backend;
}

namespace cli {

using kestrel::CommandOutput;
using kestrel::exitFailure;
using kestrel::exitSuccess;
using kestrel::exitUsage;

// The runs of a serving instance: what each machine does when the instance
// is asked to end, and whether it has been asked.
struct InstanceRuns {
    std::map<UUID, OnSignal> onSignal;
    bool ending = false;
};

struct CommandContext {
    VMLibrary& library;
    std::shared_ptr<hv::Backend> backend;  // tells whether macOS guests can run here
    // QEMU can open its window: the serving process has a display.
    bool hasDisplay = false;
    std::function<std::vector<HostUSBDevice>()> scanUSB;
    // Set in a serving instance, whose machine list may be older than the
    // disk: commands re-read it first.
    InstanceRuns* runs = nullptr;
    // The library has just read every manifest, and the next command need
    // not read them again (the command that starts an instance).
    bool justRead = false;
};

// How the command line names machines and snapshots: an exact name, an id, or
// a unique prefix of an id of at least four characters (either case). A name
// or prefix that fits several, or none, is refused with the candidates, so
// that the user can say which one was meant. Throws VMError (kind invalid)
// naming the candidates.
const Machine& findMachine(const std::vector<Machine>& machines, std::string_view reference);
const MachineSnapshot& findSnapshot(const std::vector<MachineSnapshot>& snapshots, std::string_view reference);

using kestrel::failure;

// Runs a command that works on the library (every command but help, usb and
// check-tools). context and output outlive the task. A refusal or failure of
// the command's operation is its report: the text on standard error and the
// failure status.
QCoro::Task<int> execute(Invocation invocation, CommandContext& context, std::shared_ptr<CommandOutput> output);
// Every command as a serving instance runs it for a client, on context (which
// outlives the runner).
CommandRunner commandRunner(CommandContext& context);

// help, usb and check-tools: no library, never handed to an instance.
int executeStandalone(const Invocation& invocation, const QEMUTools& tools,
                      const std::function<std::vector<HostUSBDevice>()>& scanUSB, CommandOutput& output);
bool isStandalone(Command command);

}  // namespace cli
}  // namespace kestrel
