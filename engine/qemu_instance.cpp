#include "engine/qemu_instance.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QMetaObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/bundle_file.h"
#include "core/bundle_files.h"
#include "core/durable_file.h"
#include "core/qemu_tools.h"
#include "engine/child_process.h"
#include "engine/runtime_directory.h"

namespace kestrel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto checkInterval = 20ms;

int openProcess(std::int64_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

void sendSignal(int pidfd, int number) {
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0);
}

// Whether the kernel holds the process stopped (SIGSTOP, a debugger): it
// answers nothing until it is continued, however long one waits.
bool heldStopped(std::int64_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'T' || text[close + 2] == 't');
}

// Whether the process behind pidfd has ended, waiting up to bound.
bool endsWithin(int pidfd, std::chrono::milliseconds bound) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(bound.count())) > 0;
}

}  // namespace

std::optional<std::uint64_t> processStartTime(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields that
    // follow start after the last ")".
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 3 (the state) is the first after the name; the start time is 22.
    for (int number = 3; number <= 22; ++number)
        if (!(fields >> field)) return std::nullopt;
    if (text.find(") Z ", close) == close) return std::nullopt;  // a zombie has ended
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool recordedProcessLives(const GuestRecord& record) {
    const auto start = processStartTime(record.pid);
    return start && *start == record.startTime;
}

void writeGuestRecord(const GuestRecord& record) {
    const nlohmann::json json = {{"machine", record.machine},
                                 {"engine", record.engine},
                                 {"root", record.root.string()},
                                 {"pid", record.pid},
                                 {"startTime", record.startTime}};
    if (const auto error = DurableFiles::atomicWrite(record.runtime / RuntimeFiles::guestRecord, json.dump(), 0600))
        throw fs::filesystem_error("cannot write the guest record", record.runtime, error);
}

namespace {

// Far above the few hundred bytes a record holds.
constexpr std::size_t guestRecordLimit = 64 * 1024;

enum class RecordRead { absent, unusable, read };

// Read as a bundle's files are: never through a link, never waiting on a
// pipe, never more than the limit. Anyone can have put anything there.
std::optional<GuestRecord> readGuestRecord(const fs::path& runtime, RecordRead& outcome) {
    outcome = RecordRead::unusable;
    try {
        std::string text;
        try {
            text = readBundleFile(runtime / RuntimeFiles::guestRecord, guestRecordLimit);
        } catch (const fs::filesystem_error& error) {
            // A folder whose guest has not written its record yet is left alone.
            if (error.code() == std::errc::no_such_file_or_directory) outcome = RecordRead::absent;
            return std::nullopt;
        }
        const auto json = nlohmann::json::parse(text);
        GuestRecord record;
        record.machine = json.at("machine").get<std::string>();
        record.engine = json.at("engine").get<std::string>();
        record.root = json.at("root").get<std::string>();
        record.pid = json.at("pid").get<std::int64_t>();
        record.startTime = json.at("startTime").get<std::uint64_t>();
        record.runtime = runtime;
        outcome = RecordRead::read;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A /proc file of a process, whole (they are small and never block).
std::string procFile(std::int64_t pid, const char* name) {
    try {
        return readBundleFile(fs::path("/proc") / std::to_string(pid) / name, guestRecordLimit);
    } catch (const std::exception&) {
        return {};
    }
}

// Whether the process is one of the programs: the file it runs, or, after
// an upgrade replaced that file, the file that now stands at its path.
bool runsOneOf(std::int64_t pid, const std::vector<fs::path>& programs) {
    std::error_code error;
    std::string executable = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).string();
    if (error || executable.empty()) return false;
    static constexpr std::string_view replaced = " (deleted)";
    if (executable.ends_with(replaced)) executable.resize(executable.size() - replaced.size());
    for (const fs::path& program : programs) {
        if (program.empty()) continue;
        if (fs::weakly_canonical(program, error) == fs::path(executable)) return true;
    }
    // Settings may name another QEMU now than the one the guest started with.
    return fs::path(executable).filename().string().starts_with("qemu-system-");
}

// Whether the process's command line names the runtime folder: QEMU's
// sockets live there, so its arguments name it.
bool namesFolder(std::int64_t pid, const fs::path& runtime) {
    std::string line = procFile(pid, "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line.find(runtime.string() + "/") != std::string::npos;
}

bool sameFolder(const fs::path& one, const fs::path& other) {
    std::error_code error;
    if (fs::equivalent(one, other, error)) return true;
    return fs::weakly_canonical(one, error) == fs::weakly_canonical(other, error);
}

}  // namespace

bool recordedGuestLives(const GuestRecord& record, const std::vector<fs::path>& programs) {
    return recordedProcessLives(record) && runsOneOf(record.pid, programs) && namesFolder(record.pid, record.runtime);
}

std::vector<fs::path> guestPrograms(const QEMUTools& tools) {
    return {tools.intelBinary, tools.armBinary, tools.networkClient};
}

std::vector<GuestRecord> guestRecords(const fs::path& root, const std::vector<fs::path>& programs) {
    std::vector<GuestRecord> records;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtimeParent(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(runtimePrefix, 0) != 0) continue;
        // Only private folders of this user: anyone can make a folder in /tmp.
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
            (info.st_mode & 077) != 0)
            continue;
        RecordRead outcome = RecordRead::absent;
        auto record = readGuestRecord(entry.path(), outcome);
        if (outcome == RecordRead::unusable) {
            // Not a record Kestrel VM wrote: it names nobody.
            fs::remove(entry.path() / RuntimeFiles::guestRecord, error);
            continue;
        }
        if (!record || !sameFolder(record->root, root)) continue;
        // A record whose process lives but is not its guest (another
        // program, or one that does not use this folder) is stale: it goes,
        // and nothing is ever sent to that process.
        if (recordedProcessLives(*record) && !recordedGuestLives(*record, programs)) {
            fs::remove(entry.path() / RuntimeFiles::guestRecord, error);
            continue;
        }
        records.push_back(std::move(*record));
    }
    return records;
}

QEMUEnd classify(const QEMUExit& exit) {
    if (exit.fault) return QEMUEnd::fault;
    if (exit.forced) return QEMUEnd::forced;
    if (exit.statusKnown) return !exit.crashed && exit.status == 0 ? QEMUEnd::poweredOff : QEMUEnd::failed;
    // Another process's child: QEMU's last word on why it shut down tells.
    const std::string& reason = exit.shutdownReason;
    return reason == "guest-shutdown" || reason == "host-qmp-quit" || reason == "host-ui" || reason == "host-signal"
               ? QEMUEnd::poweredOff
               : QEMUEnd::failed;
}

QEMUInstance::QEMUInstance(std::string program, std::vector<std::string> arguments, fs::path runtime,
                           GuestWords subject, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      subject_(subject),
      child_(new ChildProcess(std::move(program), std::move(arguments), this)) {
    child_->keepDiagnostics();
    connect(child_, &ChildProcess::finished, this,
            [this](int status, bool crashed) { processEnded(true, status, crashed); });
}

QEMUInstance::QEMUInstance(GuestRecord record, GuestWords subject, QObject* parent)
    : QObject(parent), runtime_(record.runtime), subject_(subject), pid_(record.pid), record_(std::move(record)) {}

QEMUInstance::~QEMUInstance() {
    closeEvents();
    if (child_) {
        disconnect(child_, nullptr, this, nullptr);
        if (child_->running()) sendSignal(pidfd_, SIGCONT);
        child_->endNow(2000ms);
    } else if (pidfd_ >= 0 && !ended_) {
        sendSignal(pidfd_, SIGTERM);
        sendSignal(pidfd_, SIGCONT);
        if (!endsWithin(pidfd_, 2000ms)) {
            sendSignal(pidfd_, SIGKILL);
            endsWithin(pidfd_, 1000ms);
        }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    removeRuntimeDirectory(runtime_);
}

void QEMUInstance::logTo(int descriptor) {
    if (child_) child_->logTo(descriptor);
}

void QEMUInstance::inherit(int descriptor) {
    if (child_) child_->inherit(descriptor);
}

void QEMUInstance::setArguments(const std::vector<std::string>& arguments) {
    if (child_) child_->setArguments(arguments);
}

void QEMUInstance::recordAs(GuestRecord record) { record_ = std::move(record); }

bool QEMUInstance::running() const { return child_ ? child_->running() : pidfd_ >= 0 && !ended_; }

std::int64_t QEMUInstance::processID() const { return running() ? pid_ : 0; }

std::string QEMUInstance::lastDiagnostic() const { return child_ ? child_->lastDiagnostic() : std::string(); }

QMP::Monitor QEMUInstance::monitor() const { return {(runtime_ / RuntimeFiles::qmpSocket).string(), subject_}; }

// The one readiness rule, for a QEMU launched here or taken over: its event
// monitor accepts and its command monitor answers a status query, all within
// the wait's wall-clock bound. A stopped QEMU's sockets still accept (the
// kernel queues the connection) but nothing answers: each question then ends
// at the bound, never later, and one the kernel holds stopped is silent at
// once.
QCoro::Task<QEMUAnswer> QEMUInstance::readiness(Polling polling) {
    QPointer self(this);
    const auto deadline = polling.deadline();
    for (;;) {
        if (!self || !running()) co_return QEMUAnswer{QEMUAnswer::Outcome::ended};
        if (events_ < 0) connectEvents();
        // Not waited for: once continued, its greeting on the event monitor
        // tells that it answers again.
        if (heldStopped(pid_)) break;
        if (events_ >= 0) {
            std::optional<QMP::RunStatus> status;
            try {
                status = co_await QMP::queryStatus(Polling::within(monitor(), deadline));
            } catch (const std::exception&) {
            }
            if (!self) co_return QEMUAnswer{QEMUAnswer::Outcome::ended};
            if (status) {
                status_ = *status;
                answering_ = true;
                co_return QEMUAnswer{QEMUAnswer::Outcome::answered, *status};
            }
        }
        if (Polling::Clock::now() + polling.interval >= deadline) break;
        co_await QCoro::sleepFor(polling.interval);
    }
    if (self) answering_ = false;
    co_return QEMUAnswer{QEMUAnswer::Outcome::silent};
}

QCoro::Task<QEMUAnswer> QEMUInstance::launch(Polling polling) {
    QPointer self(this);
    std::error_code ignored;
    fs::remove(runtime_ / RuntimeFiles::qmpSocket, ignored);
    fs::remove(runtime_ / RuntimeFiles::eventSocket, ignored);
    child_->launch();
    pid_ = child_->processID();
    pidfd_ = openProcess(pid_);
    if (record_) {
        record_->pid = pid_;
        record_->startTime = processStartTime(pid_).value_or(0);
        record_->runtime = runtime_;
        try {
            writeGuestRecord(*record_);
        } catch (const std::exception&) {
            // Without a record the guest still runs; only a later instance
            // could not find it again.
        }
    }
    const QEMUAnswer answer = co_await readiness(polling);
    if (!self) co_return QEMUAnswer{QEMUAnswer::Outcome::ended};
    if (answer.outcome == QEMUAnswer::Outcome::silent) co_await forceStop();
    co_return answer;
}

QCoro::Task<QEMUAnswer> QEMUInstance::attach(Polling polling) {
    QPointer self(this);
    pidfd_ = openProcess(pid_);
    // The process may have gone between the record's check and the open; the
    // pidfd then names nothing, or a stranger that took the pid.
    if (pidfd_ < 0 || !record_ || !recordedProcessLives(*record_)) {
        ended_ = true;
        co_return QEMUAnswer{QEMUAnswer::Outcome::ended};
    }
    exitNotifier_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read, this);
    connect(exitNotifier_, &QSocketNotifier::activated, this, [this] {
        exitNotifier_->setEnabled(false);
        processEnded(false, 0, false);
    });
    co_return co_await readiness(polling);
}

bool QEMUInstance::connectEvents() {
    const std::string path = (runtime_ / RuntimeFiles::eventSocket).string();
    sockaddr_un address{};
    if (path.size() + 1 > sizeof address.sun_path) return false;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return false;
    }
    events_ = socket;
    framing_.clear();
    greeted_ = false;
    eventNotifier_ = new QSocketNotifier(events_, QSocketNotifier::Read, this);
    connect(eventNotifier_, &QSocketNotifier::activated, this, &QEMUInstance::readEvents);
    return true;
}

void QEMUInstance::closeEvents() {
    if (eventNotifier_) {
        eventNotifier_->setEnabled(false);
        eventNotifier_->deleteLater();
        eventNotifier_ = nullptr;
    }
    if (events_ >= 0) ::close(events_);
    events_ = -1;
}

void QEMUInstance::readEvents() {
    QPointer self(this);
    char chunk[8192];
    for (;;) {
        const ssize_t count = ::recv(events_, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (count <= 0 || !framing_.append({chunk, static_cast<std::size_t>(count)})) {
            // QEMU is going; its end tells the rest.
            closeEvents();
            return;
        }
        while (const auto line = framing_.next()) {
            std::optional<QMP::Message> message;
            try {
                message = QMP::parse(*line);
            } catch (const std::exception&) {
                continue;  // one garbled line costs only itself
            }
            if (message) event(*message);
            if (!self || events_ < 0) return;
        }
    }
}

// RESET (a reboot asked by the guest or in QEMU's window) changes nothing
// here: the guest keeps its run state through it.
void QEMUInstance::event(const QMP::Message& message) {
    using QMP::Event;
    if (message.kind == QMP::Message::Kind::greeting && !greeted_) {
        greeted_ = true;
        static constexpr char capabilities[] = "{\"execute\":\"qmp_capabilities\"}\r\n";
        ::send(events_, capabilities, sizeof capabilities - 1, MSG_NOSIGNAL);
        // A QEMU that did not answer in time (stopped, then continued)
        // speaks again: ask where it stands.
        if (!answering_) askAgainAfterSilence();
        return;
    }
    if (message.kind != QMP::Message::Kind::event) return;
    switch (message.event) {
        case Event::stop:
            // The reason (a pause, a migration, an accelerator failure) is
            // the status QEMU has moved to.
            lookAfterStop();
            return;
        case Event::resume:
            status_ = QMP::RunStatus::running;
            emit statusChanged(status_);
            return;
        case Event::shutdown:
            exit_.shutdownReason = message.reason;
            return;
        case Event::guestPanicked:
            fault(QMP::RunStatus::guestPanicked);
            return;
        case Event::reset:
        case Event::other:
            return;
    }
}

// Just continued, QEMU's command monitor may still be busy with the
// questions left from the wait it did not answer, or the machine too slow to
// answer the first one: it is asked again, within a bound, until it answers.
QCoro::Task<> QEMUInstance::askAgainAfterSilence() {
    QPointer self(this);
    const auto deadline = Polling::Clock::now() + std::chrono::seconds(20);
    while (self && running() && !answering_) {
        co_await lookAfterStop();
        if (!self || answering_ || Polling::Clock::now() >= deadline) co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(200));
    }
}

QCoro::Task<> QEMUInstance::lookAfterStop() {
    QPointer self(this);
    std::optional<QMP::RunStatus> status;
    try {
        status = co_await QMP::queryStatus(monitor());
    } catch (const std::exception&) {
        // Busy, or ending: the process's end will tell.
    }
    if (!self || !status || !running()) co_return;
    answering_ = true;
    if (QMP::isFault(*status)) {
        fault(*status);
        co_return;
    }
    // A RESUME may have overtaken the answer.
    if (status_ == QMP::RunStatus::running && *status == QMP::RunStatus::running) co_return;
    status_ = *status;
    emit statusChanged(status_);
}

// QEMU keeps a stopped guest's process alive; end it, and let its end report
// the fault.
void QEMUInstance::fault(QMP::RunStatus status) {
    if (exit_.fault || !running()) return;
    exit_.fault = status;
    status_ = status;
    forceStop();
}

void QEMUInstance::processEnded(bool statusKnown, int status, bool crashed) {
    if (ended_) return;
    ended_ = true;
    closeEvents();
    exit_.statusKnown = statusKnown;
    exit_.status = status;
    exit_.crashed = crashed;
    std::error_code ignored;
    fs::remove(runtime_ / RuntimeFiles::guestRecord, ignored);
    fs::remove(runtime_ / RuntimeFiles::qmpSocket, ignored);
    fs::remove(runtime_ / RuntimeFiles::eventSocket, ignored);
    const QEMUExit exit = exit_;
    const QEMUEnd end = classify(exit);
    if (child_) {
        emit ended(end, exit);  // the child's report is queued already
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, end, exit] { emit ended(end, exit); }, Qt::QueuedConnection);
}

void QEMUInstance::signal(int number) { sendSignal(pidfd_, number); }

QCoro::Task<bool> QEMUInstance::waitForEnd(std::chrono::milliseconds bound) {
    QPointer self(this);
    for (auto waited = 0ms; waited < bound; waited += checkInterval) {
        if (!self || !running()) co_return true;
        co_await QCoro::sleepFor(checkInterval);
    }
    co_return !self || !running();
}

QCoro::Task<> QEMUInstance::forceStop(StopBounds bounds) {
    QPointer self(this);
    if (!running()) co_return;
    exit_.forced = true;
    // A QEMU that did not answer its monitor is not asked again: it is
    // signalled at once.
    if (answering_) {
        // Not awaited: a QEMU that does not answer (stopped, or stuck in a
        // device) keeps only this exchange waiting.
        QMP::quit(monitor());
        if (co_await waitForEnd(bounds.quit) || !self) co_return;
    }
    signal(SIGTERM);
    signal(SIGCONT);
    if (co_await waitForEnd(bounds.terminate) || !self) co_return;
    signal(SIGKILL);
    if (co_await waitForEnd(bounds.kill) || !self) co_return;
    throw VMError("QEMU did not stop.");
}

}  // namespace kestrel
