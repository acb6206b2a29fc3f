// NativeSession on the scripted backend: saving and restoring memory, the
// recovery after a failed save, installation with progress, and how stop
// notifications reach the owner.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <filesystem>

#include "engine/native_engine.h"
#include "tests/engine/native_test_fixture.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using hv::State;
using hv::testing::AfterStart;
using hv::testing::Operation;
using testing::await;
using testing::errorOf;
using testing::roomyHost;

class NativeSessionTest : public testing::NativeFixture {
public:
    Machine machine = linuxMachine();
    fs::path saved = directory.path() / "Session.state";

    // The journal is cleared after the session is built, so tests see just the operations they
    // cause themselves. The bundle is made once and shared by later sessions of the same test.
    std::unique_ptr<NativeSession> makeSession() {
        if (!fs::exists(store.bundle(machine.id))) makeBundle(machine);
        auto session =
            std::make_unique<NativeSession>(NativeEngine::configuration(machine, store, backend));
        backend->journal.clear();
        return session;
    }
    std::unique_ptr<NativeSession> runningSession() {
        auto session = makeSession();
        await(session->start());
        // Drops the entry for the start, which lets the tests compare the complete journal with
        // the calls that follow.
        backend->journal.clear();
        return session;
    }
};

TEST_F(NativeSessionTest, SavingARunningGuestPausesItAndLeavesItPaused) {
    auto session = runningSession();
    await(session->saveSession(saved));
    // The order is the point: the guest is paused before its memory is written, and no resume
    // follows a successful save, as the file would no longer match a guest that runs on.
    EXPECT_EQ(backend->journal, (std::vector<std::string>{"pause", "save " + saved.string()}));
    EXPECT_EQ(session->vm().state(), State::paused);
    EXPECT_TRUE(fs::exists(saved));
}

TEST_F(NativeSessionTest, SavingAPausedGuestNeitherPausesNorResumesIt) {
    auto session = runningSession();
    await(session->pause());
    // Removes the test's own pause, so a second one issued by saveSession() would be visible.
    backend->journal.clear();
    await(session->saveSession(saved));
    EXPECT_EQ(backend->journal, (std::vector<std::string>{"save " + saved.string()}));
    EXPECT_EQ(session->vm().state(), State::paused);
}

TEST_F(NativeSessionTest, ConfigurationWithoutSaveSupportFailsBeforeTheGuestIsTouched) {
    backend->saveRestoreUnsupported = "This configuration cannot be saved.";
    auto session = runningSession();
    EXPECT_EQ(errorOf([&] { await(session->saveSession(saved)); }), "This configuration cannot be saved.");
    // An empty journal shows that the refusal comes before the pause; a later check would
    // interrupt a running guest for a save that cannot succeed.
    EXPECT_TRUE(backend->journal.empty());
    EXPECT_EQ(session->vm().state(), State::running);
}

TEST_F(NativeSessionTest, FailedSaveResumesAGuestThatWasRunning) {
    for (const bool resumeFails : {false, true}) {
        SCOPED_TRACE(resumeFails ? "resume fails too" : "resume works");
        // Assigning the whole map also drops a resume failure from another round.
        backend->failures = {{Operation::save, "No space left on device."}};
        if (resumeFails) backend->failures[Operation::resume] = "The guest is gone.";
        auto session = runningSession();
        // The error of the save is reported in both rounds. If the resume fails as well, its own
        // error must not replace the cause the user needs to see.
        EXPECT_EQ(errorOf([&] { await(session->saveSession(saved)); }), "No space left on device.");
        EXPECT_EQ(backend->journal, (std::vector<std::string>{"pause", "save " + saved.string(), "resume"}));
        // When the resume fails the guest really is still paused, and the session has to say so
        // instead of claiming it runs.
        EXPECT_EQ(session->vm().state(), resumeFails ? State::paused : State::running);
    }
}

TEST_F(NativeSessionTest, FailedSaveOfAPausedGuestKeepsItPaused) {
    backend->failures = {{Operation::save, "No space left on device."}};
    auto session = runningSession();
    await(session->pause());
    backend->journal.clear();
    EXPECT_EQ(errorOf([&] { await(session->saveSession(saved)); }), "No space left on device.");
    EXPECT_EQ(backend->journal, (std::vector<std::string>{"save " + saved.string()}));
    EXPECT_EQ(session->vm().state(), State::paused);
}

TEST_F(NativeSessionTest, RestoreLoadsTheFileAndResumes) {
    makeFile("Session.state", "test machine state");
    auto session = makeSession();
    await(session->restoreSession(saved));
    // Loading the state does not set the guest running by itself, so a resume has to follow the
    // restore.
    EXPECT_EQ(backend->journal, (std::vector<std::string>{"restore " + saved.string(), "resume"}));
    EXPECT_EQ(session->vm().state(), State::running);
}

TEST_F(NativeSessionTest, RestoreFromAMissingFileThrowsAndLeavesTheGuestStopped) {
    auto session = makeSession();
    const std::string error = errorOf([&] { await(session->restoreSession(saved)); });
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_EQ(session->vm().state(), State::stopped);
    // The missing file is noticed before the backend is asked to restore, which is why the journal
    // stays empty and the guest stopped.
    EXPECT_TRUE(backend->journal.empty());
}

TEST_F(NativeSessionTest, InstallReportsProgressOnTheMainThreadAndClearsItsState) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing installation" : "successful installation");
        backend->failures.clear();
        if (fails) backend->failures[Operation::install] = "The installation failed.";
        auto session = makeSession();
        std::vector<double> fractions;
        bool offMainThread = false;
        QObject::connect(session.get(), &Session::progress, [&](double fraction) {
            // The |= keeps a single call from a wrong thread on record, whatever thread the later
            // calls use.
            offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
            fractions.push_back(fraction);
        });
        bool installingMeanwhile = false;
        // A zero timer fires once the event loop turns, that is while await() is waiting for the
        // installation. It samples installing() in the middle of the operation, where the code
        // after await() cannot look.
        QTimer::singleShot(0, session.get(), [&] { installingMeanwhile = session->installing(); });

        const std::string error = errorOf([&] { await(session->install(makeFile("Restore.ipsw"))); });
        EXPECT_EQ(error, fails ? "The installation failed." : "");
        EXPECT_TRUE(installingMeanwhile);
        EXPECT_FALSE(session->installing());
        // Progress events may still be queued when install() has finished. The failing round
        // expects the same full list, so a failure must not swallow progress that was already
        // reported.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fractions.size() == backend->installProgress.size(); }, 5000));
        EXPECT_EQ(fractions, backend->installProgress);
        EXPECT_FALSE(offMainThread);
    }
}

TEST_F(NativeSessionTest, StopNotificationsArriveLaterWithOrWithoutAnError) {
    struct Case {
        AfterStart afterStart;
        std::optional<std::string> expected;
    };
    for (const auto& example :
         {Case{AfterStart::guestStops, std::nullopt}, Case{AfterStart::stopsWithError, "The firmware failed."}}) {
        backend->afterStart = example.afterStart;
        auto session = makeSession();
        int calls = 0;
        std::optional<VMError> received;
        QObject::connect(session.get(), &Session::stopped, [&](std::optional<VMError> error) {
            ++calls;
            received = std::move(error);
        });
        await(session->start());
        // Valid because this fixture configures its sessions with the scripted backend; the cast
        // itself is not checked.
        auto& vm = static_cast<hv::testing::TestVirtualMachine&>(session->vm());
        ASSERT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 5000));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(received.has_value(), example.expected.has_value());
        if (received && example.expected) {
            EXPECT_EQ(received->message(), *example.expected);
        }

        // Delivered in an event of its own: nothing is called inside the
        // backend's report.
        calls = 0;
        vm.simulateGuestStop();
        // Still 0 straight after the report, since the signal waits for the event loop. An owner
        // may therefore drop the session in its handler without destroying the machine in the
        // middle of its own call.
        EXPECT_EQ(calls, 0);
        QTest::qWait(10);
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(NativeSessionTest, StopNotificationWithoutReceiverIsIgnored) {
    auto session = runningSession();
    auto& vm = static_cast<hv::testing::TestVirtualMachine&>(session->vm());
    vm.simulateStopWithError("QEMU ended.");
    QTest::qWait(10);  // nobody listens: must not crash

    // Disconnected after the report but before delivery: nothing is called.
    int calls = 0;
    const auto connection = QObject::connect(session.get(), &Session::stopped, [&] { ++calls; });
    // The report is made while the slot is connected and the connection is cut before the loop
    // turns, so the receiver has to be looked up at delivery, not when the report is made.
    vm.simulateGuestStop();
    QObject::disconnect(connection);
    QTest::qWait(10);
    EXPECT_EQ(calls, 0);
}

TEST_F(NativeSessionTest, ForceStopAndNotificationsAfterTheSessionIsGone) {
    auto session = runningSession();
    int calls = 0;
    QObject::connect(session.get(), &Session::stopped, [&] { ++calls; });
    // Both signals share one counter, so the single check at the end covers stop and progress
    // reports alike, including a call caused by forceStop().
    QObject::connect(session.get(), &Session::progress, [&] { ++calls; });
    await(session->forceStop());
    EXPECT_EQ(session->vm().state(), State::stopped);
    EXPECT_EQ(backend->journal, (std::vector<std::string>{"stop"}));
    EXPECT_FALSE(session->canStop());

    // Reports made just before the owner drops the session are not delivered.
    auto& vm = static_cast<hv::testing::TestVirtualMachine&>(session->vm());
    // vm refers into the session and dangles after the reset, so both reports have to be made
    // before it.
    vm.simulateSaveProgress(0.5);
    vm.simulateGuestStop();
    session.reset();
    QTest::qWait(10);
    EXPECT_EQ(calls, 0);
}

TEST_F(NativeSessionTest, SaveProgressReachesTheOwnerInEventsOfItsOwn) {
    auto session = runningSession();
    std::vector<double> fractions;
    QObject::connect(session.get(), &Session::progress, [&](double fraction) { fractions.push_back(fraction); });
    await(session->saveSession(saved));
    QTest::qWait(10);
    // Compares the complete list, so a lost, repeated or reordered value fails.
    EXPECT_EQ(fractions, backend->saveProgress);

    fractions.clear();
    static_cast<hv::testing::TestVirtualMachine&>(session->vm()).simulateSaveProgress(0.75);
    // Nothing has arrived before the loop turns, as with the stop reports. 0.75 is exact in
    // binary, so the comparison below needs no tolerance.
    EXPECT_TRUE(fractions.empty());
    QTest::qWait(10);
    EXPECT_EQ(fractions, std::vector<double>{0.75});
}

TEST_F(NativeSessionTest, OperationsThatTheStateDoesNotAllowAreRefused) {
    auto session = makeSession();
    EXPECT_EQ(errorOf([&] { await(session->pause()); }), "The virtual machine cannot pause while it is stopped.");
    // Refused operations have a kind of their own, which lets callers tell a wrong moment from a
    // real failure of the backend.
    EXPECT_EQ(testing::kindOf([&] { await(session->pause()); }), VMError::Kind::rejected);
    EXPECT_EQ(errorOf([&] { await(session->shutdown()); }),
              "The virtual machine cannot request a stop while it is stopped.");
    await(session->start());
    EXPECT_EQ(errorOf([&] { await(session->start()); }), "The virtual machine cannot start while it is running.");
    // Here the state allows the request and the backend refuses it, so its own text has to reach
    // the caller unchanged.
    backend->failures[Operation::requestStop] = "The guest ignores the power button.";
    EXPECT_EQ(errorOf([&] { await(session->shutdown()); }), "The guest ignores the power button.");
}

}  // namespace
}  // namespace kestrel
