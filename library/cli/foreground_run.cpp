/*
 * Carries out one command in this process, then stays until no machine is active and the instance
 * has no command under way. Library changes print state lines and queue a review. That review, or
 * a session end that leaves guests behind, sets finished_, stops serving and emits idle, which
 * wakes the coroutine waiting in run. The context's runs pointer must be set, as the signal path
 * dereferences it.
 */
#include "library/cli/foreground_run.h"

#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QTimer>
#include <chrono>

#include "library/cli/command_output.h"
#include "library/instance.h"
#include "library/session_end.h"
#include "library/vm_library.h"

namespace kestrel {

ForegroundRun::ForegroundRun(cli::CommandContext& context, Instance& instance,
                             std::shared_ptr<cli::CommandOutput> output, QObject* parent)
    : QObject(parent), context_(context), instance_(instance), output_(std::move(output)) {
    // Directly: every change is seen as it happens, however briefly it lasts.
    connect(&context_.library, &VMLibrary::machineChanged, this, &ForegroundRun::printChanges);
    // A guest that ended with an error nobody waited for: the instance's own
    // report. Errors of commands are their clients' to show.
    connect(&context_.library, &VMLibrary::machineFailed, this, [this](const Uuid&, const std::string& message) {
        output_->err(message + "\n");
        runEndedWithError_ = true;
    });
    connect(&instance_, &Instance::commandFinished, this, &ForegroundRun::reviewSoon);
    SessionEnd::Options options;
    // Looks the machine up at call time, so choices recorded by later run commands count; a
    // machine without an entry does not prefer shutdown.
    options.prefersShutdown = [runs = context_.runs](const Uuid& id) {
        const auto found = runs->onSignal.find(id);
        return found != runs->onSignal.end() && found->second == cli::OnSignal::shutdown;
    };
    sessionEnd_ = new SessionEnd(context_.library, std::move(options), this);
    connect(sessionEnd_, &SessionEnd::mayEnd, this, &ForegroundRun::sessionEnded);
    connect(sessionEnd_, &SessionEnd::failed, this, [this](const std::string& reason) { output_->err(reason + "\n"); });
}

ForegroundRun::~ForegroundRun() = default;

QCoro::Task<int> ForegroundRun::run(cli::Invocation invocation) {
    // This object may be destroyed while the coroutine is suspended, so members are touched after
    // an await only if self still holds.
    QPointer self(this);
    const int status = co_await cli::execute(std::move(invocation), context_, output_);
    if (!self) co_return status;
    // Until here review cannot end the run, even if no machine is active yet while the command is
    // starting one.
    started_ = true;
    review();
    // The review above may already have emitted idle; waiting for it then would hang.
    if (!finished_) co_await qCoro(this, &ForegroundRun::idle);
    if (!self) co_return status;
    // Other statuses collapse to failure: a 2 from the command is returned as 1.
    co_return status != cli::exitSuccess || runEndedWithError_ ? cli::exitFailure : cli::exitSuccess;
}

void ForegroundRun::signalled(int signal) {
    // From now on a run command that arrives is refused, so no new guest joins those being ended.
    context_.runs->ending = true;
    sessionEnd_->signalled(signal);
}

void ForegroundRun::sessionEnded(bool guestsLeft) {
    if (!guestsLeft) {
        reviewSoon();
        return;
    }
    // Nothing more will change on its own: the run ends, its guests stay.
    if (finished_) return;
    finished_ = true;
    instance_.stopServing();
    emit idle();
}

void ForegroundRun::printChanges() {
    VMLibrary& library = context_.library;
    for (const auto& [id, state] : library.states()) {
        auto [entry, added] = shown_.try_emplace(id);
        if (added) entry->second.name = library.machine(id) ? library.machine(id)->name : id.text();
        Shown& shown = entry->second;
        // A new entry is printed even if its default state happens to equal the machine's real
        // one.
        if (!added && shown.state == state) continue;
        shown.state = state;
        output_->out(cli::stateLine(std::chrono::system_clock::now(), shown.name, state));
    }
    for (auto entry = shown_.begin(); entry != shown_.end();) {
        const Uuid id = entry->first;
        if (library.states().contains(id)) {
            ++entry;
            continue;
        }
        // The machine has left states(), so its last line takes the state from the library;
        // erasing the entry makes a later run print as new.
        output_->out(cli::stateLine(std::chrono::system_clock::now(), entry->second.name, library.state(id)));
        entry = shown_.erase(entry);
    }
    reviewSoon();
}

void ForegroundRun::reviewSoon() {
    // Several requests before the event loop turns share one review.
    if (reviewQueued_) return;
    reviewQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        reviewQueued_ = false;
        review();
    });
}

// Outside any change notification: ends the run when nothing is left to do.
void ForegroundRun::review() {
    if (finished_) return;
    VMLibrary& library = context_.library;
    if (started_ && library.activeCount() == 0 && instance_.commandsUnderWay() == 0) {
        // Set before the calls below, so a nested review returns early and idle is not emitted
        // twice.
        finished_ = true;
        instance_.stopServing();
        emit idle();
    }
}

}  // namespace kestrel
