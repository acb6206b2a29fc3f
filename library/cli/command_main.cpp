#include "library/cli/command_main.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "core/machine_store.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"
#include "engine/qemu_instance.h"
#include "library/cli/check_library.h"
#include "library/cli/command_output.h"
#include "library/cli/terminal_output.h"
#include "library/control_client.h"
#include "library/control_request.h"
#include "library/instance.h"
#include "library/instance_claim.h"
#include "library/instance_lock.h"
#include "library/leftovers.h"
#include "library/run_state.h"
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
        output->err(visible(error.what()) + "\n");
    }
    QCoreApplication::exit(status);
}

bool guestsRunUnder(const fs::path& root, const QEMUTools& tools) {
    for (const GuestRecord& record : guestRecords(root, guestPrograms(tools)))
        if (recordedProcessLives(record)) return true;
    return false;
}

// The instance takes over the guests that an earlier one left running before
// it runs anything, so that the command sees them as they are.
QCoro::Task<int> reattachThenExecute(VMLibrary& library, Invocation invocation, CommandContext& context,
                                     std::shared_ptr<CommandOutput> output) {
    try {
        co_await library.reattach();
    } catch (const std::exception&) {
        // Published in the library's error; the command answers for itself.
    }
    co_return co_await execute(std::move(invocation), context, output);
}

// `kestrel-vm run` when it serves the storage root itself: it runs the
// machine, stays in the foreground printing every run-state change as a line
// (time, machine name, state), and ends once every machine rests and no
// client command is under way. The first SIGINT, SIGTERM or SIGHUP ends the
// instance's session: each running machine is saved with its memory, or shut
// down when its run asked for that or it cannot be saved; a second one ends
// the run at once. What still runs then is left running, never stopped by
// force.
class ForegroundRun : public QObject {
    Q_OBJECT

public:
    // output receives the state lines (out) and the errors that ended runs
    // (err), besides the first run's own output.
    ForegroundRun(CommandContext& context, Instance& instance, std::shared_ptr<CommandOutput> output);

    // Takes over the guests left running, runs the machine and waits until
    // everything rests; gives the exit status: 1 when the run failed to start
    // or a run ended with an error.
    QCoro::Task<int> run(Invocation invocation);
    // SIGINT, SIGTERM or SIGHUP arrived.
    void signalled(int signal);
    // What ends this instance's session: on signals and at host shutdown.
    SessionEnd& sessionEnd() { return *sessionEnd_; }

signals:
    void idle();

private:
    struct Shown {
        std::string name;
        RunState state;
    };

    void printChanges();
    void reviewSoon();
    void review();
    void sessionEnded(bool guestsLeft);

    CommandContext& context_;
    Instance& instance_;
    std::shared_ptr<CommandOutput> output_;
    std::map<UUID, Shown> shown_;
    SessionEnd* sessionEnd_;
    bool started_ = false;
    bool runEndedWithError_ = false;
    bool reviewQueued_ = false;
    bool finished_ = false;
};

ForegroundRun::ForegroundRun(CommandContext& context, Instance& instance, std::shared_ptr<CommandOutput> output)
    : context_(context), instance_(instance), output_(std::move(output)) {
    // Directly: every change is seen as it happens, however briefly it lasts.
    connect(&context_.library, &VMLibrary::machineChanged, this, [this](const UUID&, MachineChange what) {
        if (what == MachineChange::state) printChanges();
    });
    // A guest that ended with an error nobody waited for: the instance's own
    // report. Errors of commands are their clients' to show.
    connect(&context_.library, &VMLibrary::machineFailed, this, [this](const UUID&, const std::string& message) {
        output_->err(visible(message) + "\n");
        runEndedWithError_ = true;
    });
    connect(&instance_, &Instance::commandFinished, this, &ForegroundRun::reviewSoon);
    SessionEnd::Options options;
    options.prefersShutdown = [runs = context_.runs](const UUID& id) {
        const auto found = runs->onSignal.find(id);
        return found != runs->onSignal.end() && found->second == OnSignal::shutdown;
    };
    sessionEnd_ = new SessionEnd(context_.library, std::move(options), this);
    connect(sessionEnd_, &SessionEnd::mayEnd, this, &ForegroundRun::sessionEnded);
    connect(sessionEnd_, &SessionEnd::failed, this, [this](const std::string& reason) { output_->err(reason + "\n"); });
}

QCoro::Task<int> ForegroundRun::run(Invocation invocation) {
    QPointer self(this);
    const int status = co_await reattachThenExecute(context_.library, std::move(invocation), context_, output_);
    if (!self) co_return status;
    started_ = true;
    review();
    if (!finished_) co_await qCoro(this, &ForegroundRun::idle);
    if (!self) co_return status;
    co_return status != exitSuccess || runEndedWithError_ ? exitFailure : exitSuccess;
}

void ForegroundRun::signalled(int signal) {
    context_.runs->ending = true;
    sessionEnd_->signalled(signal);
}

void ForegroundRun::sessionEnded(bool guestsLeft) {
    if (!guestsLeft) {
        reviewSoon();
        return;
    }
    // Nothing more will change on its own: the run ends, its guests stay.
    if (finished_) return;
    finished_ = true;
    instance_.stopServing();
    emit idle();
}

void ForegroundRun::printChanges() {
    VMLibrary& library = context_.library;
    for (const auto& [id, state] : library.states()) {
        auto [entry, added] = shown_.try_emplace(id);
        if (added) entry->second.name = library.machine(id) ? library.machine(id)->name : id.text();
        Shown& shown = entry->second;
        if (!added && shown.state == state) continue;
        shown.state = state;
        output_->out(stateLine(std::chrono::system_clock::now(), shown.name, state));
    }
    for (auto entry = shown_.begin(); entry != shown_.end();) {
        const UUID id = entry->first;
        if (library.states().contains(id)) {
            ++entry;
            continue;
        }
        output_->out(stateLine(std::chrono::system_clock::now(), entry->second.name, library.state(id)));
        entry = shown_.erase(entry);
    }
    reviewSoon();
}

void ForegroundRun::reviewSoon() {
    if (reviewQueued_) return;
    reviewQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        reviewQueued_ = false;
        review();
    });
}

// Outside any change notification: ends the run when nothing is left to do.
void ForegroundRun::review() {
    if (finished_) return;
    VMLibrary& library = context_.library;
    if (started_ && library.activeCount() == 0 && instance_.commandsUnderWay() == 0) {
        finished_ = true;
        instance_.stopServing();
        emit idle();
    }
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
    Instance instance(commandRunner(context), std::move(lock), facts.user);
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
    QTimer::singleShot(0, [&] { exitWith(foreground.run(invocation), output); });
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

// The express installation's password, read once by the command's own
// process: from standard input for "-", else from the first line of the file.
// It stays in memory and leaves only over the instance's private socket.
std::optional<std::string> readPassword(const std::string& source, TerminalOutput& terminal) {
    std::string password;
    if (source == "-") {
        std::getline(std::cin, password);
    } else {
        std::ifstream file(source);
        if (!file) {
            terminal.err("Could not read the password file " + source + ". Check its path and permissions.\n");
            return std::nullopt;
        }
        std::getline(file, password);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        terminal.err("The password is empty. Write it on the first line of the password file.\n");
        return std::nullopt;
    }
    return password;
}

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

    // Asked here, where the terminal is; without one, the command goes on
    // unconfirmed and is refused where every command's --yes is checked.
    for (const Question& entry : questions) {
        if (entry.command != invocation.command || invocation.yes) continue;
        const auto confirmed = facts.confirm(entry.question);
        if (!confirmed) break;
        if (!*confirmed) {
            terminal.err("Nothing was moved to the Trash.\n");
            return exitFailure;
        }
        invocation.yes = true;
    }

    if (invocation.passwordFile) {
        invocation.password = readPassword(*invocation.passwordFile, terminal);
        if (!invocation.password) return exitFailure;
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
    } catch (const VMError& error) {
        terminal.err(error.message() + "\n");
        return exitFailure;
    } catch (const std::exception& error) {
        terminal.err(std::string("Could not open machine storage: ") + error.what() + "\n");
        return exitFailure;
    }
    // The leases keep it off machines at work, whoever serves the root.
    if (invocation.command == Command::checkLibrary) return checkLibrary(invocation, canonical, terminal);
    const InstancePaths paths = instancePaths(facts.runtimeFolder, instanceKey(canonical), canonical);
    try {
        // A guest that an earlier instance left running answers only to an
        // instance, so with one running under the root a command that drives
        // a guest becomes the instance for as long as it works.
        const bool becomes =
            invocation.command == Command::run ||
            (drivesAGuest(invocation.command) && guestsRunUnder(canonical, QEMUTools::load(facts.settings)));
        InstanceClaim claim = claimInstance(paths, facts.user, becomes);
        if (claim.client) return claim.client->exchange(commandRequest(invocation), terminal);
        return inThisProcess(invocation, canonical, facts, std::move(claim.lock), paths);
    } catch (const std::exception& error) {
        terminal.err(std::string(error.what()) + "\n");
        return exitFailure;
    }
}

}  // namespace kestrel::cli

#include "command_main.moc"
