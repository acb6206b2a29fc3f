#include "engine/hv/qemu_virtual_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "engine/child_process.h"
#include "engine/guest_watch.h"
#include "engine/hv/qemu_arguments.h"
#include "engine/qemu_process.h"
#include "engine/runtime_directory.h"
#include "engine/saved_memory.h"

namespace kestrel::hv {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto pollInterval = 20ms;
constexpr int readinessChecks = 1500;  // QEMU answers QMP within 30 seconds
constexpr int transferChecks = 30000;  // a save or restore finishes within 10 minutes
constexpr int exitChecks = 10;         // how long a failed command waits to see QEMU end
// SIGTERM lets QEMU close its images cleanly: 2 seconds, then SIGKILL.
constexpr ChildProcess::Ending ending{100, pollInterval, 250};

VMError closed() { return VMError("The virtual machine was closed.", VMError::Kind::closed); }

VMError withDiagnostic(const std::string& sentence, const std::string& line) {
    return VMError(line.empty() ? sentence + "." : sentence + ": " + line);
}

}  // namespace

QEMUVirtualMachine::QEMUVirtualMachine(Configuration configuration, QEMUTools tools, HostFacts host,
                                       std::string audioDriver)
    : configuration_(std::move(configuration)),
      tools_(std::move(tools)),
      host_(host),
      audioDriver_(std::move(audioDriver)) {
    // Private: nobody else can reach the display or the controls.
    try {
        runtime_ = createRuntimeDirectory();
    } catch (const std::exception& error) {
        runtimeError_ = error.what();
    }
    watch_ = new GuestWatch(
        monitor(), [this](QMP::RunStatus status) { faulted(status); }, this);
}

QEMUVirtualMachine::~QEMUVirtualMachine() {
    if (process_) {
        QObject::disconnect(process_, nullptr, this, nullptr);
        process_->endNow(0ms);
    }
    removeRuntimeDirectory(runtime_);
}

fs::path QEMUVirtualMachine::displaySocket() const {
    if (runtime_.empty() || configuration_.graphicsDevices.empty()) return {};
    return hv::displaySocket(runtime_);
}

fs::path QEMUVirtualMachine::controlSocket() const {
    return runtime_.empty() ? fs::path() : hv::controlSocket(runtime_);
}

qint64 QEMUVirtualMachine::processId() const { return process_ ? process_->processId() : 0; }

QMP::Monitor QEMUVirtualMachine::monitor() const { return {controlSocket().string(), QMP::Subject::vm}; }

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
        if (self && state() == State::starting) setState(State::stopped);
        throw;
    }
    if (!self) throw closed();
    settle(State::starting, State::running);
    watch_->start();
}

QCoro::Task<> QEMUVirtualMachine::restoreMachineState(fs::path file) {
    if (!canStart()) refuse("restore a saved state");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("Could not open the saved machine state", file,
                                   std::error_code(errno, std::generic_category()));
    ::close(fd);
    prefetchSavedMemory(file);
    QPointer self(this);
    setState(State::restoring);
    try {
        co_await launch(true);
        if (!self) throw closed();
        co_await load(file);
    } catch (...) {
        if (self && state() == State::restoring) setState(State::stopped);
        throw;
    }
    if (!self) throw closed();
    settle(State::restoring, State::paused);
    watch_->start();
}

QCoro::Task<> QEMUVirtualMachine::launch(bool incoming) {
    if (runtime_.empty())
        throw VMError("Could not create the virtual machine's runtime folder: " + runtimeError_, VMError::Kind::io);
    std::error_code ignored;
    fs::remove(hv::controlSocket(runtime_), ignored);
    fs::remove(hv::displaySocket(runtime_), ignored);
    lastDiagnostic_.clear();
    hostEnded_ = false;
    fault_.reset();

    const QEMULaunch launch{tools_, host_, runtime_, audioDriver_, incoming};
    auto* process =
        new ChildProcess(tools_.binary(configuration_.architecture), qemuArguments(configuration_, launch), this);
    process->keepDiagnostics();
    connect(process, &ChildProcess::finished, this,
            [this, process](int status, bool crashed) { finished(process, status, crashed); });
    process_ = process;
    try {
        process->launch();
    } catch (const std::exception& error) {
        process_ = nullptr;
        process->deleteLater();
        throw VMError(std::string("QEMU could not be started: ") + error.what());
    }

    QPointer self(this);
    const QPointer<ChildProcess> launched = process;
    const Polling readiness{readinessChecks, pollInterval};
    const QEMUAnswer answer = co_await awaitControl(launched, monitor(), readiness);
    if (!self) throw closed();
    if (answer.outcome == QEMUAnswer::Outcome::ended) throw startFailure();
    if (answer.outcome == QEMUAnswer::Outcome::silent) {
        co_await endProcess(launched);
        throw VMError("QEMU did not answer on its control socket in time.", VMError::Kind::timedOut);
    }
    // The accelerator may refuse the guest's first instructions.
    if (QMP::isFault(answer.status)) {
        const VMError error = faultError(answer.status, QMP::Subject::vm);
        co_await endProcess(launched);
        throw error;
    }
}

QCoro::Task<> QEMUVirtualMachine::load(fs::path file) {
    QPointer self(this);
    const QPointer<ChildProcess> process = process_;
    const QMP::Monitor monitor = this->monitor();
    std::exception_ptr failure;
    try {
        if (!process || !process->running()) throw loadFailure();
        co_await QMP::migrateIncomingFromFile(monitor, file);
        const Polling polling{transferChecks, pollInterval};
        const QEMUAnswer loaded = co_await awaitIncoming(process, monitor, polling);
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
        failure = self && ended ? std::make_exception_ptr(loadFailure()) : std::current_exception();
    }
    if (failure) {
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
    const QPointer<ChildProcess> process = process_;
    const State previous = state();
    setState(State::stopping);
    co_await endProcess(process);
    if (!self) co_return;  // the destructor ended the process
    if (process && process->running()) {
        if (state() == State::stopping) setState(previous);
        throw VMError("QEMU did not stop.");
    }
}

QCoro::Task<> QEMUVirtualMachine::requestStop() {
    if (!canRequestStop()) refuse("request a stop");
    co_await control(QMP::systemPowerdown(liveMonitor()));
}

QCoro::Task<> QEMUVirtualMachine::saveMachineState(fs::path file) {
    if (state() != State::paused) refuse("save its state");
    QPointer self(this);
    setState(State::saving);
    // Built before the await: GCC 12 mishandles braced temporaries inside one.
    const Polling polling{transferChecks, pollInterval};
    SaveMessages messages{"QEMU could not save the machine state.", "Saving the machine state timed out."};
    auto progress = progressReporter();
    std::exception_ptr failure;
    try {
        co_await control(saveMemory(liveMonitor(), file, polling, std::move(messages), std::move(progress)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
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
    return [vm = QPointer<QEMUVirtualMachine>(this)](double fraction) {
        if (vm) vm->reportSaveProgress(fraction);
    };
}

QCoro::Task<> QEMUVirtualMachine::control(QCoro::Task<> exchange) {
    QPointer self(this);
    const QPointer<ChildProcess> process = process_;
    std::exception_ptr failure;
    try {
        co_await std::move(exchange);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    for (int check = 0; check < exitChecks && process && process->running(); ++check)
        co_await QCoro::sleepFor(pollInterval);
    if (self && !(process && process->running()))
        throw VMError(lastDiagnostic_.empty() ? "The virtual machine stopped: QEMU ended."
                                              : "The virtual machine stopped: " + lastDiagnostic_,
                      VMError::Kind::closed);
    std::rethrow_exception(failure);
}

QCoro::Task<> QEMUVirtualMachine::endProcess(QPointer<ChildProcess> process) {
    if (!process || !process->running()) co_return;
    hostEnded_ = true;
    co_await ChildProcess::end(process, ending);
}

void QEMUVirtualMachine::faulted(QMP::RunStatus status) {
    // QEMU keeps a stopped guest's process alive; its end reports the fault.
    fault_ = faultError(status, QMP::Subject::vm);
    ChildProcess::end(process_, ending);
}

void QEMUVirtualMachine::finished(ChildProcess* process, int status, bool crashed) {
    process->deleteLater();
    if (process != process_) return;
    lastDiagnostic_ = process->lastDiagnostic();
    process_ = nullptr;
    watch_->stop();
    std::error_code ignored;
    fs::remove(hv::controlSocket(runtime_), ignored);
    fs::remove(hv::displaySocket(runtime_), ignored);

    // A stop the host asked for, or an end during start or restore (which
    // that operation reports), is no news for the owner.
    const bool quiet = hostEnded_ || state() == State::starting || state() == State::restoring;
    hostEnded_ = false;
    if (quiet) {
        setState(State::stopped);
        return;
    }
    if (fault_) {
        setState(State::error);
        reportStopWithError(*fault_);
        return;
    }
    if (!crashed && status == 0) {
        setState(State::stopped);
        reportGuestStop();
        return;
    }
    std::string description =
        crashed ? "The virtual machine stopped unexpectedly: QEMU ended abnormally"
                : "The virtual machine stopped unexpectedly: QEMU ended with exit status " + std::to_string(status);
    description += lastDiagnostic_.empty() ? "." : " (" + lastDiagnostic_ + ").";
    setState(State::error);
    reportStopWithError(VMError(description));
}

void QEMUVirtualMachine::settle(State from, State to) {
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
