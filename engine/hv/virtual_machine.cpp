/*
 * Holds what the backends share: the one place where the state changes and is announced, the
 * reports they send as signals, and the errors for operations that are refused or unsupported.
 */
#include "engine/hv/virtual_machine.h"

#include <string>

namespace kestrel::hv {

std::string_view name(State state) {
    switch (state) {
        case State::stopped:
            return "stopped";
        case State::running:
            return "running";
        case State::paused:
            return "paused";
        case State::error:
            return "error";
        case State::starting:
            return "starting";
        case State::pausing:
            return "pausing";
        case State::resuming:
            return "resuming";
        case State::stopping:
            return "stopping";
        case State::saving:
            return "saving";
        case State::restoring:
            return "restoring";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn about a state left out.
    return "unknown";
}

// Setting the current state again emits nothing, so receivers hear only of real changes.
void VirtualMachine::setState(State state) {
    if (state_ == state) return;
    state_ = state;
    emit stateChanged();
}

void VirtualMachine::reportGuestStop() { emit stopped(std::nullopt); }

void VirtualMachine::reportStopWithError(const VMError& error) { emit stopped(error); }

void VirtualMachine::reportSaveProgress(double fraction) { emit saveProgress(fraction); }

QCoro::Task<> VirtualMachine::attach(GuestRecord) {
    // The co_return below makes this a coroutine, so the error reaches the caller through the
    // awaited task.
    throw VMError("This engine cannot take over a running guest.", VMError::Kind::unsupported);
    co_return;
}

// pause() on a stopped machine gives "The virtual machine cannot pause while it is stopped."
void VirtualMachine::refuse(std::string_view operation) const {
    throw VMError(
        "The virtual machine cannot " + std::string(operation) + " while it is " + std::string(name(state_)) + ".",
        VMError::Kind::rejected);
}

}  // namespace kestrel::hv
