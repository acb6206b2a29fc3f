#include "engine/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QProcess>
#include <stdexcept>

namespace kestrel {

ChildProcess::ChildProcess(std::string program, std::vector<std::string> arguments, QObject* parent)
    : QObject(parent), process_(new QProcess(this)) {
    process_->setProgram(QString::fromStdString(program));
    setArguments(arguments);
    process_->setStandardInputFile(QProcess::nullDevice());
    connect(process_, &QProcess::readyReadStandardError, this, &ChildProcess::keepError);
    connect(
        process_, &QProcess::finished, this,
        [this](int status, QProcess::ExitStatus exit) {
            keepError();
            ended_ = true;
            emit finished(status, exit == QProcess::CrashExit);
        },
        Qt::QueuedConnection);
}

ChildProcess::~ChildProcess() {
    disconnect(process_, nullptr, this, nullptr);
    endNow(std::chrono::milliseconds(0));
}

void ChildProcess::logTo(int descriptor) { log_ = descriptor; }

void ChildProcess::setArguments(const std::vector<std::string>& arguments) {
    QStringList list;
    list.reserve(static_cast<qsizetype>(arguments.size()));
    for (const auto& argument : arguments) list.append(QString::fromStdString(argument));
    process_->setArguments(list);
}

void ChildProcess::inherit(int descriptor) { inherited_ = descriptor; }

void ChildProcess::keepDiagnostics(std::size_t limit) {
    log_ = -1;
    diagnosticsLimit_ = limit;
}

void ChildProcess::launch() {
    if (log_ >= 0) {
        // QProcess leaves the inherited streams alone in this mode; the child
        // then points both at the log.
        process_->setProcessChannelMode(QProcess::ForwardedChannels);
    } else {
        process_->setProcessChannelMode(QProcess::SeparateChannels);
        process_->setStandardOutputFile(QProcess::nullDevice());
    }
    diagnostics_.clear();
    const int log = log_;
    const int inherited = inherited_;
    // Runs in the child between fork and exec: async-signal-safe calls only.
    // dup2 clears close-on-exec on the copies, so the log survives the exec.
    process_->setChildProcessModifier([log, inherited] {
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        if (inherited >= 0) ::fcntl(inherited, F_SETFD, 0);
        // A session of its own, and no death signal: the guest outlives the
        // application however it ends, and the next instance reattaches to
        // it. Ctrl+C or a hang-up on the terminal of a foreground kestrel-vm
        // is the application's to handle (it saves or stops the guest
        // first), never a signal that ends the guest at once.
        ::setsid();
    });
    process_->start();
    if (!process_->waitForStarted(-1)) throw std::runtime_error(process_->errorString().toStdString());
    launched_ = true;
    ended_ = false;
}

qint64 ChildProcess::processID() const { return running() ? process_->processId() : 0; }

std::string ChildProcess::lastDiagnostic() const {
    const std::size_t end = diagnostics_.find_last_not_of(" \r\n\t");
    if (end == std::string::npos) return {};
    const std::size_t newline = diagnostics_.rfind('\n', end);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    return diagnostics_.substr(begin, end + 1 - begin);
}

void ChildProcess::terminate() {
    if (process_->state() != QProcess::NotRunning) process_->terminate();
}

QCoro::Task<> ChildProcess::end(QPointer<ChildProcess> child, Ending ending) {
    if (!child || !child->running()) co_return;
    child->terminate();
    for (int check = 0; check < ending.terminateChecks; ++check) {
        co_await QCoro::sleepFor(ending.interval);
        if (!child || !child->running()) co_return;
    }
    if (child->process_->state() != QProcess::NotRunning) child->process_->kill();
    for (int check = 0; check < ending.killChecks; ++check) {
        co_await QCoro::sleepFor(ending.interval);
        if (!child || !child->running()) co_return;
    }
}

void ChildProcess::endNow(std::chrono::milliseconds grace) {
    if (process_->state() == QProcess::NotRunning) return;
    if (grace.count() > 0) {
        process_->terminate();
        if (process_->waitForFinished(static_cast<int>(grace.count()))) return;
    }
    process_->kill();
    process_->waitForFinished(1000);
}

void ChildProcess::keepError() {
    if (log_ >= 0) return;
    diagnostics_ += process_->readAllStandardError().toStdString();
    if (diagnostics_.size() > diagnosticsLimit_) diagnostics_.erase(0, diagnostics_.size() - diagnosticsLimit_);
}

}  // namespace kestrel
