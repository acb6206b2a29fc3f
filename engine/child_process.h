#pragma once
// One external program of an engine (QEMU, swtpm), supervised from the main
// thread: launched without a shell with standard input from the null device,
// in a session of its own so that it outlives the application (a crash or a
// kill of Kestrel does not end a guest; the next instance finds it again), its output either shared
// with a session's log file or kept as the last few kilobytes of standard
// error, ended gently then firmly, and its end announced in an event of its
// own on the thread that owns it.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class QProcess;

namespace kestrel {

class ChildProcess : public QObject {
    Q_OBJECT

public:
    ChildProcess(std::string program, std::vector<std::string> arguments, QObject* parent = nullptr);
    // A child still running is killed (the owner ends it gently beforehand
    // where that matters).
    ~ChildProcess() override;

    // Both output streams go to descriptor, which may be shared with other
    // children and must stay open until launch() has returned.
    void logTo(int descriptor);
    // Standard error is kept, up to its last `limit` bytes; standard output
    // is dropped. The default.
    void keepDiagnostics(std::size_t limit = 8192);
    // The child inherits descriptor (open in this process until launch() has
    // returned) under the same number: how a machine's lease outlives Kestrel
    // for as long as its QEMU runs.
    void inherit(int descriptor);
    // Replaces the arguments before launch().
    void setArguments(const std::vector<std::string>& arguments);

    // Starts the program and waits until it runs. Throws std::runtime_error
    // with the system's description when it cannot start.
    void launch();
    // From launch() until finished has been emitted: an owner never sees the
    // child gone before its end has been reported.
    bool running() const { return launched_ && !ended_; }
    // While running, else 0.
    qint64 processID() const;
    // The last non-blank line of standard error kept so far.
    std::string lastDiagnostic() const;

    struct Ending {
        int terminateChecks = 40;  // after SIGTERM
        std::chrono::milliseconds interval{50};
        int killChecks = 100;  // after SIGKILL
    };
    // Asks the child to end (SIGTERM) without waiting.
    void terminate();
    // SIGTERM, then up to terminateChecks checks `interval` apart, then
    // SIGKILL and as many checks again until the child is gone. The event loop
    // runs meanwhile. Returns early when the object goes away.
    static QCoro::Task<> end(QPointer<ChildProcess> child, Ending ending);
    static QCoro::Task<> end(QPointer<ChildProcess> child) { return end(std::move(child), Ending{}); }
    // The same, blocking, for destructors: SIGTERM and up to `grace` (none:
    // SIGKILL at once), then SIGKILL and up to a second.
    void endNow(std::chrono::milliseconds grace);

signals:
    // The child ended: its exit status, or the signal number that ended it.
    // Queued, so receivers may discard the child or its owner.
    void finished(int status, bool crashed);

private:
    void keepError();

    QProcess* process_;
    std::string diagnostics_;
    std::size_t diagnosticsLimit_ = 8192;
    int log_ = -1;
    int inherited_ = -1;
    bool launched_ = false;
    bool ended_ = false;
};

}  // namespace kestrel
