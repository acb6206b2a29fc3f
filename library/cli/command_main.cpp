#include "library/cli/command_main.h"

#include <QCoreApplication>
#include <QTimer>

#include "core/machine_store.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"
#include "engine/qemu_instance.h"
#include "library/cli/check_library.h"
#include "library/cli/command_output.h"
#include "library/cli/foreground_run.h"
#include "library/cli/terminal_output.h"
#include "library/control_client.h"
#include "library/control_request.h"
#include "library/instance.h"
#include "library/instance_claim.h"
#include "library/instance_lock.h"
#include "library/leftovers.h"
#include "library/session_end.h"
#include "library/shutdown_inhibitor.h"
#include "library/signal_pipe.h"
#include "library/vm_library.h"

namespace kestrel::cli {

namespace fs = std::filesystem;

namespace {

QCoro::Task<> exitWith(QCoro::Task<int> task, std::shared_ptr<CommandOutput> output) {
    int status = exitFailure;
    try {
        status = co_await task;
    } catch (const std::exception& error) {
        output->err(std::string(error.what()) + "\n");
    }
    QCoreApplication::exit(status);
}

// The instance takes over the guests that an earlier one left running before
// it runs anything, so that the command sees them as they are.
QCoro::Task<int> reattachThenRun(VMLibrary& library, ForegroundRun& foreground, Invocation invocation) {
    try {
        co_await library.reattach();
    } catch (const std::exception&) {
        // Published in the library's error; the command runs all the same.
    }
    co_return co_await foreground.run(std::move(invocation));
}

// The commands that drive a running guest. A guest that an earlier instance
// left running answers only to an instance, so with one running under the root
// such a command becomes the instance for as long as it works.
bool drivesAGuest(Command command) {
    return command == Command::stop || command == Command::pause || command == Command::resume ||
           command == Command::save;
}

bool guestsRunUnder(const fs::path& root) {
    for (const GuestRecord& record : guestRecords(root))
        if (recordedProcessLives(record)) return true;
    return false;
}

QCoro::Task<int> reattachThenExecute(VMLibrary& library, Invocation invocation, CommandContext& context,
                                     std::shared_ptr<CommandOutput> output) {
    try {
        co_await library.reattach();
    } catch (const std::exception&) {
        // Published in the library's error; the command answers for itself.
    }
    co_return co_await execute(std::move(invocation), context, output);
}

int inThisProcess(const Invocation& invocation, const fs::path& root, ProcessFacts& facts,
                  std::unique_ptr<InstanceLock> lock, const InstancePaths& paths) {
    auto output = std::make_shared<TerminalOutput>();
    VMLibrary library(root, facts.settings, facts.backend, facts.host);
    InstanceRuns runs;
    CommandContext context{library, facts.backend, facts.hasDisplay, facts.scanUSB, lock ? &runs : nullptr, true};
    if (!lock) {
        library.noteGuestsRunningElsewhere();
        QTimer::singleShot(0, [&] { exitWith(execute(invocation, context, output), output); });
        return QCoreApplication::exec();
    }
    // Guests whose processes are gone have left their runtime folders.
    removeStaleRuntimeDirectories(facts.user);
    Instance instance(context, std::move(lock), facts.user);
    instance.serve(paths.socket);
    if (invocation.command != Command::run) {
        // It takes the guests over, does its work and ends, leaving whatever
        // still runs for the next instance to take over.
        QTimer::singleShot(0, [&] { exitWith(reattachThenExecute(library, invocation, context, output), output); });
        const int status = QCoreApplication::exec();
        if (library.activeCount() > 0) endLeavingGuestsRunning(status);
        return status;
    }
    SignalPipe signalPipe;
    ForegroundRun foreground(context, instance, output);
    QObject::connect(&signalPipe, &SignalPipe::received, &foreground, &ForegroundRun::signalled);
    ShutdownInhibitor inhibitor([] { return QDBusConnection::systemBus(); }, library, foreground.sessionEnd());
    QTimer::singleShot(0, [&] { exitWith(reattachThenRun(library, foreground, invocation), output); });
    const int status = QCoreApplication::exec();
    if (library.activeCount() > 0) endLeavingGuestsRunning(status);
    return status;
}

// The commands that move something to the Trash ask first, as the window
// does; --yes answers for them.
struct Question {
    Command command;
    const char* question;
    const char* withoutTerminal;
};

constexpr Question questions[] = {
    {Command::deleteMachine, "Move this machine, its disk, saved memory, and all snapshots to the Trash? [y/N] ",
     "delete asks before moving a machine to the Trash; without a terminal to ask on, add --yes.\n"
     "usage: kestrel-vm delete MACHINE [--yes]\n"},
    {Command::deleteSnapshot, "Move this snapshot to the Trash? [y/N] ",
     "delete-snapshot asks before moving a snapshot to the Trash; without a terminal to ask on, add --yes.\n"
     "usage: kestrel-vm delete-snapshot MACHINE SNAPSHOT [--yes]\n"},
};

}  // namespace

std::optional<std::string_view> unconfirmedRefusal(Command command) {
    for (const Question& entry : questions)
        if (entry.command == command) return entry.withoutTerminal;
    return std::nullopt;
}

int runCommand(const CommandLine& line, const fs::path& root, ProcessFacts& facts) {
    Invocation invocation = *line.invocation;
    TerminalOutput terminal;
    if (isStandalone(invocation.command))
        return executeStandalone(invocation, QEMUTools::load(facts.settings), facts.scanUSB, terminal);

    for (const Question& entry : questions) {
        if (entry.command != invocation.command || invocation.yes) continue;
        const auto confirmed = facts.confirm(entry.question);
        if (!confirmed) {
            terminal.err(entry.withoutTerminal);
            return exitUsage;
        }
        if (!*confirmed) {
            terminal.err("Nothing was moved to the Trash.\n");
            return exitFailure;
        }
        invocation.yes = true;
    }

    // Only the commands that make something make the storage root: a
    // mistyped --data-root is reported, not created. No instance can serve a
    // root that does not exist.
    const bool makes = invocation.command == Command::create || invocation.command == Command::run;
    std::error_code missing;
    if (!makes && !fs::exists(root, missing)) {
        if (invocation.command == Command::list) {
            terminal.out(invocation.json ? listJSON({}) : listText({}));
            return exitSuccess;
        }
        terminal.err("There is no machine library at " + root.string() +
                     ". Check the path given with --data-root, or create a machine first.\n");
        return exitFailure;
    }
    fs::path canonical;
    try {
        canonical = fs::canonical(MachineStore(root).root());
    } catch (const std::exception& error) {
        terminal.err(std::string("Could not open machine storage: ") + error.what() + "\n");
        return exitFailure;
    }
    // The leases keep it off machines at work, whoever serves the root.
    if (invocation.command == Command::checkLibrary) return checkLibrary(invocation, canonical, terminal);
    const InstancePaths paths = instancePaths(facts.runtimeFolder, instanceKey(canonical));
    try {
        const bool becomes =
            invocation.command == Command::run || (drivesAGuest(invocation.command) && guestsRunUnder(canonical));
        InstanceClaim claim = claimInstance(paths, facts.user, becomes);
        if (claim.client) return claim.client->exchange(commandRequest(invocation), terminal);
        return inThisProcess(invocation, canonical, facts, std::move(claim.lock), paths);
    } catch (const std::exception& error) {
        terminal.err(std::string(error.what()) + "\n");
        return exitFailure;
    }
}

}  // namespace kestrel::cli
