#pragma once
// The one table of what each operation on a machine does in each run state:
// it proceeds, finds its work already done, or is refused with a sentence
// that names the machine, its state and the states the operation needs.
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/vm_error.h"
#include "library/run_state.h"

namespace kestrel {

enum class MachineOperation {
    run,
    stop,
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

enum class Verdict { proceed, already, refused };

Verdict decide(MachineOperation operation, RunState state);

// The sentence for operation refused on the machine called name in state.
std::string refusal(MachineOperation operation, std::string_view name, RunState state);

// An operation refused by the table. Nothing was changed; a caller that did
// not wait for the answer needs no word of it.
class StateRefusal : public VMError {
public:
    explicit StateRefusal(const std::string& message) : VMError(message, VMError::Kind::rejected) {}
};

// Proceed: true; already done: false; refused: throws StateRefusal.
bool admit(MachineOperation operation, std::string_view name, RunState state);

}  // namespace kestrel
