#include "engine/windows_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QProcess>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_store.h"
#include "core/qemu_plan.h"
#include "core/qemu_tools.h"
#include "engine/child_process.h"
#include "engine/qmp.h"
#include "engine/runtime_directory.h"

namespace kestrel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto bridgeNotReady =
    "The equipment LAN bridge is not ready. Install socket_vmnet, start it in bridged mode, and select its socket "
    "in machine settings. Shared internet remains available without the helper.";
constexpr auto tpmCouldNotStart = "TPM could not start. See Windows.log in the machine folder.";
constexpr auto tpmTimedOut = "TPM startup timed out.";
constexpr auto qemuCouldNotStart = "QEMU could not start. Check Windows.log in the machine folder.";
constexpr auto restoreFailed =
    "Windows could not restore its saved memory. Clear the saved session to cold boot the existing disk.";
constexpr auto restoreTimedOut = "Windows saved-session restoration timed out. Check Windows.log.";
constexpr auto saveFailed = "Windows could not save its memory.";
constexpr auto saveTimedOut = "Saving Windows memory timed out.";

constexpr int tpmChecks = 60;
constexpr auto tpmInterval = 100ms;
constexpr auto launchGrace = 700ms;
constexpr int restoreAttempts = 300;
constexpr auto restoreInterval = 200ms;
constexpr int savePolls = 600;
constexpr auto saveInterval = 200ms;

bool isExecutableFile(const std::string& path) {
    std::error_code error;
    return ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path, error);
}

// Failing to read the attributes counts as not a socket.
bool isSocket(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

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
                               QObject* parent)
    : WindowsSession(machine, store, tools, HostFacts::current(), parent) {}

WindowsSession::WindowsSession(const Machine& machine, const MachineStore& store, const QEMUTools& tools,
                               const HostFacts& host, QObject* parent)
    : QObject(parent), process_(new QProcess(this)), tpm_(new QProcess(this)) {
    tools.check(machine.architecture);
    legacy_ = machine.architecture == GuestArchitecture::x86;
    const fs::path bundle = store.bundle(machine.id);
    std::error_code error;
    resume_ = fs::exists(bundle / "Session.state", error);
    if (machine.network == VMNetwork::bridgedSocket &&
        !(isExecutableFile(tools.networkClient) && isSocket(machine.networkSocket)))
        throw VMError(bridgeNotReady);

    runtime_ = createRuntimeDirectory();
    try {
        log_ = openLog(bundle / "Windows.log");
        if (!legacy_) provideVariableStore(tools.variables(machine.architecture), bundle / "WindowsEFI.fd");
        provideTPMDirectory(bundle / "TPM");
        const QEMUPlan plan(machine, tools, bundle, runtime_, resume_, host);
        configureChild(*process_, plan.executable, plan.arguments, log_);
        configureChild(*tpm_, tools.swtpm, plan.tpmArguments, log_);
    } catch (...) {
        // Nothing has started; leave no directory or open log behind.
        cleanup();
        throw;
    }

    // Queued, so the report runs in a turn of its own on this thread, and is
    // dropped with the session when the owner has let go of it.
    connect(
        process_, &QProcess::finished, this, [this](int status, QProcess::ExitStatus) { processEnded(status); },
        Qt::QueuedConnection);
}

WindowsSession::~WindowsSession() {
    disconnect(process_, nullptr, this, nullptr);
    if (isRunning(*process_)) {
        process_->terminate();
        if (!process_->waitForFinished(2000)) {
            process_->kill();
            process_->waitForFinished(1000);
        }
    }
    cleanup();
    // swtpm writes its state when it ends; give it that moment before
    // QProcess's destructor would kill it.
    if (isRunning(*tpm_)) tpm_->waitForFinished(1000);
}

QCoro::Task<> WindowsSession::start() {
    QPointer<WindowsSession> self(this);
    std::exception_ptr failure;
    try {
        co_await launchAndRestore();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) co_await teardown();
    std::rethrow_exception(failure);
}

// The owner may release the session while a step waits, typically from onStop
// after QEMU ended. Its destructor has then ended both processes, so each wait
// that finds the session gone fails the way its next check would.
QCoro::Task<> WindowsSession::launchAndRestore() {
    QPointer<WindowsSession> self(this);
    if (!legacy_) co_await startTPM();
    if (!self) throw VMError(qemuCouldNotStart);
    launch(*process_);
    co_await QCoro::sleepFor(launchGrace);
    if (!self || !isRunning(*process_)) throw VMError(qemuCouldNotStart);
    if (resume_) co_await restore();
}

QCoro::Task<> WindowsSession::startTPM() {
    QPointer<WindowsSession> self(this);
    launch(*tpm_);
    const fs::path socket = runtime_ / "tpm.sock";
    std::error_code error;
    for (int check = 0; check < tpmChecks; ++check) {
        if (fs::exists(socket, error)) co_return;
        if (!isRunning(*tpm_)) throw VMError(tpmCouldNotStart);
        co_await QCoro::sleepFor(tpmInterval);
        if (!self) throw VMError(tpmCouldNotStart);
    }
    if (!fs::exists(socket, error)) throw VMError(tpmTimedOut);
}

// QEMU loads Session.state by itself ("-incoming"); wait until the guest is
// back, continuing it when it arrives paused.
QCoro::Task<> WindowsSession::restore() {
    QPointer<WindowsSession> self(this);
    const std::string socket = qmpSocket();
    for (int attempt = 1; attempt <= restoreAttempts; ++attempt) {
        if (!isRunning(*process_)) throw VMError(restoreFailed);
        std::optional<std::string> answer;
        try {
            answer = co_await QMP::command(socket, "query-status");
        } catch (...) {
            // Not listening yet or busy loading: not ready.
        }
        if (!self) throw VMError(restoreFailed);
        if (answer) {
            const auto reply = nlohmann::json::parse(*answer);
            if (reply.is_object()) {
                const auto status = reply.find("status");
                if (status != reply.end() && *status == "running") co_return;
                if (status != reply.end() && *status == "paused") {
                    co_await command("cont");
                    co_return;
                }
            }
        }
        if (attempt == restoreAttempts) throw VMError(restoreTimedOut);
        co_await QCoro::sleepFor(restoreInterval);
        if (!self) throw VMError(restoreFailed);
    }
}

QCoro::Task<> WindowsSession::teardown() {
    QPointer<WindowsSession> self(this);
    co_await endProcess(process_);
    if (self) cleanup();
}

QCoro::Task<> WindowsSession::command(std::string name) { co_await QMP::command(qmpSocket(), std::move(name)); }

// Touches nothing of the session after its first line, so a session released
// meanwhile only makes the next exchange fail.
QCoro::Task<> WindowsSession::saveSession(std::filesystem::path destination) {
    const std::string socket = qmpSocket();
    co_await QMP::command(socket, "stop");  // a refusal ends the save with nothing else sent

    std::exception_ptr failure;
    try {
        // QEMU throttles migration to 128 MiB/s by default, which would make a
        // large guest run into the time-out below; this stream goes to a local
        // file, so lift the limit (0 means unlimited). Saving works without it,
        // only slower, so a refusal is not a failure.
        // Arguments are built outside the awaits: GCC 12 fails on braced JSON
        // literals inside a co_await expression.
        nlohmann::json unlimited = nlohmann::json::object();
        unlimited["max-bandwidth"] = 0;
        nlohmann::json target = nlohmann::json::object();
        target["uri"] = "file:" + destination.string();
        try {
            co_await QMP::command(socket, "migrate-set-parameters", unlimited);
        } catch (...) {
        }
        co_await QMP::command(socket, "migrate", target);
        for (int poll = 0; poll < savePolls; ++poll) {
            const auto reply = nlohmann::json::parse(co_await QMP::command(socket, "query-migrate"));
            if (reply.is_object()) {
                const auto status = reply.find("status");
                if (status != reply.end() && *status == "completed") co_return;
                if (status != reply.end() && (*status == "failed" || *status == "cancelled")) {
                    const auto description = reply.find("error-desc");
                    if (description != reply.end() && description->is_string())
                        throw VMError(description->get<std::string>());
                    throw VMError(saveFailed);
                }
            }
            co_await QCoro::sleepFor(saveInterval);
        }
        throw VMError(saveTimedOut);
    } catch (...) {
        failure = std::current_exception();
    }

    // Let the guest run again; the caller removes the partial file.
    try {
        co_await QMP::command(socket, "migrate_cancel");
    } catch (...) {
    }
    try {
        co_await QMP::command(socket, "cont");
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

void WindowsSession::processEnded(int status) {
    cleanup();
    if (!onStop) return;
    // The owner may drop this session from inside its handler.
    const StopHandler handler = onStop;
    handler(status == 0 ? std::nullopt : std::optional<VMError>(VMError(stoppedMessage(status))));
}

void WindowsSession::cleanup() {
    if (tpm_ && isRunning(*tpm_)) tpm_->terminate();
    removeRuntimeDirectory(runtime_);
    if (log_ >= 0) {
        ::close(log_);
        log_ = -1;
    }
}

}  // namespace kestrel
