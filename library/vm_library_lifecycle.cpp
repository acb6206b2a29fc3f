// run, showConsole, stop and pauseOrResume: bringing a machine to life and
// back to rest. Each operation checks the machine's state, sets a
// transitional state at once and goes on as a coroutine on the main thread.
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QPointer>

#include "core/bundle_files.h"
#include "engine/native_engine.h"
#include "engine/native_session.h"
#include "engine/windows_session.h"
#include "library/console_presenter.h"
#include "library/transitions.h"
#include "library/vm_library.h"

namespace kestrel {

namespace {

using namespace std::chrono_literals;

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// How often a run waiting for another run's start looks again.
constexpr auto startingPoll = 50ms;

constexpr const char* noDisplay =
    "Windows shows its screen in a QEMU window, and this session has no display (DISPLAY and WAYLAND_DISPLAY are "
    "unset). Run it with --headless, or from a desktop session.";

}  // namespace

OperationTask<RunOutcome> VMLibrary::run(const Machine& machine, RunOptions options) {
    return operation(runTask(machine, options));
}

QCoro::Task<RunOutcome> VMLibrary::runTask(Machine machine, RunOptions options) {
    const Uuid id = machine.id;
    QPointer self(this);
    // A machine already starting answers this run as a running one does,
    // once the run under way is known: it runs, or it did not start.
    if (state(id) == RunState::starting) {
        while (state(id) == RunState::starting) {
            co_await QCoro::sleepFor(startingPoll);
            if (!self) throw closedSessionError();
        }
        if (atRest(state(id))) throw VMError(machine.name + " did not start.");
    }
    const RunState current = state(id);
    if (decide(MachineOperation::run, current) != Verdict::proceed) {
        showConsole(machine);  // a second run request brings the console forward
        admit(MachineOperation::run, machine.name, current);
        co_return RunOutcome{};
    }
    if (machine.os == GuestOS::windows && !options.headless && !options.hasDisplay)
        throw VMError(noDisplay, VMError::Kind::unsupported);
    setState(id, RunState::starting);

    // The guest may end while it starts: that end is this run's failure.
    WatchedEnd end(*this, id);
    std::exception_ptr failure;
    std::optional<std::string> warning;
    try {
        machine.validate(host_.activeCPUs, host_.physicalMemory);
        std::int64_t needed = machine.memoryGiB;
        for (const auto& other : machines_) {
            if (other.id != id && !atRest(state(other.id))) needed += other.memoryGiB;
        }
        const auto hostGiB = static_cast<std::int64_t>(host_.physicalMemory >> 30);
        if (hostGiB - memoryHeadroomGiB < needed)
            throw VMError("Stop another VM or lower its memory allocation to leave your computer room to run.",
                          VMError::Kind::invalid);
        if (machine.installerPath && !readable(*machine.installerPath))
            throw VMError("The installation image has moved from " + *machine.installerPath +
                              ". Choose it again in machine settings.",
                          VMError::Kind::invalid);
        if (machine.driversPath && !readable(*machine.driversPath))
            throw VMError("The driver ISO has moved. Choose it again in machine settings.", VMError::Kind::invalid);
        leases_[id] = takeLease(id);
        machine.lastOpened = Date::now();
        store_.save(machine);
        remember(machine);
        if (machine.os == GuestOS::macOS) {
            co_await NativeEngine::prepareMac(machine, store_, backend_, host_);
            if (!self) throw closedSessionError();
            remember(machine);
        }
        if (machine.os == GuestOS::windows)
            warning = co_await startWindows(machine, options);
        else
            warning = co_await startNative(machine);
        if (!self) throw closedSessionError();
        // A guest that ended without an error (an installation's end
        // included) has run.
        if (end.error()) throw *end.error();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return RunOutcome{true, std::move(warning)};
    if (self && !end.ended()) {
        // A clean-up that could not stop the guest is what the user must hear.
        if (auto instead = co_await failedStart(id, failure)) throw *instead;
    }
    std::rethrow_exception(failure);
}

// The machine as just saved takes its place in the list; the other manifests
// are not read again.
void VMLibrary::remember(const Machine& machine) {
    for (auto& listed : machines_)
        if (listed.id == machine.id) listed = machine;
    ++revision_;
    emit listChanged();
}

QCoro::Task<std::optional<std::string>> VMLibrary::startNative(Machine machine) {
    QPointer self(this);
    const Uuid id = machine.id;
    auto owned = std::make_unique<NativeSession>(NativeEngine::configuration(machine, store_, backend_, host_));
    QPointer<NativeSession> session = owned.get();
    native_[id] = std::move(owned);
    // The installation reports its own end (below); a stop the backend
    // reports meanwhile is the installer's business.
    connect(session, &Session::stopped, this, [this, id](std::optional<VMError> error) {
        if (state(id) == RunState::installing) return;
        didStop(id, std::move(error));
    });
    showConsole(machine);

    std::optional<std::string> warning;
    if (machine.os == GuestOS::linux || machine.installed) {
        if (hasSession(machine)) {
            co_await session->restoreSession(store_.file(id, BundleFiles::sessionState));
            if (!self || !session) co_return warning;
            try {
                removeSessionFiles(machine);
            } catch (const std::exception& error) {
                warning = std::string("The VM resumed, but its old memory file could not be removed: ") + error.what();
            }
        } else {
            co_await session->start();
            if (!self || !session) co_return warning;
        }
        if (this->session(id) == session) setState(id, RunState::running);
        co_return warning;
    }

    if (!machine.installerPath) throw VMError("Choose a macOS IPSW restore image.", VMError::Kind::invalid);
    setState(id, RunState::installing);
    connect(session, &Session::progress, this, [this, id](double fraction) { setProgress(id, fraction); });
    co_await session->install(*machine.installerPath);
    if (!self) co_return warning;
    machine.installed = true;
    machine.installerPath.reset();
    store_.save(machine);
    remember(machine);
    didStop(id, std::nullopt);
    co_return warning;
}

QCoro::Task<std::optional<std::string>> VMLibrary::startWindows(Machine machine, RunOptions options) {
    QPointer self(this);
    const Uuid id = machine.id;
    auto owned = std::make_unique<WindowsSession>(machine, store_, tools_, host_,
                                                  options.headless ? QEMUDisplay::none : QEMUDisplay::window);
    QPointer<WindowsSession> session = owned.get();
    windows_[id] = std::move(owned);
    connect(session, &Session::stopped, this,
            [this, id](std::optional<VMError> error) { didStop(id, std::move(error)); });
    co_await session->start();
    std::optional<std::string> warning;
    // QEMU may have ended already; the run then learns of it from its watch.
    if (!self || !session || !windows_.contains(id)) co_return warning;
    setState(id, RunState::running);
    try {
        removeSessionFiles(machine);
    } catch (const std::exception& error) {
        warning = std::string("Windows started, but its old memory file could not be removed: ") + error.what();
    }
    co_return warning;
}

// Brings a machine whose start failed back to rest; gives the error to report
// instead when the guest could not be stopped.
QCoro::Task<std::optional<VMError>> VMLibrary::failedStart(Uuid id, std::exception_ptr failure) {
    QPointer self(this);
    if (const auto found = native_.find(id); found != native_.end() && found->second->canStop()) {
        QPointer<NativeSession> session = found->second.get();
        std::exception_ptr stopFailure;
        try {
            co_await session->forceStop();
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (!self) co_return std::nullopt;
        if (stopFailure) {
            // The guest may still be writing its disk: keep everything
            // registered so that the user can stop it again.
            setState(id, RunState::paused);
            co_return VMError("The VM could not be stopped after a startup error. Its disk remains locked. " +
                              describe(stopFailure));
        }
    }
    didStop(id, asVMError(failure));
    co_return std::nullopt;
}

void VMLibrary::showConsole(const Machine& machine) {
    if (consoleWindows_.contains(machine.id)) {
        if (presenter_) presenter_->bringToFront(machine.id);
        return;
    }
    const auto found = native_.find(machine.id);
    if (found == native_.end() || !presenter_) return;
    presenter_->open(machine, *found->second);
    consoleWindows_.insert(machine.id);
}

OperationTask<> VMLibrary::stop(const Machine& machine, bool force) { return operation(stopTask(machine, force)); }

QCoro::Task<> VMLibrary::stopTask(Machine machine, bool force) {
    const Uuid id = machine.id;
    const RunState previous = state(id);
    if (!admit(MachineOperation::stop, machine.name, previous)) co_return;
    setState(id, RunState::busy);
    QPointer self(this);
    QPointer<Session> session = this->session(id);
    std::exception_ptr failure;
    try {
        if (!session) throw closedSessionError();
        if (force) {
            const bool reported = session->forcedStopIsReported();
            // A reported stop keeps the machine busy until the engine's end
            // arrives through stopped().
            WatchedEnd end(*this, id);
            co_await session->forceStop();
            if (!self) co_return;
            if (!reported) {
                if (this->session(id) == session) didStop(id, std::nullopt);
                co_return;
            }
            if (const auto error = co_await end.untilEnded()) throw *error;
            co_return;
        }
        if (previous == RunState::paused) {
            co_await session->resume();
            if (!self || !session) co_return;
        }
        co_await session->shutdown();
        if (self && session && this->session(id) == session) setState(id, RunState::stopping);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && this->session(id) == session && session) setState(id, previous);
    std::rethrow_exception(failure);
}

OperationTask<> VMLibrary::pause(const Machine& machine) { return operation(pauseOrResumeTask(machine, true)); }

OperationTask<> VMLibrary::resume(const Machine& machine) { return operation(pauseOrResumeTask(machine, false)); }

OperationTask<> VMLibrary::pauseOrResume(const Machine& machine) {
    return state(machine.id) == RunState::paused ? resume(machine) : pause(machine);
}

QCoro::Task<> VMLibrary::pauseOrResumeTask(Machine machine, bool pausing) {
    const Uuid id = machine.id;
    const RunState previous = state(id);
    if (!admit(pausing ? MachineOperation::pause : MachineOperation::resume, machine.name, previous)) co_return;
    setState(id, RunState::busy);
    QPointer self(this);
    QPointer<Session> session = this->session(id);
    std::exception_ptr failure;
    try {
        if (!session) throw closedSessionError();
        if (pausing)
            co_await session->pause();
        else
            co_await session->resume();
        if (self && session && this->session(id) == session)
            setState(id, pausing ? RunState::paused : RunState::running);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && this->session(id) == session && session) setState(id, previous);
    std::rethrow_exception(failure);
}

}  // namespace kestrel
