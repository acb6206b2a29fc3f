#include "engine/windows_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <functional>
#include <system_error>

#include "core/bundle_files.h"
#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_store.h"
#include "core/qemu_plan.h"
#include "core/qemu_tools.h"
#include "engine/bridge_readiness.h"
#include "engine/child_process.h"
#include "engine/guest_fault.h"
#include "engine/qemu_instance.h"
#include "engine/qemu_waits.h"
#include "engine/runtime_directory.h"
#include "engine/saved_memory.h"

namespace kestrel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto tpmCouldNotStart = "TPM could not start. See Windows.log in the machine folder.";
constexpr auto tpmTimedOut = "TPM startup timed out.";
constexpr auto qemuCouldNotStart = "QEMU could not start. Check Windows.log in the machine folder.";
constexpr auto restoreFailed =
    "Windows could not restore its saved memory. Clear the saved session to cold boot the existing disk.";
constexpr auto restoreTimedOut = "Windows saved-session restoration timed out. Check Windows.log.";
constexpr auto saveFailed = "Windows could not save its memory.";
constexpr auto saveTimedOut = "Saving Windows memory timed out.";

constexpr auto stoppedUnexpectedly = "Windows stopped. Open its machine folder and check Windows.log.";

constexpr int tpmChecks = 60;
constexpr auto tpmInterval = 100ms;
// Wall-clock bounds. A QEMU just launched answers its monitors within 30
// seconds; one that runs already answers at once when it answers at all.
constexpr Polling launchReadiness{30s, 200ms};
constexpr Polling takeoverReadiness{QEMUInstance::takeoverBound, 200ms};
constexpr Polling restorePolling{60s, 200ms};
constexpr Polling savePolling{120s, 200ms};

[[noreturn]] void throwFileError(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// An empty Windows.log, readable by the user only, opened for both children.
int openLog(const fs::path& path) {
    ::unlink(path.c_str());  // replace whatever was there; a failure shows in the open
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) throwFileError("cannot open the log", path);
    ::fchmod(descriptor, 0600);
    return descriptor;
}

// The machine's own UEFI variables start as a copy of the firmware template.
// The copy is published by a rename so that an interrupted copy never becomes
// the store that every later start keeps.
void provideVariableStore(const fs::path& templateFile, const fs::path& store) {
    std::error_code error;
    if (fs::exists(store, error)) return;
    const fs::path partial = store.parent_path() / ("." + store.filename().string() + ".partial");
    try {
        fs::copy_file(templateFile, partial, fs::copy_options::overwrite_existing);
        // QEMU writes this file; the template may be read-only.
        fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
        fs::rename(partial, store);
    } catch (...) {
        fs::remove(partial, error);
        throw;
    }
}

// Exceptions that cross a QFuture lose their type; the copy's travels as a
// value and is rethrown on the awaiting thread.
QFuture<std::exception_ptr> provideInBackground(fs::path templateFile, fs::path store) {
    return QtConcurrent::run(
        [templateFile = std::move(templateFile), store = std::move(store)]() -> std::exception_ptr {
            try {
                provideVariableStore(templateFile, store);
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        });
}

QCoro::Task<> copyInBackground(fs::path templateFile, fs::path store) {
    const std::exception_ptr failure = co_await provideInBackground(std::move(templateFile), std::move(store));
    if (failure) std::rethrow_exception(failure);
}

void provideTPMDirectory(const fs::path& directory) {
    std::error_code error;
    if (fs::is_directory(directory, error)) return;
    fs::create_directories(directory);  // a file in the way fails here
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
}

std::string stoppedMessage(int status) {
    return "Windows stopped with code " + std::to_string(status) + ". Open its machine folder and check Windows.log.";
}

}  // namespace

WindowsSession::WindowsSession(const Machine& machine, const MachineStore& store, const QEMUTools& tools,
                               const HostFacts& host, QEMUDisplay display, QObject* parent)
    : Session(parent), display_(display) {
    tools.check(machine.architecture);
    legacy_ = machine.architecture == GuestArchitecture::x86;
    const fs::path bundle = store.bundle(machine.id);
    std::error_code error;
    savedSession_ = bundle / BundleFiles::sessionState;
    holdsSavedSession_ = fs::exists(savedSession_, error);
    requireBridge(machine, tools);

    runtime_ = createRuntimeDirectory();
    monitor_ = QMP::Monitor{qmpSocket(), QMP::Subject::windows};
    if (!legacy_) {
        variablesTemplate_ = tools.variables(machine.architecture);
        variables_ = bundle / BundleFiles::windowsVariables;
    }
    try {
        log_ = openLog(bundle / BundleFiles::windowsLog);
        provideTPMDirectory(bundle / BundleFiles::tpmDirectory);
        const QEMUPlan plan(machine, tools, bundle, runtime_, false, host, display);
        resumeArguments_ = QEMUPlan(machine, tools, bundle, runtime_, true, host, display).arguments;
        process_ = new QEMUInstance(plan.executable, plan.arguments, runtime_, QMP::Subject::windows, this);
        process_->logTo(log_);
        tpm_ = new ChildProcess(tools.swtpm, plan.tpmArguments, this);
        tpm_->logTo(log_);
    } catch (...) {
        // Nothing has started; leave no directory or open log behind.
        cleanup();
        throw;
    }

    watchProcess();
}

WindowsSession::WindowsSession(const Machine& machine, const MachineStore& store, GuestRecord record, QObject* parent)
    : Session(parent) {
    legacy_ = machine.architecture == GuestArchitecture::x86;
    savedSession_ = store.bundle(machine.id) / BundleFiles::sessionState;
    runtime_ = record.runtime;
    monitor_ = QMP::Monitor{qmpSocket(), QMP::Subject::windows};
    process_ = new QEMUInstance(std::move(record), QMP::Subject::windows, this);
    watchProcess();
}

// Queued by the instance, so the report runs in a turn of its own on this
// thread, and is dropped with the session when the owner has let go of it.
void WindowsSession::watchProcess() {
    connect(process_, &QEMUInstance::ended, this,
            [this](QEMUEnd end, const QEMUExit& exit) { processEnded(end, exit); });
    connect(process_, &QEMUInstance::statusChanged, this, [this](QMP::RunStatus status) {
        if (!started_) return;
        if (status == QMP::RunStatus::paused || status == QMP::RunStatus::running)
            emit pauseReported(status == QMP::RunStatus::paused);
    });
}

void WindowsSession::identify(GuestIdentity identity) {
    if (identity.lease >= 0) process_->inherit(identity.lease);
    process_->recordAs(GuestRecord{identity.machine, identity.engine, identity.root, 0, 0, runtime_});
}

// The instance ends a QEMU that still runs and removes the runtime folder.
WindowsSession::~WindowsSession() {
    if (process_) {
        disconnect(process_, nullptr, this, nullptr);
        delete process_;
        process_ = nullptr;
    }
    cleanup();
    // swtpm writes its state when it ends; give it that moment before its
    // supervisor would kill it.
    if (tpm_) tpm_->endNow(1000ms);
}

std::string WindowsSession::qmpSocket() const { return (runtime_ / RuntimeFiles::qmpSocket).string(); }

bool WindowsSession::canStop() const { return process_ && process_->running(); }

bool WindowsSession::answering() const { return !process_ || process_->answering(); }

QCoro::Task<> WindowsSession::start(std::optional<std::filesystem::path> savedMemory) {
    QPointer<WindowsSession> self(this);
    std::exception_ptr failure;
    try {
        if (savedMemory) {
            // QEMU's plan names the bundle's file; no other can be loaded.
            std::error_code error;
            if (!fs::equivalent(*savedMemory, savedSession_, error))
                throw VMError("Windows resumes only the saved session in its machine folder.", VMError::Kind::invalid);
            resumes_ = true;
            process_->setArguments(resumeArguments_);
        }
        co_await launchAndRestore();
        co_await settle();
        if (self) started_ = true;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) co_await teardown();
    std::rethrow_exception(failure);
}

// The owner may release the session while a step waits, typically from its
// stopped signal after QEMU ended. Its destructor has then ended both
// processes, so each wait that finds the session gone fails the way its next
// check would.
QCoro::Task<> WindowsSession::launchAndRestore() {
    QPointer<WindowsSession> self(this);
    if (resumes_) prefetchSavedMemory(savedSession_);
    if (!legacy_) {
        // 64 MiB copied on the first start: off the main thread.
        co_await copyInBackground(variablesTemplate_, variables_);
        if (!self) throw VMError(qemuCouldNotStart);
        co_await startTPM();
    }
    if (!self) throw VMError(qemuCouldNotStart);
    try {
        ready_ = co_await process_->launch(launchReadiness);
    } catch (const std::exception&) {
        throw VMError(qemuCouldNotStart);
    }
    if (!self || ready_.outcome != QEMUAnswer::Outcome::answered) throw VMError(qemuCouldNotStart);
    if (resumes_) co_await restore();
}

QCoro::Task<> WindowsSession::startTPM() {
    QPointer<WindowsSession> self(this);
    tpm_->launch();
    const fs::path socket = runtime_ / RuntimeFiles::tpmSocket;
    std::error_code error;
    for (int check = 0; check < tpmChecks; ++check) {
        if (fs::exists(socket, error)) co_return;
        if (!tpm_->running()) throw VMError(tpmCouldNotStart);
        co_await QCoro::sleepFor(tpmInterval);
        if (!self) throw VMError(tpmCouldNotStart);
    }
    if (!fs::exists(socket, error)) throw VMError(tpmTimedOut);
}

// QEMU loads Session.state by itself ("-incoming"); wait until the guest is
// back, continuing it when it arrives stopped.
QCoro::Task<> WindowsSession::restore() {
    QPointer<WindowsSession> self(this);
    const QEMUAnswer loaded = co_await awaitIncoming(process_, monitor_, restorePolling);
    if (!self || loaded.outcome == QEMUAnswer::Outcome::ended) throw VMError(restoreFailed);
    if (loaded.outcome == QEMUAnswer::Outcome::silent) throw VMError(restoreTimedOut, VMError::Kind::timedOut);
    if (QMP::isFault(loaded.status)) {
        fault_ = faultError(loaded.status, QMP::Subject::windows);
        throw *fault_;
    }
    if (loaded.status != QMP::RunStatus::running) co_await QMP::cont(monitor_);
}

// A guest that QEMU stopped at once (the accelerator could not run the
// firmware) must not count as started; a later fault arrives as QEMU's event.
QCoro::Task<> WindowsSession::settle() {
    QPointer<WindowsSession> self(this);
    std::optional<QMP::RunStatus> status;
    try {
        status = co_await QMP::queryStatus(monitor_);
    } catch (const std::exception&) {
    }
    if (!self || !process_->running()) throw VMError(resumes_ ? restoreFailed : qemuCouldNotStart);
    if (status && QMP::isFault(*status)) {
        fault_ = faultError(*status, QMP::Subject::windows);
        throw *fault_;
    }
}

QCoro::Task<> WindowsSession::attach() {
    QPointer<WindowsSession> self(this);
    const QEMUAnswer answer = co_await process_->attach(takeoverReadiness);
    if (!self || answer.outcome == QEMUAnswer::Outcome::ended)
        throw VMError("Windows is no longer running.", VMError::Kind::closed);
    // A QEMU that does not answer stays as it is, for a force stop to end.
    attachedStatus_ = answer.status;
    started_ = true;
}

QCoro::Task<> WindowsSession::teardown() {
    QPointer<WindowsSession> self(this);
    const QPointer<QEMUInstance> process = process_;
    try {
        if (process) co_await process->forceStop();
    } catch (const std::exception&) {
        // The instance ends it for good when it goes.
    }
    if (self) cleanup();
}

QCoro::Task<> WindowsSession::pause() { co_await QMP::stop(monitor_); }

QCoro::Task<> WindowsSession::resume() { co_await QMP::cont(monitor_); }

QCoro::Task<> WindowsSession::shutdown() { co_await QMP::systemPowerdown(monitor_); }

QCoro::Task<> WindowsSession::restart() { co_await QMP::systemReset(monitor_); }

QCoro::Task<> WindowsSession::forceStop() {
    const QPointer<QEMUInstance> process = process_;
    if (process) co_await process->forceStop();
}

namespace {
// Built outside the coroutine: GCC 12 mishandles lambdas made inside one.
std::function<void(double)> progressOf(Session* session) {
    return [session = QPointer<Session>(session)](double fraction) {
        if (session) emit session->progress(fraction);
    };
}
}  // namespace

// Touches nothing of the session after its first lines, so a session released
// meanwhile only makes the next exchange fail.
QCoro::Task<> WindowsSession::saveSession(std::filesystem::path file) {
    // Built before the awaits: GCC 12 mishandles braced temporaries inside one.
    const QMP::Monitor monitor = monitor_;
    auto progress = progressOf(this);
    const Polling polling = savePolling;
    SaveMessages messages{saveFailed, saveTimedOut};
    // A guest paused before the save stays paused whatever the save comes to.
    const bool wasRunning = co_await QMP::queryStatus(monitor) != QMP::RunStatus::paused;
    if (wasRunning) co_await QMP::stop(monitor);  // a refusal ends the save with nothing else sent
    std::exception_ptr failure;
    try {
        co_await saveMemory(monitor, file, polling, std::move(messages), std::move(progress));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The guest returns to the state it had; the caller removes the partial file.
    if (wasRunning) {
        try {
            co_await QMP::cont(monitor);
        } catch (const std::exception&) {
        }
    }
    std::rethrow_exception(failure);
}

void WindowsSession::processEnded(QEMUEnd end, const QEMUExit& exit) {
    cleanup();
    // A fault the start found ends the start and is what its end reports.
    std::optional<VMError> error = fault_;
    if (!error) switch (end) {
            case QEMUEnd::forced:
            case QEMUEnd::poweredOff:
                break;
            case QEMUEnd::fault:
                error = faultError(*exit.fault, QMP::Subject::windows);
                break;
            case QEMUEnd::failed:
                error = VMError(exit.statusKnown ? stoppedMessage(exit.status) : stoppedUnexpectedly);
                break;
        }
    // The receiver may discard this session.
    emit stopped(error);
}

void WindowsSession::cleanup() {
    if (tpm_) tpm_->terminate();
    removeRuntimeDirectory(runtime_);
    if (log_ >= 0) {
        ::close(log_);
        log_ = -1;
    }
}

}  // namespace kestrel
