// The one table of what each operation does in each run state, written out
// whole: every operation against every state.
#include "library/transitions.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

namespace kestrel::testing {
namespace {

using enum RunState;
using Op = MachineOperation;

// One letter per state, in declaration order: stopped, saved, starting,
// running, paused, installing, busy, stopping. p proceeds, a is already
// done, j joins the same operation under way, r is refused.
const std::map<Op, std::string> expected{
    {Op::run, "ppjarrrr"},  // a running machine brings its console forward
    {Op::stop, "aarppprp"},     {Op::restart, "rrrprrrr"},        {Op::pause, "rrrparrr"},
    {Op::resume, "rrraprrr"},   {Op::saveSession, "rarpprrr"},    {Op::clearSession, "pprrrrrr"},
    {Op::snapshot, "pprrrrrr"}, {Op::restore, "pprrrrrr"},        {Op::deleteMachine, "pprrrrrr"},
    {Op::update, "prrrrrrr"},   {Op::deleteSnapshot, "pprrrrrr"}, {Op::clone, "pprrrrrr"},
};

constexpr std::array states{stopped, saved, starting, running, paused, installing, busy, stopping};

char letter(Verdict verdict) {
    switch (verdict) {
        case Verdict::proceed:
            return 'p';
        case Verdict::already:
            return 'a';
        case Verdict::joins:
            return 'j';
        case Verdict::refused:
            return 'r';
    }
    return '?';
}

TEST(TransitionsTest, EveryOperationInEveryState) {
    for (const auto& [operation, row] : expected) {
        std::string decided;
        for (const RunState state : states) decided += letter(decide(operation, state));
        EXPECT_EQ(decided, row) << "operation " << static_cast<int>(operation);
    }
}

TEST(TransitionsTest, ARefusalNamesTheMachineItsStateAndWhatTheOperationNeeds) {
    const std::map<Op, std::string> needs{
        {Op::run, "run needs a machine that is Stopped or Saved session."},
        {Op::stop, "stop needs a machine that is Running, Paused, Installing or Shutting down."},
        {Op::restart, "restart needs a machine that is Running."},
        {Op::pause, "pause needs a machine that is Running."},
        {Op::resume, "resume needs a machine that is Paused."},
        {Op::saveSession, "save needs a machine that is Running or Paused."},
        {Op::clearSession, "clear-session needs a machine that is Stopped or Saved session."},
        {Op::snapshot, "snapshot needs a machine that is Stopped or Saved session."},
        {Op::restore, "restore needs a machine that is Stopped or Saved session."},
        {Op::deleteMachine, "delete needs a machine that is Stopped or Saved session."},
        {Op::deleteSnapshot, "delete-snapshot needs a machine that is Stopped or Saved session."},
        {Op::clone, "clone needs a machine that is Stopped or Saved session."},
    };
    for (const auto& [operation, need] : needs)
        EXPECT_EQ(refusal(operation, "Alpha", busy), "Alpha is Working; " + need);
    EXPECT_EQ(refusal(Op::update, "Alpha", saved),
              "Stop the machine and clear any saved session before changing its settings.");

    EXPECT_TRUE(admit(Op::pause, "Alpha", running));
    EXPECT_FALSE(admit(Op::pause, "Alpha", paused));
    try {
        admit(Op::snapshot, "Alpha", running);
        FAIL() << "a running machine has no snapshot taken";
    } catch (const StateRefusal& refused) {
        EXPECT_STREQ(refused.what(), "Alpha is Running; snapshot needs a machine that is Stopped or Saved session.");
        EXPECT_EQ(refused.kind(), VMError::Kind::rejected);
    }
}

// Changes of the run state that no operation makes: each is a fault of the
// controller, and the check stops it with the two states named.
TEST(TransitionsTest, AChangeNoOperationMakesIsStopped) {
    struct Attempt {
        RunState from;
        RunState to;
        const char* why;
    };
    const Attempt attempts[] = {
        {starting, starting, "a second start while one is under way"},
        {running, starting, "a start of a running machine"},
        {paused, starting, "a start of a paused machine"},
        {busy, starting, "a start while other work is under way"},
        {stopping, starting, "a start while the guest shuts down"},
        {stopped, running, "running without starting"},
        {saved, paused, "paused without starting"},
        {stopped, stopping, "shutting down a machine at rest"},
        {stopped, installing, "installing without starting"},
        {running, running, "running twice"},
        {running, installing, "installing a running machine"},
        {running, stopping, "shutting down without the stop's work"},
        {busy, busy, "work on top of work"},
        {installing, running, "an installation that runs on"},
        {stopping, running, "a shutdown that turns back"},
        {starting, busy, "work on a machine still starting"},
        {starting, stopping, "a shutdown of a machine still starting"},
    };
    for (const Attempt& attempt : attempts) {
        EXPECT_FALSE(allowsTransition(attempt.from, attempt.to)) << attempt.why;
        try {
            checkTransition(attempt.from, attempt.to);
            ADD_FAILURE() << attempt.why << " was let through";
        } catch (const IllegalTransition& illegal) {
            EXPECT_EQ(std::string(illegal.what()), "The run state cannot change from " +
                                                       std::string(rawValue(attempt.from)) + " to " +
                                                       std::string(rawValue(attempt.to)) + ".")
                << attempt.why;
        }
    }
    // Every state a guest lives in may come to rest: the guest may end.
    for (const RunState state : states) EXPECT_TRUE(allowsTransition(state, stopped)) << rawValue(state);
    EXPECT_NO_THROW(checkTransition(stopped, starting));
    EXPECT_NO_THROW(checkTransition(busy, stopping));
    // A stop of an express installation that fails returns to the installation.
    EXPECT_NO_THROW(checkTransition(installing, busy));
    EXPECT_NO_THROW(checkTransition(busy, installing));
    // An express installation's first reboot starts the machine again from
    // its disk without resting in between; a run while it installs is still
    // refused by the operations' table.
    EXPECT_NO_THROW(checkTransition(installing, starting));
    EXPECT_EQ(decide(MachineOperation::run, installing), Verdict::refused);
}

}  // namespace
}  // namespace kestrel::testing
