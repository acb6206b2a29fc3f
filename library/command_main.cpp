/*
 * Decides where a parsed command runs and gives its exit status. Standalone commands run at once;
 * the others first need the storage root's canonical path, from which the socket and lock paths
 * follow. A process that answers on the socket is handed the command's words. Otherwise the
 * command runs here under a Qt event loop, and `run` does so holding the lock, serving clients on
 * the socket meanwhile. Deletion is confirmed before this choice, in the calling process.
 */
#include "library/command_main.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <thread>
#include <variant>

#include "core/machine_store.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"
#include "library/control_client.h"
#include "library/foreground_run.h"
#include "library/instance.h"
#include "library/instance_lock.h"
#include "library/signal_pipe.h"
#include "library/terminal_output.h"
#include "library/vm_library.h"

namespace kestrel::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a command waits for an instance that holds the lock but does not
// answer yet (it is still starting): attempts, this far apart.
constexpr int connectAttempts = 150;
constexpr auto connectInterval = 100ms;

struct Local {};
using Route = std::variant<std::unique_ptr<ControlClient>, std::unique_ptr<InstanceLock>, Local>;

// A client of the serving instance; else, for `run`, the lock that makes
// this process the instance; else this process on its own.
Route route(const InstancePaths& paths, bool serve, uid_t user) {
    if (serve) prepareRuntimeFolder(paths, user);
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        // The socket is tried before the lock on each pass, so a `run` started while an instance
        // answers becomes its client. Of two started together, the one that misses the lock sleeps
        // 100 ms and tries the socket again, for up to 150 passes or about 15 seconds.
        if (auto client = ControlClient::connect(paths.socket)) return client;
        if (serve) {
            if (auto lock = InstanceLock::tryTake(paths.lock, true)) return lock;
        } else if (!InstanceLock::isHeld(paths.lock)) {
            return Local{};
        }
        // The holder of the lock is about to listen.
        std::this_thread::sleep_for(connectInterval);
    }
    throw VMError(
        "Another Kestrel VM process holds this machine library but does not answer. Wait for it to "
        "finish, or end it, then try again.",
        VMError::Kind::busy);
}

QCoro::Task<> exitWith(QCoro::Task<int> task, std::shared_ptr<CommandOutput> output) {
    int status = exitFailure;
    // An exception must not leave this coroutine before exit() is called, or the event loop would
    // keep running with nothing left to do.
    try {
        status = co_await task;
    } catch (const std::exception& error) {
        output->err(std::string(error.what()) + "\n");
    }
    QCoreApplication::exit(status);
}

int inThisProcess(const Invocation& invocation, const fs::path& root, ProcessFacts& facts,
                  std::unique_ptr<InstanceLock> lock, const InstancePaths& paths) {
    auto output = std::make_shared<TerminalOutput>();
    VMLibrary library(root, facts.settings, facts.backend, facts.host);
    InstanceRuns runs;
    // Commands see a null runs when this process serves nobody. The lock is tested here because it
    // is moved into the instance further down.
    CommandContext context{library, facts.backend, facts.hasDisplay, facts.scanUSB, lock ? &runs : nullptr};
    if (!lock) {
        // The zero timer starts the command from inside exec(). QCoreApplication::exit() does
        // nothing before the loop runs, so a command that finished without suspending would
        // otherwise leave exec() waiting.
        QTimer::singleShot(0, [&] { exitWith(execute(invocation, context, output), output); });
        return QCoreApplication::exec();
    }
    Instance instance(context, std::move(lock), facts.user);
    instance.serve(paths.socket);
    SignalPipe signalPipe;
    ForegroundRun foreground(context, instance, output);
    QObject::connect(&signalPipe, &SignalPipe::received, &foreground, &ForegroundRun::signalled);
    QTimer::singleShot(0, [&] { exitWith(foreground.run(invocation), output); });
    return QCoreApplication::exec();
}

}  // namespace

int runCommand(const CommandLine& line, const fs::path& root, ProcessFacts& facts) {
    Invocation invocation = *line.invocation;
    std::vector<std::string> words = line.words;
    TerminalOutput terminal;
    if (isStandalone(invocation.command))
        return executeStandalone(invocation, QEMUTools::load(facts.settings), facts.scanUSB, terminal);

    if (invocation.command == Command::deleteMachine && !invocation.yes) {
        const auto confirmed = facts.confirmDeletion();
        if (!confirmed) {
            terminal.err(
                "delete asks before moving a machine to the Trash; without a terminal to ask on, add "
                "--yes.\nusage: kestrel-vm delete MACHINE [--yes]\n");
            return exitUsage;
        }
        if (!*confirmed) {
            terminal.err("Nothing was moved to the Trash.\n");
            return exitFailure;
        }
        // Both forms get the answer: the words are what a serving instance receives, the
        // invocation is what runs in this process.
        invocation.yes = true;
        words.push_back("--yes");
    }

    fs::path canonical;
    try {
        // Two spellings of one folder, for instance through a symbolic link, must give the same
        // key, or each would get its own socket and lock.
        canonical = fs::canonical(MachineStore(root).root());
    } catch (const std::exception& error) {
        terminal.err(std::string("Could not open machine storage: ") + error.what() + "\n");
        return exitFailure;
    }
    const InstancePaths paths =
        instancePaths(runtimeFolder(facts.runtimeDirectory, facts.user), instanceKey(canonical));
    try {
        Route chosen = route(paths, invocation.command == Command::run, facts.user);
        if (auto* client = std::get_if<std::unique_ptr<ControlClient>>(&chosen))
            return (*client)->exchange(commandRequest(words, facts.workingDirectory), terminal);
        auto* lock = std::get_if<std::unique_ptr<InstanceLock>>(&chosen);
        return inThisProcess(invocation, canonical, facts, lock ? std::move(*lock) : nullptr, paths);
    } catch (const std::exception& error) {
        terminal.err(std::string(error.what()) + "\n");
        return exitFailure;
    }
}

}  // namespace kestrel::cli
