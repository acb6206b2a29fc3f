#pragma once
// The end of an instance's process while guests run (the desktop session
// ends, the host shuts down, the user quits with "save all"): every running
// or paused machine is saved with its memory, as "Save session" does; one
// that cannot be saved is shut down gracefully within a bound; whatever still
// runs after that is left running, never ended by force. The first signal
// asking the process to end starts this; a second one gives up waiting.
#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/uuid.h"

namespace kestrel {

class VMLibrary;

struct SessionEndReport {
    std::vector<UUID> saved;
    std::vector<UUID> shutDown;     // asked to shut down; rests now
    std::vector<UUID> leftRunning;  // still active when the wait ended
    // Why a machine was not saved, as the window would show it.
    std::vector<std::string> failures;
};

class SessionEnd : public QObject {
    Q_OBJECT

public:
    struct Options {
        // How long a graceful shutdown (or an operation under way) may take
        // before the machine is left as it is.
        std::chrono::milliseconds shutdownBound = std::chrono::seconds(60);
        // Machines whose run asked to be shut down rather than saved.
        std::function<bool(const UUID&)> prefersShutdown;
    };

    SessionEnd(VMLibrary& library, Options options, QObject* parent = nullptr);
    ~SessionEnd() override;

    // Saves every running or paused machine, then (when asked to) shuts down
    // what could not be saved, and completes when everything rests or the
    // bound has passed. A call while one is under way completes with it,
    // unless only this call shuts down what could not be saved: it then runs
    // once the other has settled.
    QCoro::Task<SessionEndReport> saveAll(bool shutDownUnsaved = true);
    bool underWay() const { return underWay_; }

    // SIGTERM, SIGHUP or SIGINT: the first starts saveAll and emits
    // mayEnd when it is done; a second emits mayEnd at once.
    void signalled(int signal);

signals:
    // The process may end now; guestsLeft when machines are still active.
    void mayEnd(bool guestsLeft);
    void settled();
    // A machine could not be saved or shut down, with the sentence why.
    void failed(const std::string& reason);

private:
    QCoro::Task<> endOnSignal();
    QCoro::Task<SessionEndReport> saveAllOnce(bool shutDownUnsaved);

    VMLibrary& library_;
    Options options_;
    bool underWay_ = false;
    bool shutsDownUnsaved_ = false;  // of the run under way
    int signals_ = 0;
    bool gaveUp_ = false;
    SessionEndReport report_;
};

// Ends the process with status without tearing down the controller, whose
// sessions would end the guests still running; output is flushed first.
[[noreturn]] void endLeavingGuestsRunning(int status);

}  // namespace kestrel
