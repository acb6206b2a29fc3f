#include "engine/hv/qemu_virtual_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "engine/child_process.h"
#include "engine/hv/qemu_arguments.h"
#include "engine/qmp.h"
#include "engine/runtime_directory.h"

namespace kestrel::hv {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto pollInterval = 20ms;
constexpr int readinessChecks = 1500;  // QEMU answers QMP within 30 seconds
constexpr int transferChecks = 30000;  // a save or restore finishes within 10 minutes
constexpr int terminateChecks = 100;   // 2 seconds after SIGTERM
constexpr int killChecks = 250;        // 5 seconds after SIGKILL
constexpr int exitChecks = 10;         // how long a failed command waits to see QEMU end
constexpr std::size_t diagnosticsLimit = 8192;

VMError closed() { return VMError("The virtual machine was closed."); }

nlohmann::json fileChannel(const fs::path& file) {
    // The structured form names the file exactly; a "file:" URI would be
    // parsed for options after a comma.
    return nlohmann::json::array(
        {{{"channel-type", "main"}, {"addr", {{"transport", "file"}, {"filename", file.string()}, {"offset", 0}}}}});
}

std::string statusOf(const std::string& reply) {
    const auto object = nlohmann::json::parse(reply, nullptr, false);
    if (!object.is_object()) return {};
    const auto status = object.find("status");
    return status != object.end() && status->is_string() ? status->get<std::string>() : std::string();
}

bool running(const QPointer<QProcess>& process) { return process && process->state() != QProcess::NotRunning; }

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
}

QEMUVirtualMachine::~QEMUVirtualMachine() {
    if (process_) {
        QObject::disconnect(process_, nullptr, this, nullptr);
        if (process_->state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
            process_->waitForFinished(5000);
        }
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

qint64 QEMUVirtualMachine::processId() const { return running(process_) ? process_->processId() : 0; }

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
}

QCoro::Task<> QEMUVirtualMachine::restoreMachineState(fs::path file) {
    if (!canStart()) refuse("restore a saved state");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("Could not open the saved machine state", file,
                                   std::error_code(errno, std::generic_category()));
    ::close(fd);
    QPointer self(this);
    setState(State::restoring);
    try {
        co_await launch(true);
        if (!self) throw closed();
        co_await awaitIncoming(process_, file);
    } catch (...) {
        if (self && state() == State::restoring) setState(State::stopped);
        throw;
    }
    if (!self) throw closed();
    settle(State::restoring, State::paused);
}

QCoro::Task<> QEMUVirtualMachine::launch(bool incoming) {
    if (runtime_.empty()) throw VMError("Could not create the virtual machine's runtime folder: " + runtimeError_);
    std::error_code ignored;
    fs::remove(hv::controlSocket(runtime_), ignored);
    fs::remove(hv::displaySocket(runtime_), ignored);
    diagnostics_.clear();
    hostEnded_ = false;

    const QEMULaunch launch{tools_, host_, runtime_, audioDriver_, incoming};
    QStringList arguments;
    for (const auto& argument : qemuArguments(configuration_, launch)) arguments << QString::fromStdString(argument);

    auto* process = new QProcess(this);
    process->setProgram(QString::fromStdString(tools_.armBinary));
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    // QEMU must not outlive the application: an orphan would keep the disk
    // busy with nobody able to see or stop the guest.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        diagnostics_ += process->readAllStandardError().toStdString();
        if (diagnostics_.size() > diagnosticsLimit) diagnostics_.erase(0, diagnostics_.size() - diagnosticsLimit);
    });
    connect(process, &QProcess::finished, this,
            [this, process](int exitCode, QProcess::ExitStatus status) { finished(process, exitCode, status); });
    process_ = process;
    process->start();
    if (!process->waitForStarted(10000)) {
        const std::string reason = process->errorString().toStdString();
        process_ = nullptr;
        process->deleteLater();
        throw VMError("QEMU could not be started: " + reason);
    }

    QPointer self(this);
    const QPointer<QProcess> launched = process;
    const std::string socket = hv::controlSocket(runtime_).string();
    for (int check = 0;; ++check) {
        if (!self) throw closed();
        if (!running(launched)) {
            const std::string line = lastDiagnostic();
            throw VMError(line.empty() ? "QEMU could not start the virtual machine."
                                       : "QEMU could not start the virtual machine: " + line);
        }
        if (fs::exists(socket, ignored)) {
            try {
                co_await QMP::command(socket, "query-status");
                break;
            } catch (const std::exception&) {
                // not answering yet
            }
            if (!self) throw closed();
        }
        if (check == readinessChecks) {
            co_await endProcess(launched);
            throw VMError("QEMU did not answer on its control socket in time.");
        }
        co_await QCoro::sleepFor(pollInterval);
    }
}

QCoro::Task<> QEMUVirtualMachine::awaitIncoming(QPointer<QProcess> process, fs::path file) {
    QPointer self(this);
    const auto loadFailure = [this] {
        const std::string line = lastDiagnostic();
        return VMError(line.empty() ? "QEMU could not restore the saved machine state."
                                    : "QEMU could not restore the saved machine state: " + line);
    };
    std::exception_ptr failure;
    try {
        if (!running(process)) throw loadFailure();
        nlohmann::json arguments = {{"channels", fileChannel(file)}};
        co_await command("migrate-incoming", std::move(arguments));
        for (int check = 0;; ++check) {
            if (!self) throw closed();
            if (!running(process)) throw loadFailure();
            std::string status;
            try {
                status = statusOf(co_await command("query-status"));
            } catch (const std::exception&) {
                // QEMU may be too busy loading to answer in time: not ready yet
                // while it runs, and a load failure once it has ended.
                if (!self || !running(process)) throw;
            }
            if (status == "paused" || status == "postmigrate") break;
            if (check == transferChecks) throw VMError("Restoring the saved machine state timed out.");
            co_await QCoro::sleepFor(pollInterval);
        }
    } catch (...) {
        // QEMU ends when the file is no saved state of this machine; its own
        // words say why.
        failure = self && !running(process) ? std::make_exception_ptr(loadFailure()) : std::current_exception();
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
        co_await command("stop");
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
        co_await command("cont");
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
    const QPointer<QProcess> process = process_;
    const State previous = state();
    setState(State::stopping);
    co_await endProcess(process);
    if (!self) co_return;  // the destructor ended the process
    if (running(process)) {
        if (state() == State::stopping) setState(previous);
        throw VMError("QEMU did not stop.");
    }
}

// Off the main thread like every exchange: a busy QEMU must not freeze the
// application while the request waits for its answer.
QCoro::Task<> QEMUVirtualMachine::requestStop() {
    if (!canRequestStop()) refuse("request a stop");
    co_await command("system_powerdown");
}

QCoro::Task<> QEMUVirtualMachine::saveMachineState(fs::path file) {
    if (state() != State::paused) refuse("save its state");
    QPointer self(this);
    setState(State::saving);
    std::exception_ptr failure;
    try {
        try {
            // 0 lifts QEMU's default limit of 128 MiB/s; a refusal only makes
            // the save slower.
            nlohmann::json unlimited = {{"max-bandwidth", 0}};
            co_await command("migrate-set-parameters", std::move(unlimited));
        } catch (const std::exception&) {
        }
        if (!self) throw closed();
        nlohmann::json destination = {{"channels", fileChannel(file)}};
        co_await command("migrate", std::move(destination));
        for (int check = 0;; ++check) {
            if (!self) throw closed();
            const auto reply = nlohmann::json::parse(co_await command("query-migrate"));
            if (!self) throw closed();
            const std::string status = reply.value("status", "");
            if (status == "completed") break;
            if (status == "failed" || status == "cancelled") {
                const auto description = reply.find("error-desc");
                throw VMError(description != reply.end() && description->is_string()
                                  ? description->get<std::string>()
                                  : "QEMU could not save the machine state.");
            }
            if (check == transferChecks) throw VMError("Saving the machine state timed out.");
            co_await QCoro::sleepFor(pollInterval);
        }
        // The saved state is the guest's only copy of its memory once the
        // caller stops it: make it durable before reporting success.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            throw fs::filesystem_error("Could not save the machine state", file,
                                       std::error_code(error, std::generic_category()));
        }
        ::close(fd);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self) {
            try {
                co_await command("migrate_cancel");
            } catch (const std::exception&) {
            }
        }
        if (self && state() == State::saving) setState(State::paused);
        std::rethrow_exception(failure);
    }
    settle(State::saving, State::paused);
}

QCoro::Task<std::string> QEMUVirtualMachine::command(std::string name, nlohmann::json arguments) {
    if (!running(process_)) throw VMError("The virtual machine is not running.");
    QPointer self(this);
    const QPointer<QProcess> process = process_;
    std::exception_ptr failure;
    try {
        co_return co_await QMP::command(controlSocket().string(), std::move(name), std::move(arguments));
    } catch (...) {
        failure = std::current_exception();
    }
    // A channel that broke because QEMU ended: report the end, not the channel.
    for (int check = 0; check < exitChecks && running(process); ++check) co_await QCoro::sleepFor(pollInterval);
    if (self && !running(process)) {
        const std::string line = lastDiagnostic();
        throw VMError(line.empty() ? "The virtual machine stopped: QEMU ended."
                                   : "The virtual machine stopped: " + line);
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> QEMUVirtualMachine::endProcess(QPointer<QProcess> process) {
    if (!running(process)) co_return;
    hostEnded_ = true;
    // SIGTERM lets QEMU close its images cleanly; SIGKILL if it does not go.
    co_await kestrel::endProcess(process, terminateChecks, pollInterval);
    for (int check = 0; check < killChecks && running(process); ++check) co_await QCoro::sleepFor(pollInterval);
}

void QEMUVirtualMachine::finished(QProcess* process, int exitCode, QProcess::ExitStatus status) {
    diagnostics_ += process->readAllStandardError().toStdString();
    if (diagnostics_.size() > diagnosticsLimit) diagnostics_.erase(0, diagnostics_.size() - diagnosticsLimit);
    process->deleteLater();
    if (process != process_) return;
    process_ = nullptr;
    std::error_code ignored;
    fs::remove(hv::controlSocket(runtime_), ignored);
    fs::remove(hv::displaySocket(runtime_), ignored);

    // A stop the host asked for, or an end during start or restore (which
    // that operation reports), is no news for the delegate.
    const bool quiet = hostEnded_ || state() == State::starting || state() == State::restoring;
    hostEnded_ = false;
    if (quiet) {
        setState(State::stopped);
        return;
    }
    if (status == QProcess::NormalExit && exitCode == 0) {
        setState(State::stopped);
        reportGuestStop();
        return;
    }
    std::string description =
        status == QProcess::CrashExit
            ? "The virtual machine stopped unexpectedly: QEMU ended abnormally"
            : "The virtual machine stopped unexpectedly: QEMU ended with exit status " + std::to_string(exitCode);
    const std::string line = lastDiagnostic();
    description += line.empty() ? "." : " (" + line + ").";
    setState(State::error);
    reportStopWithError(VMError(description));
}

void QEMUVirtualMachine::settle(State from, State to) {
    if (state() != from) throw VMError("The virtual machine stopped.");
    setState(to);
}

std::string QEMUVirtualMachine::lastDiagnostic() const {
    const std::size_t end = diagnostics_.find_last_not_of(" \r\n\t");
    if (end == std::string::npos) return {};
    const std::size_t newline = diagnostics_.rfind('\n', end);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    return diagnostics_.substr(begin, end + 1 - begin);
}

}  // namespace kestrel::hv
