// run, showConsole, stop and pauseOrResume: bringing a machine to life and
// back to rest. Each operation checks the machine's state, sets a
// transitional state at once and goes on as a coroutine on the main thread.
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <QPointer>

#include "core/bundle_files.h"
#include "engine/native_engine.h"
#include "engine/native_session.h"
#include "engine/windows_session.h"
#include "library/console_presenter.h"
#include "library/vm_library.h"

namespace kestrel {

namespace {

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

VMError asVMError(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const VMError& error) {
        return error;
    } catch (const std::exception& error) {
        return VMError(error.what());
    } catch (...) {
        return VMError("An unexpected error occurred.");
    }
}

}  // namespace

void VMLibrary::run(const Machine& machine, RunOptions options) {
    const RunState current = state(machine.id);
    if (current != RunState::stopped && current != RunState::saved) {
        showConsole(machine);  // a second run request brings the console forward
        return;
    }
    setState(machine.id, RunState::starting);
    runTask(machine, options);
}

QCoro::Task<> VMLibrary::runTask(Machine machine, RunOptions options) {
    QPointer self(this);
    const Uuid id = machine.id;
    std::exception_ptr failure;
    try {
        machine.validate(host_.activeCPUs, host_.physicalMemory);
        std::int64_t needed = machine.memoryGiB;
        for (const auto& other : machines_) {
            const RunState otherState = state(other.id);
            if (other.id != id && otherState != RunState::stopped && otherState != RunState::saved)
                needed += other.memoryGiB;
        }
        const auto hostGiB = static_cast<std::int64_t>(host_.physicalMemory >> 30);
        if (hostGiB - memoryHeadroomGiB < needed)
            throw VMError("Stop another VM or lower its memory allocation to leave your computer room to run.",
                          VMError::Kind::invalid);
        if (machine.installerPath && !readable(*machine.installerPath))
            throw VMError("The installation image has moved. Choose it again in machine settings.",
                          VMError::Kind::invalid);
        if (machine.driversPath && !readable(*machine.driversPath))
            throw VMError("The driver ISO has moved. Choose it again in machine settings.", VMError::Kind::invalid);
        leases_[id] = takeLease(id);
        machine.lastOpened = Date::now();
        store_.save(machine);
        reload();
        if (machine.os == GuestOS::macOS) {
            co_await NativeEngine::prepareMac(machine, store_, backend_, host_);
            if (!self) co_return;
            reload();
        }
        if (machine.os == GuestOS::windows)
            co_await startWindows(machine, options);
        else
            co_await startNative(machine);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self) co_await failedStart(id, failure);
}

QCoro::Task<> VMLibrary::startNative(Machine machine) {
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

    if (machine.os == GuestOS::linux || machine.installed) {
        if (hasSession(machine)) {
            co_await session->restoreSession(store_.file(id, BundleFiles::sessionState));
            if (!self || !session) co_return;
            try {
                removeSessionFiles(machine);
            } catch (const std::exception& error) {
                setError(std::string("The VM resumed, but its old memory file could not be removed: ") + error.what());
            }
        } else {
            co_await session->start();
            if (!self || !session) co_return;
        }
        setState(id, RunState::running);
        co_return;
    }

    if (!machine.installerPath) throw VMError("Choose a macOS IPSW restore image.", VMError::Kind::invalid);
    setState(id, RunState::installing);
    connect(session, &Session::progress, this, [this, id](double fraction) { setProgress(id, fraction); });
    co_await session->install(*machine.installerPath);
    if (!self) co_return;
    machine.installed = true;
    machine.installerPath.reset();
    store_.save(machine);
    reload();
    didStop(id, std::nullopt);
}

QCoro::Task<> VMLibrary::startWindows(Machine machine, RunOptions options) {
    QPointer self(this);
    const Uuid id = machine.id;
    auto owned = std::make_unique<WindowsSession>(machine, store_, tools_, host_,
                                                  options.headless ? QEMUDisplay::none : QEMUDisplay::window);
    QPointer<WindowsSession> session = owned.get();
    windows_[id] = std::move(owned);
    connect(session, &Session::stopped, this,
            [this, id](std::optional<VMError> error) { didStop(id, std::move(error)); });
    co_await session->start();
    // QEMU may have ended already; its report then brought the machine to rest.
    if (!self || !session || !windows_.contains(id)) co_return;
    setState(id, RunState::running);
    try {
        removeSessionFiles(machine);
    } catch (const std::exception& error) {
        setError(std::string("Windows started, but its old memory file could not be removed: ") + error.what());
    }
}

QCoro::Task<> VMLibrary::failedStart(Uuid id, std::exception_ptr failure) {
    QPointer self(this);
    if (const auto found = native_.find(id); found != native_.end() && found->second->canStop()) {
        QPointer<NativeSession> session = found->second.get();
        std::exception_ptr stopFailure;
        try {
            co_await session->forceStop();
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (!self) co_return;
        if (stopFailure) {
            // The guest may still be writing its disk: keep everything
            // registered so that the user can stop it again.
            setState(id, RunState::paused);
            setError("The VM could not be stopped after a startup error. Its disk remains locked. " +
                     asVMError(stopFailure).message());
            co_return;
        }
    }
    didStop(id, asVMError(failure));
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

void VMLibrary::stop(const Machine& machine, bool force) {
    const RunState previous = state(machine.id);
    if (previous != RunState::running && previous != RunState::paused && previous != RunState::stopping) return;
    setState(machine.id, RunState::busy);
    stopTask(machine, previous, force);
}

QCoro::Task<> VMLibrary::stopTask(Machine machine, RunState previous, bool force) {
    QPointer self(this);
    const Uuid id = machine.id;
    QPointer<Session> session = this->session(id);
    std::exception_ptr failure;
    try {
        if (!session) throw VMError("The virtual machine session was closed.", VMError::Kind::closed);
        if (force) {
            const bool reported = session->forcedStopIsReported();
            co_await session->forceStop();
            // A reported stop keeps the machine busy until the engine's end
            // arrives through stopped().
            if (self && !reported && this->session(id) == session) didStop(id, std::nullopt);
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
    if (!self) co_return;
    if (this->session(id) == session && session) setState(id, previous);
    report(failure);
}

void VMLibrary::pauseOrResume(const Machine& machine) {
    const RunState previous = state(machine.id);
    if (previous != RunState::running && previous != RunState::paused) return;
    setState(machine.id, RunState::busy);
    pauseOrResumeTask(machine, previous);
}

QCoro::Task<> VMLibrary::pauseOrResumeTask(Machine machine, RunState previous) {
    QPointer self(this);
    const Uuid id = machine.id;
    QPointer<Session> session = this->session(id);
    std::exception_ptr failure;
    try {
        if (!session) throw VMError("The virtual machine session was closed.", VMError::Kind::closed);
        if (previous == RunState::paused)
            co_await session->resume();
        else
            co_await session->pause();
        if (self && session && this->session(id) == session)
            setState(id, previous == RunState::paused ? RunState::running : RunState::paused);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (this->session(id) == session && session) setState(id, previous);
    report(failure);
}

}  // namespace kestrel
