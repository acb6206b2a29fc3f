/*
 * Brings the running machines to rest before the program ends: it saves their sessions or shuts
 * them down, then waits a bounded time for the rest to settle. saveAll lets one run go at a time
 * and shares its report with callers it also answers, while saveAllOnce does the work in rounds. A
 * first signal starts such a run, and a second one gives up on it. This object or the library can
 * be destroyed during any wait, so the coroutines check their guarded pointers before touching
 * members again.
 */
#include "library/session_end.h"

#include <unistd.h>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QPointer>
#include <cstdio>
#include <optional>
#include <set>

#include "library/vm_library.h"

namespace kestrel {

namespace {

using Clock = std::chrono::steady_clock;

bool live(RunState state) { return state == RunState::running || state == RunState::paused; }

// States that are on their way somewhere: worth waiting for, within the bound.
bool moving(RunState state) {
    return state == RunState::starting || state == RunState::busy || state == RunState::stopping;
}

}  // namespace

SessionEnd::SessionEnd(VMLibrary& library, Options options, QObject* parent)
    : QObject(parent), library_(library), options_(std::move(options)) {}

SessionEnd::~SessionEnd() = default;

QCoro::Task<SessionEndReport> SessionEnd::saveAll(bool shutDownUnsaved) {
    QPointer self(this);
    // Checked again after each wait, since another waiting caller may have begun a run of its own
    // by then.
    while (underWay_) {
        // A run that leaves unsaved machines running does not answer a call
        // that must shut them down (a signal during "save all and quit"):
        // that call runs on its own once the other has settled.
        const bool answers = shutsDownUnsaved_ || !shutDownUnsaved;
        co_await qCoro(this, &SessionEnd::settled);
        if (!self) co_return SessionEndReport{};
        if (answers) co_return report_;
    }
    // Set without a wait since the loop's last check, so two callers cannot both get past it.
    underWay_ = true;
    shutsDownUnsaved_ = shutDownUnsaved;
    report_ = {};
    SessionEndReport report = co_await saveAllOnce(shutDownUnsaved);
    if (!self) co_return report;
    // Stored, and underWay_ cleared, before the signal: callers waiting on it read both when they
    // resume.
    report_ = report;
    underWay_ = false;
    emit settled();
    co_return report;
}

QCoro::Task<SessionEndReport> SessionEnd::saveAllOnce(bool shutDownUnsaved) {
    QPointer self(this);
    QPointer<VMLibrary> library(&library_);
    SessionEndReport report;
    // Each machine is handled once. Without this, one whose save failed and that still runs would
    // be taken up again in every round, and the loop would not end.
    std::set<UUID> handled;
    std::set<UUID> askedToStop;
    auto deadline = Clock::now() + options_.shutdownBound;
    while (library && !gaveUp_) {
        // Collected first: saving changes the states.
        std::vector<Machine> toSave;
        std::vector<Machine> toStop;
        for (const auto& [id, state] : library->states()) {
            // Only a live machine is marked as handled; one still starting is left for a later
            // round, once it runs.
            if (!live(state) || !handled.insert(id).second) continue;
            const auto machine = library->machine(id);
            if (!machine) continue;
            if (options_.prefersShutdown && options_.prefersShutdown(id))
                toStop.push_back(*machine);
            else
                toSave.push_back(*machine);
        }
        if (!toSave.empty() || !toStop.empty()) {
            // Every save starts before the first is awaited: they run side by side.
            std::vector<OperationTask<>> saves;
            // Started in the order of toSave, so that an index finds both the task and its
            // machine.
            saves.reserve(toSave.size());
            for (const Machine& machine : toSave) saves.push_back(library->saveSession(machine));
            for (std::size_t index = 0; index < saves.size(); ++index) {
                std::optional<std::string> failure;
                try {
                    co_await saves[index];
                } catch (const std::exception& error) {
                    failure = error.what();
                }
                // The report is local to this coroutine and can still be returned when the object
                // is gone.
                if (!self) co_return report;
                if (!failure) {
                    report.saved.push_back(toSave[index].id);
                    continue;
                }
                report.failures.push_back(*failure);
                emit failed(*failure);
                // With shutDownUnsaved, a failed save is followed by a shutdown request in the
                // same round; otherwise the machine runs on.
                if (shutDownUnsaved) toStop.push_back(toSave[index]);
            }
            for (const Machine& machine : toStop) {
                if (!library) break;
                // Read anew, because the saves took time and the machine may have ended by itself
                // meanwhile.
                if (!live(library->state(machine.id))) continue;
                std::optional<std::string> failure;
                try {
                    co_await library->stop(machine, false);
                } catch (const std::exception& error) {
                    failure = error.what();
                }
                if (!self) co_return report;
                if (!failure) {
                    // Only the request has succeeded here; whether the guest really went down is
                    // read from its state at the end.
                    askedToStop.insert(machine.id);
                    continue;
                }
                report.failures.push_back(*failure);
                emit failed(*failure);
            }
            // The bound starts over after each round of work, so time spent on saving does not
            // shorten the guests' time to shut down.
            deadline = Clock::now() + options_.shutdownBound;
            continue;
        }
        bool waiting = false;
        for (const auto& [id, state] : library->states()) waiting = waiting || moving(state);
        // A guest that ignores its shutdown request stays live, which does not count as moving, so
        // it does not hold up the end.
        if (!waiting || Clock::now() >= deadline) break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        if (!self) co_return report;
    }
    if (!library) co_return report;
    // A machine no longer in the library's states counts as shut down too; one that still runs
    // does not.
    for (const UUID& id : askedToStop)
        if (!library->states().contains(id) || library->state(id) == RunState::stopped) report.shutDown.push_back(id);
    for (const auto& [id, state] : library->states())
        if (state != RunState::stopped) report.leftRunning.push_back(id);
    co_return report;
}

void SessionEnd::signalled(int) {
    if (++signals_ == 1) {
        // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
        // its holder.
        endOnSignal();
        return;
    }
    // Nobody waits any longer: the machines stay as they are.
    gaveUp_ = true;
    emit mayEnd(library_.activeCount() > 0);
}

QCoro::Task<> SessionEnd::endOnSignal() {
    QPointer self(this);
    const SessionEndReport report = co_await saveAll();
    if (!self || gaveUp_) co_return;
    emit mayEnd(!report.leftRunning.empty());
}

// _exit runs no destructors or exit handlers and does not flush the standard streams, so both are
// flushed by hand first.
void endLeavingGuestsRunning(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace kestrel
