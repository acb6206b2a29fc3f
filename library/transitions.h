#pragma once
// What each operation on a machine does in each run state: it proceeds,
// finds its work already done, joins the same work already under way, or is
// refused with a sentence that names the machine, its state and the states
// the operation needs. And which changes of the run state the controller may
// make at all: it changes a state only through checkTransition.
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/vm_error.h"
#include "library/run_state.h"

namespace kestrel {

enum class MachineOperation {
    run,
    stop,
    restart,
    pause,
    resume,
    saveSession,
    clearSession,
    snapshot,
    restore,
    deleteSnapshot,
    deleteMachine,
    update,
    clone,
};

// joins: the same operation is under way; the caller awaits its end and
// asks again.
enum class Verdict { proceed, already, joins, refused };

Verdict decide(MachineOperation operation, RunState state);

// The sentence for operation refused on the machine called name in state.
std::string refusal(MachineOperation operation, std::string_view name, RunState state);

// An operation refused by the table. Nothing was changed; a caller that did
// not wait for the answer needs no word of it.
class StateRefusal : public VMError {
public:
    explicit StateRefusal(const std::string& message) : VMError(message, VMError::Kind::rejected) {}
};

// Proceed: true; already done: false; refused (or, for an operation that
// cannot join, joins): throws StateRefusal.
bool admit(MachineOperation operation, std::string_view name, RunState state);

// A change of the run state that no operation makes: a fault of the
// controller, never the user's.
class IllegalTransition : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Whether a machine's run state may change from `from` to `to`. Stopped and
// Saved session are one state here (at rest): which of them a machine at
// rest shows is its bundle's business.
bool allowsTransition(RunState from, RunState to);
// Throws IllegalTransition unless allowsTransition(from, to).
void checkTransition(RunState from, RunState to);

}  // namespace kestrel
