// run, stop, pause, resume and save. Each awaits the controller's operation,
// which completes when its outcome is known: run once the guest runs (or the
// start failed), pause and resume once the guest is there, a graceful stop
// once "Shutting down" is reached, a forced stop and save once the machine
// rests.
#include "library/cli/command_output.h"
#include "library/cli/commands_support.h"
#include "library/vm_library.h"

namespace kestrel::cli {

namespace {

constexpr const char* instanceEnding =
    "This Kestrel VM instance is ending its machines. Run the machine again once it has ended.";

QCoro::Task<int> run(const Invocation& invocation, const Machine& machine, CommandContext& context,
                     std::shared_ptr<CommandOutput> output) {
    if (context.runs && context.runs->ending) co_return failure(*output, instanceEnding);
    std::exception_ptr failed;
    RunOutcome outcome;
    try {
        // A macOS installation reports its progress.
        ProgressRelay progress(context.library, machine.id, *output);
        outcome = co_await context.library.run(machine, RunOptions{invocation.headless, context.hasDisplay});
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_return failure(*output, failed);
    if (context.runs) {
        // A machine that already ran keeps what its own run asked for.
        if (outcome.started)
            context.runs->onSignal[machine.id] = invocation.onSignal;
        else
            context.runs->onSignal.try_emplace(machine.id, invocation.onSignal);
    }
    // A run that counts as done may still carry a warning, for example a
    // saved memory file that could not be removed after resuming.
    if (outcome.warning) output->err(*outcome.warning + "\n");
    co_return exitSuccess;
}

// The operation of a lifecycle command other than run.
OperationTask<> operationOf(const Invocation& invocation, const Machine& machine, VMLibrary& library) {
    switch (invocation.command) {
        case Command::stop:
            return library.stop(machine, invocation.force);
        case Command::pause:
            return library.pause(machine);
        case Command::resume:
            return library.resume(machine);
        default:
            return library.saveSession(machine);
    }
}

QCoro::Task<int> change(Invocation invocation, Machine machine, VMLibrary& library,
                        std::shared_ptr<CommandOutput> output) {
    std::exception_ptr failed;
    try {
        ProgressRelay progress(library, machine.id, *output);
        co_await operationOf(invocation, machine, library);
    } catch (...) {
        failed = std::current_exception();
    }
    co_return failed ? failure(*output, failed) : exitSuccess;
}

}  // namespace

QCoro::Task<int> executeLifecycle(Invocation invocation, CommandContext& context,
                                  std::shared_ptr<CommandOutput> output) {
    const Machine* found = resolve(context.library, invocation.machine, *output);
    if (!found) co_return exitFailure;
    const Machine machine = *found;
    if (invocation.command == Command::run) co_return co_await run(invocation, machine, context, output);
    co_return co_await change(std::move(invocation), machine, context.library, output);
}

}  // namespace kestrel::cli
