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
    unsigned joins;
    std::string_view word;  // as the command line names the operation
    std::string_view needs;
};

constexpr unsigned atRestStates = states({stopped, saved});
constexpr std::string_view atRestText = "Stopped or Saved session";

constexpr std::array<Row, 13> table{{
    // A run asked for while the machine starts answers once that start has.
    {MachineOperation::run, atRestStates, states({running}), states({starting}), "run", atRestText},
    // An express installation stops as a guest does; a macOS one runs to its
    // end (the controller refuses it).
    {MachineOperation::stop, states({running, paused, stopping, installing}), atRestStates, 0, "stop",
     "Running, Paused, Installing or Shutting down"},
    {MachineOperation::restart, states({running}), 0, 0, "restart", "Running"},
    {MachineOperation::pause, states({running}), states({paused}), 0, "pause", "Running"},
    {MachineOperation::resume, states({paused}), states({running}), 0, "resume", "Paused"},
    {MachineOperation::saveSession, states({running, paused}), states({saved}), 0, "save", "Running or Paused"},
    {MachineOperation::clearSession, atRestStates, 0, 0, "clear-session", atRestText},
    {MachineOperation::snapshot, atRestStates, 0, 0, "snapshot", atRestText},
    {MachineOperation::restore, atRestStates, 0, 0, "restore", atRestText},
    {MachineOperation::deleteSnapshot, atRestStates, 0, 0, "delete-snapshot", atRestText},
    {MachineOperation::deleteMachine, atRestStates, 0, 0, "delete", atRestText},
    {MachineOperation::update, states({stopped}), 0, 0, "update", "Stopped"},
    {MachineOperation::clone, atRestStates, 0, 0, "clone", atRestText},
}};

// The states each state may change to. A guest may end in every state that
// has one, so each of those may come to rest.
struct Change {
    RunState from;
    unsigned to;
};

constexpr unsigned guestEnds = atRestStates;

constexpr std::array<Change, 8> changes{{
    // A run or a takeover starts; at-rest work (snapshots, deletion) is busy;
    // a guest found ended rests again.
    {stopped, states({starting, busy}) | atRestStates},
    {saved, states({starting, busy}) | atRestStates},
    // Paused: a takeover that finds the guest paused, or a failed start whose
    // guest could not be stopped.
    {starting, states({running, installing, paused}) | guestEnds},
    // Busy: an express installation being stopped; Starting: its first
    // reboot, which starts the machine again from its disk.
    {installing, states({paused, busy, starting}) | guestEnds},
    {running, states({paused, busy}) | guestEnds},
    {paused, states({running, busy}) | guestEnds},
    // Busy ends where its work leads, or where it began when the work failed.
    {busy, states({running, paused, installing, stopping}) | guestEnds},
    // A graceful stop under way may be forced.
    {stopping, states({busy}) | guestEnds},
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
    if (entry.joins & bit) return Verdict::joins;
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
        case Verdict::joins:
        case Verdict::refused:
            break;
    }
    throw StateRefusal(refusal(operation, name, state));
}

bool allowsTransition(RunState from, RunState to) {
    for (const Change& change : changes)
        if (change.from == from) return (change.to & (1u << static_cast<unsigned>(to))) != 0;
    return false;
}

void checkTransition(RunState from, RunState to) {
    if (!allowsTransition(from, to))
        throw IllegalTransition("The run state cannot change from " + std::string(rawValue(from)) + " to " +
                                std::string(rawValue(to)) + ".");
}

}  // namespace kestrel
