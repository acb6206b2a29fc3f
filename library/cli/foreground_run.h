#pragma once
// `kestrel-vm run` when it serves the storage root itself: it runs the
// machine, stays in the foreground printing every run-state change as a line
// (time, machine name, state), and ends once every machine rests and no
// client command is under way. The first SIGINT, SIGTERM or SIGHUP ends the
// instance's session: each running machine is saved with its memory, or shut
// down when its run asked for that or it cannot be saved; a second one ends
// the run at once. What still runs then is left running, never stopped by
// force.
#include <QCoro/QCoroTask>
#include <QObject>
#include <map>
#include <memory>
#include <string>

#include "core/uuid.h"
#include "library/cli/commands.h"
#include "library/run_state.h"

namespace kestrel {

class Instance;
class SessionEnd;

class ForegroundRun : public QObject {
    Q_OBJECT

public:
    // output receives the state lines (out) and the errors that ended runs
    // (err), besides the first run's own output.
    ForegroundRun(cli::CommandContext& context, Instance& instance, std::shared_ptr<cli::CommandOutput> output,
                  QObject* parent = nullptr);
    ~ForegroundRun() override;

    // Runs the machine and waits until everything rests; gives the exit
    // status: 1 when the run failed to start or a run ended with an error.
    QCoro::Task<int> run(cli::Invocation invocation);
    // SIGINT, SIGTERM or SIGHUP arrived.
    void signalled(int signal);
    // What ends this instance's session: on signals and at host shutdown.
    SessionEnd& sessionEnd() { return *sessionEnd_; }

signals:
    void idle();

private:
    struct Shown {
        std::string name;
        RunState state;
    };

    void printChanges();
    void reviewSoon();
    void review();
    void sessionEnded(bool guestsLeft);

    cli::CommandContext& context_;
    Instance& instance_;
    std::shared_ptr<cli::CommandOutput> output_;
    std::map<Uuid, Shown> shown_;
    SessionEnd* sessionEnd_;
    bool started_ = false;
    bool runEndedWithError_ = false;
    bool reviewQueued_ = false;
    bool finished_ = false;
};

}  // namespace kestrel
