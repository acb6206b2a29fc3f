#pragma once
// `kestrel-vm run` when it serves the storage root itself: it runs the
// machine, stays in the foreground printing every run-state change as a line
// (time, machine name, state), and ends once every machine rests and no
// client command is under way. The first SIGINT or SIGTERM asks each running
// machine to do what its run asked for (shut down, or save its memory); a
// second one stops them by force. Nothing is left running when it ends.
#include <QCoro/QCoroTask>
#include <QObject>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/uuid.h"
#include "library/commands.h"
#include "library/run_state.h"

namespace kestrel {

class Instance;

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
    // SIGINT or SIGTERM arrived.
    void signalled();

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
    QCoro::Task<> end(Uuid id, bool force);

    cli::CommandContext& context_;
    Instance& instance_;
    std::shared_ptr<cli::CommandOutput> output_;
    std::map<Uuid, Shown> shown_;
    std::set<Uuid> asked_;  // machines already asked to end (or to end by force, when forcing_)
    bool started_ = false;
    bool forcing_ = false;
    bool runEndedWithError_ = false;
    bool reviewQueued_ = false;
    bool finished_ = false;
};

}  // namespace kestrel
