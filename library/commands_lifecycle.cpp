// run, stop, pause, resume and save. Each starts the controller's operation
// and returns when its outcome is known: run once the guest runs (or the
// start failed), pause and resume once the state has left "Working", a
// graceful stop once "Shutting down" is reached or the machine rests, a
// forced stop and save once the machine rests.
#include <QPointer>

#include "library/command_output.h"
#include "library/commands_support.h"
#include "library/vm_library.h"

namespace kestrel::cli {

namespace {

constexpr const char* noDisplay =
    "Windows shows its screen in a QEMU window, and this session has no display (DISPLAY and WAYLAND_DISPLAY are "
    "unset). Run it with --headless, or from a desktop session.";
constexpr const char* instanceEnding =
    "This Kestrel VM instance is ending its machines. Run the machine again once it has ended.";

// The outcome as the controller's fields tell it; the error text is read
// once the operation's step has finished.
QCoro::Task<int> outcome(VMLibrary& library, std::function<std::optional<Outcome>()> check,
                         std::shared_ptr<CommandOutput> output, std::string unexplained = {}) {
    // The wait below suspends, and the library may be destroyed meanwhile. The guard then reads
    // null, and the coroutine returns without touching the reference again.
    QPointer<VMLibrary> guard(&library);
    const Outcome settledAs = co_await settled(library, std::move(check));
    output->endProgress();
    if (settledAs == Outcome::libraryGone || !guard) co_return failure(*output, instanceGone);
    if (settledAs == Outcome::failed) {
        // A failure that left no error text gets the caller's own sentence, which save passes for
        // a machine that came to rest unsaved.
        if (!library.error() && !unexplained.empty()) co_return failure(*output, unexplained);
        co_return failure(*output, takeError(library));
    }
    // A run that counts as done may still carry a warning, for example a
    // saved memory file that could not be removed after resuming.
    if (library.error()) output->err(takeError(library) + "\n");
    co_return exitSuccess;
}

QCoro::Task<int> run(const Invocation& invocation, const Machine& machine, CommandContext& context,
                     std::shared_ptr<CommandOutput> output) {
    VMLibrary& library = context.library;
    const Uuid id = machine.id;
    const RunState state = library.state(id);
    if (state == RunState::running || state == RunState::starting) {
        // try_emplace keeps a choice already recorded for this machine, so a second `run` does not
        // change it. A new run further down assigns instead, replacing one left from before.
        if (context.runs) context.runs->onSignal.try_emplace(id, invocation.onSignal);
        // Already asked to run: answered as that run is, once it is known.
        // The error, if any, belongs to the run that asked first: read, not
        // taken.
        QPointer<VMLibrary> guard(&library);
        // Starting is the one state that prolongs this wait; anything else but running means that
        // the first run did not get there, even when it left no error.
        const Outcome started = co_await settled(library, [&library, id]() -> std::optional<Outcome> {
            const RunState now = library.state(id);
            if (now == RunState::running) return Outcome::succeeded;
            if (now == RunState::starting) return std::nullopt;
            return Outcome::failed;
        });
        if (started == Outcome::libraryGone || !guard) co_return failure(*output, instanceGone);
        if (started == Outcome::failed)
            co_return failure(*output, library.error().value_or(machine.name + " did not start."));
        co_return exitSuccess;
    }
    if (!atRest(state))
        co_return failure(*output, refusedInState(machine.name, rawValue(state), "run", "Stopped or Saved session"));
    if (machine.os == GuestOS::windows && !invocation.headless && !context.hasDisplay)
        co_return failure(*output, noDisplay);
    if (context.runs) {
        // The refusal comes before the assignment, so a run turned away here leaves no choice
        // behind. The choice is stored before library.run(), so it is in place when the machine
        // starts.
        if (context.runs->ending) co_return failure(*output, instanceEnding);
        context.runs->onSignal[id] = invocation.onSignal;
    }
    // outcome() reports whatever error the library holds at the end, even on success. One left by
    // an earlier operation would be blamed on this run, so it is cleared first; stop, pause,
    // resume and save do the same.
    clearError(library);
    library.run(machine, RunOptions{invocation.headless});
    // A macOS installation ends at rest with the machine installed.
    bool installing = false;
    // The check is used while this coroutine is suspended, so it may refer to installing and hold
    // output as a bare pointer: this frame keeps both until outcome() returns.
    co_return co_await outcome(
        library,
        [&library, id, &installing, output = output.get()]() -> std::optional<Outcome> {
            const RunState now = library.state(id);
            if (now == RunState::running) return Outcome::succeeded;
            if (now == RunState::installing) {
                installing = true;
                if (const auto found = library.progress().find(id); found != library.progress().end())
                    output->progress(found->second);
            }
            if (now == RunState::paused) return Outcome::failed;  // the clean-up stop failed
            // No entry in states() means the machine is at rest, and its state no longer tells
            // that it was installing, hence the flag. Rest is a failure for an ordinary start;
            // after an installation it is success if the stored machine is marked installed and no
            // error is held.
            if (!library.states().contains(id)) {
                const auto stored = library.machine(id);
                return installing && stored && stored->installed && !library.error() ? Outcome::succeeded
                                                                                     : Outcome::failed;
            }
            return std::nullopt;
        },
        output);
}

QCoro::Task<int> stop(const Invocation& invocation, const Machine& machine, VMLibrary& library,
                      std::shared_ptr<CommandOutput> output) {
    const Uuid id = machine.id;
    const RunState previous = library.state(id);
    if (atRest(previous)) co_return exitSuccess;  // nothing runs
    if (previous != RunState::running && previous != RunState::paused && previous != RunState::stopping)
        co_return failure(*output,
                          refusedInState(machine.name, rawValue(previous), "stop", "Running, Paused or Shutting down"));
    clearError(library);
    library.stop(machine, invocation.force);
    const bool force = invocation.force;
    co_return co_await outcome(
        library,
        [&library, id, previous, force]() -> std::optional<Outcome> {
            if (!library.states().contains(id)) return Outcome::succeeded;
            const RunState now = library.state(id);
            // This test must stand before the comparison with previous: a graceful stop of a
            // machine already shutting down has previous equal to stopping, and the other order
            // would call it failed. With force, a running machine that reaches stopping matches
            // neither test, and the wait goes on until its entry is gone.
            if (now == RunState::stopping && !force) return Outcome::succeeded;
            if (now == previous) return Outcome::failed;
            return std::nullopt;
        },
        output);
}

QCoro::Task<int> pauseOrResume(const Invocation& invocation, const Machine& machine, VMLibrary& library,
                               std::shared_ptr<CommandOutput> output) {
    const Uuid id = machine.id;
    const bool pausing = invocation.command == Command::pause;
    const RunState wanted = pausing ? RunState::paused : RunState::running;
    const RunState from = pausing ? RunState::running : RunState::paused;
    const RunState state = library.state(id);
    if (state == wanted) co_return exitSuccess;
    if (state != from)
        co_return failure(*output,
                          refusedInState(machine.name, rawValue(state), pausing ? "pause" : "resume", rawValue(from)));
    clearError(library);
    // The call names no direction, so the checks above must have found the machine in the state
    // from. No co_await may come between them and the call, or the state could change unseen.
    library.pauseOrResume(machine);
    co_return co_await outcome(
        library,
        [&library, id, wanted]() -> std::optional<Outcome> {
            const RunState now = library.state(id);
            if (now == wanted) return Outcome::succeeded;
            // Busy alone keeps the wait going: a pause that falls back to running is a failure,
            // and so is a machine that comes to rest.
            if (now != RunState::busy) return Outcome::failed;
            return std::nullopt;
        },
        output);
}

QCoro::Task<int> save(const Machine& machine, VMLibrary& library, std::shared_ptr<CommandOutput> output) {
    const Uuid id = machine.id;
    const RunState previous = library.state(id);
    if (previous == RunState::saved) co_return exitSuccess;
    if (previous != RunState::running && previous != RunState::paused)
        co_return failure(*output, refusedInState(machine.name, rawValue(previous), "save", "Running or Paused"));
    clearError(library);
    // The state must turn busy within this call, because it is read right afterwards and anything
    // else is taken for a refusal.
    library.saveSession(machine);
    // Assigned USB devices refuse at once, with the state unchanged.
    if (library.state(id) != RunState::busy) co_return failure(*output, takeError(library));
    co_return co_await outcome(
        library,
        [&library, id, previous, output = output.get()]() -> std::optional<Outcome> {
            // At rest the machine may be saved or merely stopped, and state() tells which. Before
            // that, a return to previous counts as failure, as when a paused machine shows paused
            // again.
            if (!library.states().contains(id))
                return library.state(id) == RunState::saved ? Outcome::succeeded : Outcome::failed;
            if (library.state(id) == previous) return Outcome::failed;
            if (const auto found = library.progress().find(id); found != library.progress().end())
                output->progress(found->second);
            return std::nullopt;
        },
        output, machine.name + " stopped before its memory was saved.");
}

}  // namespace

QCoro::Task<int> executeLifecycle(Invocation invocation, CommandContext& context,
                                  std::shared_ptr<CommandOutput> output) {
    VMLibrary& library = context.library;
    const Machine* found = resolve(library, invocation.machine, *output);
    if (!found) co_return exitFailure;
    // The coroutines below take the machine by reference and use it across suspensions. The copy
    // in this frame lasts until they finish, whatever happens to the object found points to.
    const Machine machine = *found;
    switch (invocation.command) {
        case Command::run:
            co_return co_await run(invocation, machine, context, output);
        case Command::stop:
            co_return co_await stop(invocation, machine, library, output);
        case Command::save:
            co_return co_await save(machine, library, output);
        // Whatever is not run, stop or save lands here, and pauseOrResume() takes anything but
        // pause for resume. A new lifecycle command therefore needs its own case.
        default:
            co_return co_await pauseOrResume(invocation, machine, library, output);
    }
}

}  // namespace kestrel::cli
