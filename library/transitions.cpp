#include "library/transitions.h"

#include <array>
#include <initializer_list>

namespace kestrel {

namespace {

using enum RunState;

constexpr unsigned states(std::initializer_list<RunState> list) {
    unsigned mask = 0;
    for (const RunState state : list) mask |= 1u << static_cast<unsigned>(state);
    return mask;
}

struct Row {
    MachineOperation operation;
    unsigned proceeds;
    unsigned alreadyDone;
    std::string_view word;  // as the command line names the operation
    std::string_view needs;
};

constexpr unsigned atRestStates = states({stopped, saved});
constexpr std::string_view atRestText = "Stopped or Saved session";

constexpr std::array<Row, 12> table{{
    {MachineOperation::run, atRestStates, states({running}), "run", atRestText},
    {MachineOperation::stop, states({running, paused, stopping, installing}), atRestStates, "stop",
     "Running, Paused, Installing or Shutting down"},
    {MachineOperation::pause, states({running}), states({paused}), "pause", "Running"},
    {MachineOperation::resume, states({paused}), states({running}), "resume", "Paused"},
    {MachineOperation::saveSession, states({running, paused}), states({saved}), "save", "Running or Paused"},
    {MachineOperation::clearSession, atRestStates, 0, "clear-session", atRestText},
    {MachineOperation::snapshot, atRestStates, 0, "snapshot", atRestText},
    {MachineOperation::restore, atRestStates, 0, "restore", atRestText},
    {MachineOperation::deleteSnapshot, atRestStates, 0, "delete-snapshot", atRestText},
    {MachineOperation::deleteMachine, atRestStates, 0, "delete", atRestText},
    {MachineOperation::update, states({stopped}), 0, "update", "Stopped"},
    {MachineOperation::clone, atRestStates, 0, "clone", atRestText},
}};

const Row& row(MachineOperation operation) {
    for (const Row& entry : table)
        if (entry.operation == operation) return entry;
    return table.front();
}

}  // namespace

Verdict decide(MachineOperation operation, RunState state) {
    const Row& entry = row(operation);
    const unsigned bit = 1u << static_cast<unsigned>(state);
    if (entry.proceeds & bit) return Verdict::proceed;
    if (entry.alreadyDone & bit) return Verdict::already;
    return Verdict::refused;
}

std::string refusal(MachineOperation operation, std::string_view name, RunState state) {
    // Settings change only on a machine without any state to lose.
    if (operation == MachineOperation::update)
        return "Stop the machine and clear any saved session before changing its settings.";
    const Row& entry = row(operation);
    return std::string(name) + " is " + std::string(rawValue(state)) + "; " + std::string(entry.word) +
           " needs a machine that is " + std::string(entry.needs) + ".";
}

bool admit(MachineOperation operation, std::string_view name, RunState state) {
    switch (decide(operation, state)) {
        case Verdict::proceed:
            return true;
        case Verdict::already:
            return false;
        case Verdict::refused:
            break;
    }
    throw StateRefusal(refusal(operation, name, state));
}

}  // namespace kestrel
