// The end of an instance's session: every running or paused machine saved,
// what cannot be saved shut down within the bound or left as it is, never
// stopped by force.
#include "library/session_end.h"

#include <csignal>

#include "tests/library/library_fixture.h"

namespace kestrel::testing {
namespace {

using hv::testing::Operation;
using namespace std::chrono_literals;

// Drives SessionEnd against a VMLibrary whose scripted backend decides whether a save fails and
// whether the guest obeys a stop request. Each test brings machines to a state, lets saveAll or
// signalled work on them, then compares the report or the mayEnd emissions with the states the
// library shows. The library and backend are shared by the machines of one test, so scripted
// failures and journal entries carry over until they are cleared. Failures are set only once a
// machine is running, just before the SessionEnd that should meet them.
class SessionEndTest : public LibraryFixture {
public:
    // The task from run is not awaited; reaches polls the state while the event loop turns, for up
    // to ten seconds. A machine that never gets there is an EXPECT failure, since a fatal
    // assertion cannot be used in a function that returns a value.
    Machine running(const std::string& name) {
        const Machine machine = addLinux(name);
        library->run(machine);
        EXPECT_TRUE(reaches(machine, RunState::running)) << error();
        return machine;
    }
    // Counts over the backend's whole journal, not per machine, so a test that loops has to clear
    // the journal between its cases.
    int forcedStops() const { return int(std::count(backend->journal.begin(), backend->journal.end(), "stop")); }
};

TEST_F(SessionEndTest, SavesRunningAndPausedMachinesAndLeavesTheRestAlone) {
    const Machine first = running("First");
    const Machine second = running("Second");
    // Awaited so that the second machine is already paused when saveAll looks at it.
    await(library->pause(second));
    const Machine resting = addLinux("Resting");

    SessionEnd end(*library, {});
    const SessionEndReport report = await(end.saveAll());
    EXPECT_EQ(report.saved.size(), 2u);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_TRUE(report.leftRunning.empty());
    for (const Machine& machine : {first, second}) {
        EXPECT_EQ(library->state(machine.id), RunState::saved);
        EXPECT_TRUE(exists(machine, BundleFiles::sessionState));
        // leaseFree takes the lease itself for a moment, so this holds only if the session has let
        // go of it.
        EXPECT_TRUE(leaseFree(machine));
    }
    EXPECT_EQ(library->state(resting.id), RunState::stopped);
    EXPECT_EQ(library->activeCount(), 0);
}

TEST_F(SessionEndTest, WhatCannotBeSavedIsShutDownOrLeftRunningButNeverForced) {
    struct Case {
        const char* name;
        bool obeys;
        bool shutDownUnsaved;
        // Also decides the expected report: stopped means one entry in shutDown and none in
        // leftRunning, while stopping or running means the reverse.
        RunState after;
    };
    const Case cases[] = {
        {"the guest shuts down", true, true, RunState::stopped},
        {"the guest ignores the power button", false, true, RunState::stopping},
        {"only saving was asked for", true, false, RunState::running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case ends with its save failure still set, and a later one journals a stop
        // during its cleanup; neither may reach the next case.
        backend->failures.clear();
        backend->journal.clear();
        backend->guestObeysStopRequest = c.obeys;
        const Machine machine = running(c.name);
        backend->failures[Operation::save] = "The memory could not be written.";

        // Short, because the guest that ignores the request uses up the whole bound before saveAll
        // gives its report.
        SessionEnd end(*library, {200ms, {}});
        const SessionEndReport report = await(end.saveAll(c.shutDownUnsaved));
        EXPECT_EQ(report.failures, std::vector<std::string>{"The memory could not be written."});
        EXPECT_TRUE(report.saved.empty());
        EXPECT_EQ(library->state(machine.id), c.after);
        EXPECT_EQ(report.shutDown.size(), c.after == RunState::stopped ? 1u : 0u);
        EXPECT_EQ(report.leftRunning.size(), c.after == RunState::stopped ? 0u : 1u);
        EXPECT_EQ(forcedStops(), 0) << "nothing is stopped by force";
        EXPECT_FALSE(exists(machine, BundleFiles::sessionState));
        // Cleanup for a machine that is still up. It comes after the forcedStops check, so this
        // stop cannot count against saveAll.
        if (c.after != RunState::stopped) {
            backend->failures.clear();
            await(library->stop(machine, true));
        }
        ASSERT_TRUE(rests(machine));
    }
}

// A signal while "save all and quit" is at work: what that run left running
// is still shut down, as the signal asks.
TEST_F(SessionEndTest, ACallThatShutsDownUnsavedMachinesIsNotAnsweredByOneThatDoesNot) {
    backend->guestObeysStopRequest = true;
    const Machine machine = running("Unsaved");
    backend->failures[Operation::save] = "The memory could not be written.";
    SessionEnd end(*library, {1s, {}});
    // Held without being awaited, so that the second call is made before this one's result has
    // been collected.
    auto onlySaving = end.saveAll(false);
    const SessionEndReport report = await(end.saveAll(true));
    EXPECT_EQ(report.shutDown, std::vector<UUID>{machine.id});
    EXPECT_TRUE(report.leftRunning.empty());
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    EXPECT_EQ(forcedStops(), 0);
    // Its report is not checked, but an error thrown by the first call would still surface here
    // and fail the test.
    await(std::move(onlySaving));
}

TEST_F(SessionEndTest, AMachineWhoseRunAskedForShutdownIsShutDown) {
    backend->guestObeysStopRequest = true;
    const Machine saved = running("Saved");
    const Machine shutDown = running("Shut down");
    // No save failure is set here, so only this predicate can send the second machine to shutdown
    // instead of saving.
    SessionEnd end(*library, {1s, [&](const UUID& id) { return id == shutDown.id; }});
    const SessionEndReport report = await(end.saveAll());
    EXPECT_EQ(report.saved, std::vector<UUID>{saved.id});
    EXPECT_EQ(report.shutDown, std::vector<UUID>{shutDown.id});
    EXPECT_EQ(library->state(saved.id), RunState::saved);
    EXPECT_EQ(library->state(shutDown.id), RunState::stopped);
}

TEST_F(SessionEndTest, AMachineStillStartingIsSavedOnceItRuns) {
    const Machine machine = addLinux();
    library->run(machine);
    // Makes sure the machine really is still starting; if it were already running, the test would
    // prove nothing new.
    ASSERT_EQ(library->state(machine.id), RunState::starting);
    SessionEnd end(*library, {});
    const SessionEndReport report = await(end.saveAll());
    EXPECT_EQ(report.saved, std::vector<UUID>{machine.id});
    EXPECT_EQ(library->state(machine.id), RunState::saved);
}

TEST_F(SessionEndTest, TheFirstSignalSavesThenLetsTheProcessEndAndASecondOneEndsItAtOnce) {
    const Machine first = running("First");
    {
        SessionEnd end(*library, {});
        std::vector<bool> endings;
        QObject::connect(&end, &SessionEnd::mayEnd, [&](bool guestsLeft) { endings.push_back(guestsLeft); });
        end.signalled(SIGTERM);
        // Checked before the event loop turns again, so the save must have begun within signalled
        // itself.
        EXPECT_EQ(library->state(first.id), RunState::busy) << "saving has begun";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !endings.empty(); }));
        EXPECT_EQ(endings, std::vector<bool>{false});
        EXPECT_EQ(library->state(first.id), RunState::saved);
    }
    // Brings the saved machine back up for the second half, after the first SessionEnd has gone
    // out of scope.
    await(library->run(*library->machine(first.id)));
    ASSERT_EQ(library->state(first.id), RunState::running);
    SessionEnd end(*library, {});
    std::vector<bool> endings;
    QObject::connect(&end, &SessionEnd::mayEnd, [&](bool guestsLeft) { endings.push_back(guestsLeft); });
    end.signalled(SIGTERM);
    end.signalled(SIGINT);
    // No event loop runs between the two signals, so this one emission came from within signalled;
    // true reports that a guest is still up.
    EXPECT_EQ(endings, std::vector<bool>{true}) << "at once, while the save goes on";
    // A saveAll that the process stopped waiting for ends quietly.
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->state(first.id) != RunState::busy; }));
    // Gives a late second mayEnd time to arrive; without the wait, the count could be checked too
    // early to notice it.
    QTest::qWait(50);
    EXPECT_EQ(endings.size(), 1u);
}

}  // namespace
}  // namespace kestrel::testing
