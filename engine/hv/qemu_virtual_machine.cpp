/*
 * Drives one QEMU child through the life of a virtual machine: launch or takeover, pause, resume,
 * save, restore and end. An operation checks the state and, if it changes it, sets a transitional
 * one, awaits QEMU, and lets settle() move on only if nothing else changed the state meanwhile. In
 * parallel, the signals wired by adopt() bring in QEMU's end through finished() and its own pauses
 * through statusReported(). Both paths share state(), process_ and lastDiagnostic_. The machine
 * can be destroyed during an await, so code that resumes tests a QPointer to itself before it
 * touches a member.
 */
#include "engine/hv/qemu_virtual_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "engine/guest_fault.h"
#include "engine/hv/qemu_arguments.h"
#include "engine/qemu_waits.h"
#include "engine/runtime_directory.h"
#include "engine/saved_memory.h"

namespace kestrel::hv {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto pollInterval = 20ms;
// Wall-clock bounds: QEMU just launched answers QMP within 30 seconds; one
// taken over answers at once when it answers at all; a save or restore
// finishes within 10 minutes.
constexpr Polling launchReadiness{30s, pollInterval};
// The bound belongs to QEMUInstance, so it is changed there and not here.
constexpr Polling takeoverReadiness{QEMUInstance::takeoverBound, pollInterval};
// Serves both directions, the save and the incoming load; 600 s at 20 ms is up to about 30,000
// polls.
constexpr Polling transferPolling{600s, pollInterval};
// Ten checks of 20 ms each give QEMU about 200 ms to be seen ending.
constexpr int exitChecks = 10;  // how long a failed command waits to see QEMU end

// Thrown where a coroutine resumes and finds its machine destroyed; no member may be used from
// there on.
VMError closed() { return VMError("The virtual machine was closed.", VMError::Kind::closed); }

// The sentence comes without its full stop: an empty line gives "QEMU could not start the virtual
// machine.", any other gives "QEMU could not start the virtual machine: " and then the line.
VMError withDiagnostic(const std::string& sentence, const std::string& line) {
    return VMError(line.empty() ? sentence + "." : sentence + ": " + line);
}

}  // namespace

QEMUVirtualMachine::QEMUVirtualMachine(Configuration configuration, QEMUTools tools, HostFacts host,
                                       std::string audioDriver)
    : configuration_(std::move(configuration)),
      tools_(std::move(tools)),
      host_(host),
      audioDriver_(std::move(audioDriver)) {}

// The instance ends a QEMU that still runs and removes its folder.
QEMUVirtualMachine::~QEMUVirtualMachine() {
    // Disconnecting first keeps an end reported during the delete from calling finished() on a
    // machine being torn down. The explicit delete counts too: left to the QObject parent, the
    // instance would go only after this class's members.
    if (process_) QObject::disconnect(process_, nullptr, this, nullptr);
    delete process_.data();
}

// Empty before the first launch or takeover and for a machine without a graphics device. runtime_
// is not cleared when QEMU ends, so a path returned here does not prove that a process runs.
fs::path QEMUVirtualMachine::displaySocket() const {
    if (runtime_.empty() || configuration_.graphicsDevices.empty()) return {};
    return hv::displaySocket(runtime_);
}

fs::path QEMUVirtualMachine::controlSocket() const {
    return runtime_.empty() ? fs::path() : hv::controlSocket(runtime_);
}

qint64 QEMUVirtualMachine::processID() const { return process_ ? process_->processID() : 0; }

QMP::Monitor QEMUVirtualMachine::monitor() const { return {controlSocket().string(), QMP::Subject::vm}; }

// Checked before an exchange begins, so a missing process gives a clear error of kind closed
// instead of a failed connection.
QMP::Monitor QEMUVirtualMachine::liveMonitor() const {
    if (!process_ || !process_->running()) throw VMError("The virtual machine is not running.", VMError::Kind::closed);
    return monitor();
}

QCoro::Task<> QEMUVirtualMachine::start() {
    if (!canStart()) refuse("start");
    QPointer self(this);
    setState(State::starting);
    try {
        co_await launch(false);
    } catch (...) {
        // finished() may already have set the state when QEMU ended by itself; only a state still
        // at starting is put back.
        if (self && state() == State::starting) setState(State::stopped);
        throw;
    }
    if (!self) throw closed();
    settle(State::starting, State::running);
}

QCoro::Task<> QEMUVirtualMachine::restoreMachineState(fs::path file) {
    if (!canStart()) refuse("restore a saved state");
    // A probe made before the state changes, so a file that cannot be opened leaves the machine as
    // it was. O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps
    // a named pipe from blocking the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        throw fs::filesystem_error("Could not open the saved machine state", file,
                                   std::error_code(errno, std::generic_category()));
    ::close(fd);
    prefetchSavedMemory(file);
    QPointer self(this);
    setState(State::restoring);
    try {
        // Launched as incoming, QEMU waits for the memory that load() then feeds it, so the two
        // calls must keep this order.
        co_await launch(true);
        if (!self) throw closed();
        co_await load(file);
    } catch (...) {
        if (self && state() == State::restoring) setState(State::stopped);
        throw;
    }
    if (!self) throw closed();
    // A restored machine stays paused; the caller resumes it.
    settle(State::restoring, State::paused);
}

QCoro::Task<> QEMUVirtualMachine::attach(GuestRecord record) {
    if (!canStart()) refuse("take over a running guest");
    QPointer self(this);
    setState(State::starting);
    // Must come before the record is moved from in the next statement.
    runtime_ = record.runtime;
    auto* instance = new QEMUInstance(std::move(record), QMP::Subject::vm, this);
    // Connected before the await, so that an end or status change during the takeover reaches this
    // machine.
    adopt(instance);
    QEMUAnswer answer;
    try {
        answer = co_await instance->attach(takeoverReadiness);
    } catch (...) {
        if (self && state() == State::starting) setState(State::stopped);
        throw;
    }
    if (!self) throw closed();
    if (answer.outcome == QEMUAnswer::Outcome::ended) {
        if (state() == State::starting) setState(State::stopped);
        throw VMError("The virtual machine's QEMU is gone.", VMError::Kind::closed);
    }
    // A QEMU that does not answer is left as it is, for a force stop to end;
    // it counts as running, the state its status most likely has.
    const bool paused = answer.outcome == QEMUAnswer::Outcome::answered && answer.status != QMP::RunStatus::running;
    settle(State::starting, paused ? State::paused : State::running);
}

void QEMUVirtualMachine::adopt(QEMUInstance* instance) {
    process_ = instance;
    connect(instance, &QEMUInstance::ended, this,
            [this, instance](QEMUEnd end, const QEMUExit& exit) { finished(instance, end, exit); });
    connect(instance, &QEMUInstance::statusChanged, this, [this](QMP::RunStatus status) { statusReported(status); });
}

QCoro::Task<> QEMUVirtualMachine::launch(bool incoming) {
    try {
        runtime_ = createRuntimeDirectory();
    } catch (const std::exception& error) {
        throw VMError(std::string("Could not create the virtual machine's runtime folder: ") + error.what(),
                      VMError::Kind::io);
    }
    // Keeps a failure of this run from quoting the last words of an earlier QEMU.
    lastDiagnostic_.clear();

    const QEMULaunch launch{tools_, host_, runtime_, audioDriver_, incoming};
    auto* instance = new QEMUInstance(tools_.binary(configuration_.architecture), qemuArguments(configuration_, launch),
                                      runtime_, QMP::Subject::vm, this);
    // A negative lease means there is none to pass on. The lease and the record are both set
    // before the process launches.
    if (identity_.lease >= 0) instance->inherit(identity_.lease);
    if (!identity_.machine.empty())
        instance->recordAs(GuestRecord{identity_.machine, identity_.engine, identity_.root, 0, 0, runtime_});
    adopt(instance);
    QPointer self(this);
    // finished() schedules the instance for deletion when QEMU ends, so after the await only this
    // guarded pointer may be used to reach it.
    const QPointer<QEMUInstance> launched = instance;
    QEMUAnswer answer;
    try {
        answer = co_await instance->launch(launchReadiness);
    } catch (const std::exception& error) {
        if (self) {
            // With process_ cleared, a late end of this instance no longer matches in finished()
            // and cannot alter the state.
            process_ = nullptr;
            instance->deleteLater();
        }
        throw VMError(std::string("QEMU could not be started: ") + error.what());
    }
    if (!self) throw closed();
    // The diagnostic in this error is the one finished() copied from the instance.
    if (answer.outcome == QEMUAnswer::Outcome::ended) throw startFailure();
    if (answer.outcome == QEMUAnswer::Outcome::silent)
        throw VMError("QEMU did not answer on its control socket in time.", VMError::Kind::timedOut);
    // The accelerator may refuse the guest's first instructions.
    if (QMP::isFault(answer.status)) {
        const VMError error = faultError(answer.status, QMP::Subject::vm);
        // The state is still starting here, so finished() sets it to stopped without a report, and
        // the error thrown below is the only news of the fault.
        co_await endProcess(launched);
        throw error;
    }
}

QCoro::Task<> QEMUVirtualMachine::load(fs::path file) {
    QPointer self(this);
    // finished() clears process_, so the awaits below work on their own guarded copy.
    const QPointer<QEMUInstance> process = process_;
    const QMP::Monitor monitor = this->monitor();
    // C++ allows no co_await inside a catch handler, so the failure is carried out of it and QEMU
    // is ended afterwards.
    std::exception_ptr failure;
    try {
        if (!process || !process->running()) throw loadFailure();
        co_await QMP::migrateIncomingFromFile(monitor, file);
        const QEMUAnswer loaded = co_await awaitIncoming(process, monitor, transferPolling);
        if (!self) throw closed();
        if (loaded.outcome == QEMUAnswer::Outcome::ended) throw loadFailure();
        if (loaded.outcome == QEMUAnswer::Outcome::silent)
            throw VMError("Restoring the saved machine state timed out.", VMError::Kind::timedOut);
        if (loaded.outcome == QEMUAnswer::Outcome::answered && QMP::isFault(loaded.status))
            throw faultError(loaded.status, QMP::Subject::vm);
    } catch (...) {
        // QEMU ends when the file is no saved state of this machine; its own
        // words say why.
        const bool ended = !process || !process->running();
        // With QEMU gone, the caught error may be no more than a broken channel, so loadFailure()
        // replaces it. A timeout or fault with QEMU still running keeps its own error.
        failure = self && ended ? std::make_exception_ptr(loadFailure()) : std::current_exception();
    }
    if (failure) {
        // A QEMU left alive after a failed load holds no usable guest, so it is ended before the
        // error goes on.
        if (self) co_await endProcess(process);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> QEMUVirtualMachine::pause() {
    if (!canPause()) refuse("pause");
    QPointer self(this);
    setState(State::pausing);
    try {
        co_await control(QMP::stop(liveMonitor()));
    } catch (...) {
        // If QEMU ended meanwhile, finished() has already left pausing, and the machine must not
        // return to running.
        if (self && state() == State::pausing) setState(State::running);
        throw;
    }
    if (!self) throw closed();
    settle(State::pausing, State::paused);
}

QCoro::Task<> QEMUVirtualMachine::resume() {
    if (!canResume()) refuse("resume");
    QPointer self(this);
    setState(State::resuming);
    try {
        co_await control(QMP::cont(liveMonitor()));
    } catch (...) {
        if (self && state() == State::resuming) setState(State::paused);
        throw;
    }
    if (!self) throw closed();
    settle(State::resuming, State::running);
}

QCoro::Task<> QEMUVirtualMachine::stop() {
    if (!canStop()) refuse("stop");
    QPointer self(this);
    const QPointer<QEMUInstance> process = process_;
    // Either running or paused, as canStop() demands; a failed stop returns to the same one.
    const State previous = state();
    setState(State::stopping);
    std::exception_ptr failure;
    try {
        // Success sets no state here: the instance's ended signal leads to finished(), which sets
        // stopped and reports the stop.
        if (process) co_await process->forceStop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;  // the destructor ended the process
    if (failure) {
        if (state() == State::stopping) setState(previous);
        std::rethrow_exception(failure);
    }
}

// The state stays running, since the guest may take its time or ignore the request. Its power-off
// arrives later through finished().
QCoro::Task<> QEMUVirtualMachine::requestStop() {
    if (!canRequestStop()) refuse("request a stop");
    co_await control(QMP::systemPowerdown(liveMonitor()));
}

QCoro::Task<> QEMUVirtualMachine::reset() {
    if (!canRequestStop()) refuse("restart");
    co_await control(QMP::systemReset(liveMonitor()));
}

QCoro::Task<> QEMUVirtualMachine::saveMachineState(fs::path file) {
    // Only a settled pause is accepted, so a running machine must be paused by the caller first.
    if (state() != State::paused) refuse("save its state");
    QPointer self(this);
    setState(State::saving);
    // Built before the await: GCC 12 mishandles braced temporaries inside one.
    const Polling polling = transferPolling;
    SaveMessages messages{"QEMU could not save the machine state.", "Saving the machine state timed out."};
    auto progress = progressReporter();
    std::exception_ptr failure;
    try {
        co_await control(saveMemory(liveMonitor(), file, polling, std::move(messages), std::move(progress)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        // With the machine gone, the save's own error is preferred because it says more than
        // closed().
        if (failure) std::rethrow_exception(failure);
        throw closed();
    }
    if (failure) {
        if (state() == State::saving) setState(State::paused);
        std::rethrow_exception(failure);
    }
    settle(State::saving, State::paused);
}

std::function<void(double)> QEMUVirtualMachine::progressReporter() {
    // The guarded pointer turns a report that arrives after the machine is destroyed into nothing.
    return [vm = QPointer<QEMUVirtualMachine>(this)](double fraction) {
        if (vm) vm->reportSaveProgress(fraction);
    };
}

QCoro::Task<> QEMUVirtualMachine::control(QCoro::Task<> exchange) {
    QPointer self(this);
    const QPointer<QEMUInstance> process = process_;
    std::exception_ptr failure;
    try {
        co_await std::move(exchange);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The channel can break shortly before the process is seen to end, so the failure is held back
    // for a moment to learn which of the two it was.
    for (int check = 0; check < exitChecks && process && process->running(); ++check)
        co_await QCoro::sleepFor(pollInterval);
    if (self && !(process && process->running()))
        throw VMError(lastDiagnostic_.empty() ? "The virtual machine stopped: QEMU ended."
                                              : "The virtual machine stopped: " + lastDiagnostic_,
                      VMError::Kind::closed);
    // QEMU still runs, or the machine is gone: the exchange's own error stands.
    std::rethrow_exception(failure);
}

// Ends a QEMU whose start or restore failed; the operation reports why.
QCoro::Task<> QEMUVirtualMachine::endProcess(QPointer<QEMUInstance> instance) {
    if (!instance || !instance->running()) co_return;
    try {
        co_await instance->forceStop();
    } catch (const std::exception&) {
        // The instance ends it for good when it goes.
    }
}

void QEMUVirtualMachine::statusReported(QMP::RunStatus status) {
    // Only news when no operation of this machine is under way: its own
    // pause, resume or save moves the state itself.
    if (status == QMP::RunStatus::paused && state() == State::running) {
        setState(State::paused);
        emit pauseReported(true);
    } else if (status == QMP::RunStatus::running && state() == State::paused) {
        setState(State::running);
        emit pauseReported(false);
    }
}

void QEMUVirtualMachine::finished(QEMUInstance* instance, QEMUEnd end, const QEMUExit& exit) {
    instance->deleteLater();
    // An instance that launch() gave up, or one since replaced, must not change the state of the
    // current machine.
    if (instance != process_) return;
    // Copied before anything reports the end, as startFailure(), loadFailure() and control() read
    // it after the instance has gone.
    lastDiagnostic_ = instance->lastDiagnostic();
    process_ = nullptr;

    // An end during start or restore is that operation's to report.
    if (state() == State::starting || state() == State::restoring) {
        setState(State::stopped);
        return;
    }
    switch (end) {
        case QEMUEnd::forced:
        case QEMUEnd::poweredOff:
            // The state is set before the report, so a receiver of stopped already finds a machine
            // that can start again.
            setState(State::stopped);
            reportGuestStop();
            return;
        case QEMUEnd::fault:
            setState(State::error);
            // Relies on the instance filling in exit.fault whenever it reports this end.
            reportStopWithError(faultError(*exit.fault, QMP::Subject::vm));
            return;
        case QEMUEnd::failed:
            break;
    }
    // Exit status 1 with the last line "no space" reads "... QEMU ended with exit status 1 (no
    // space)."
    std::string description =
        !exit.statusKnown ? "The virtual machine stopped unexpectedly: QEMU ended"
        : exit.crashed
            ? "The virtual machine stopped unexpectedly: QEMU ended abnormally"
            : "The virtual machine stopped unexpectedly: QEMU ended with exit status " + std::to_string(exit.status);
    description += lastDiagnostic_.empty() ? "." : " (" + lastDiagnostic_ + ").";
    setState(State::error);
    reportStopWithError(VMError(description));
}

void QEMUVirtualMachine::settle(State from, State to) {
    // If QEMU ends during a pause, finished() has set stopped or error, and this throws instead of
    // showing a dead machine as paused.
    if (state() != from) throw VMError("The virtual machine stopped.", VMError::Kind::closed);
    setState(to);
}

VMError QEMUVirtualMachine::loadFailure() const {
    return withDiagnostic("QEMU could not restore the saved machine state", lastDiagnostic_);
}

VMError QEMUVirtualMachine::startFailure() const {
    return withDiagnostic("QEMU could not start the virtual machine", lastDiagnostic_);
}

}  // namespace kestrel::hv
