// The controller against the scripted hv backend: run states, the guards of
// every operation, the teardown, and the failure texts and clean-ups.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "library/lease_errors.h"
#include "library/run_state.h"
#include "library_fixture.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using hv::testing::AfterStart;
using hv::testing::Operation;

TEST(RunStateTest, RawValuesAreTheDisplayTexts) {
    const std::vector<std::pair<RunState, std::string>> cases{
        {RunState::stopped, "Stopped"}, {RunState::saved, "Saved session"},   {RunState::starting, "Starting"},
        {RunState::running, "Running"}, {RunState::paused, "Paused"},         {RunState::installing, "Installing"},
        {RunState::busy, "Working"},    {RunState::stopping, "Shutting down"}};
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(rawValue(state), text);
        EXPECT_EQ(runStateFromRaw(text), state);
    }
    // The match is exact, including case: "Running" is a state and "running" is none.
    EXPECT_EQ(runStateFromRaw("running"), std::nullopt);
}

using LibraryTest = LibraryFixture;

// The state at rest is read from the disk when asked: creating or removing the file changes the
// answer with no reload in between. A saved machine does not count as active.
TEST_F(LibraryTest, AtRestStateFollowsTheSavedMemoryFile) {
    const auto machine = addLinux();
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    std::ofstream(file(machine, BundleFiles::sessionState)) << "memory";
    EXPECT_EQ(library->state(machine.id), RunState::saved);
    EXPECT_TRUE(library->hasSession(machine));
    EXPECT_EQ(library->activeCount(), 0);
    fs::remove(file(machine, BundleFiles::sessionState));
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
}

TEST_F(LibraryTest, UpdateIsRefusedWithASavedSessionAndReleasesTheLeaseOnFailure) {
    auto machine = addLinux();
    std::ofstream(file(machine, BundleFiles::sessionState)) << "memory";
    // With the lease taken here, an update that asked for it first would fail with the text for a
    // held lease instead of the one expected below.
    MachineLease held(root, machine.id);  // update must not even ask for it
    machine.name = "Renamed";
    try {
        await(library->update(machine));
        FAIL();
    } catch (const VMError& error) {
        EXPECT_STREQ(error.what(), "Stop the machine and clear any saved session before changing its settings.");
    }
    held.release();
    fs::remove(file(machine, BundleFiles::sessionState));

    // This failure comes from checking the new settings rather than from the run state. The lease
    // must be free afterwards, or the valid update that follows could not go through.
    machine.cpuCount = 64;  // more than the host has
    EXPECT_THROW(await(library->update(machine)), VMError);
    EXPECT_TRUE(leaseFree(machine));
    machine.cpuCount = 2;
    await(library->update(machine));
    // The new name was set on the local copy before the refused attempts, so finding it here shows
    // that the last update stored the whole record.
    EXPECT_EQ(library->machine(machine.id)->name, "Renamed");
}

TEST_F(LibraryTest, AFailingListingKeepsTheMachinesShownBefore) {
    addLinux();
    const auto revision = library->revision();
    const auto broken = UUID::random();
    // A bundle whose manifest is a lone brace cannot be parsed. One such bundle fails the whole
    // listing, so the old list stays and the revision does not move.
    fs::create_directories(library->store().bundle(broken));
    std::ofstream(library->store().file(broken, BundleFiles::manifest)) << "{";
    library->reload();
    EXPECT_EQ(library->machines().size(), 1u);
    EXPECT_EQ(library->revision(), revision);
    // rfind with position 0 is a test for a prefix. The detail after this sentence is left open.
    EXPECT_EQ(error().rfind("Could not read your machine library. Existing data has been preserved. ", 0), 0u);
}

TEST_F(LibraryTest, LinuxMachineRunsPausesSavesAndResumesFromItsSavedMemory) {
    const auto machine = addLinux();
    // The returned result is not awaited here: the state turns to starting before run() returns,
    // and the later states are reached while reaches() waits.
    library->run(machine);
    EXPECT_EQ(library->state(machine.id), RunState::starting);
    ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    EXPECT_TRUE(presenter.isOpen(machine.id));
    EXPECT_FALSE(leaseFree(machine));
    EXPECT_EQ(library->activeCount(), 1);
    EXPECT_TRUE(library->machine(machine.id)->lastOpened.has_value());

    library->run(machine);  // a second run only brings the console forward
    EXPECT_EQ(presenter.journal.back(), "front");

    // One call serves both directions, chosen by the current state. The machine is busy as soon as
    // the call returns, which keeps other operations out until the backend answers.
    library->pauseOrResume(machine);
    EXPECT_EQ(library->state(machine.id), RunState::busy);
    ASSERT_TRUE(reaches(machine, RunState::paused));
    library->pauseOrResume(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));

    // A leftover from an interrupted save must neither block the new save nor survive it.
    std::ofstream(file(machine, BundleFiles::sessionPending)) << "stale";
    library->saveSession(machine);
    ASSERT_TRUE(rests(machine)) << error();
    EXPECT_EQ(library->state(machine.id), RunState::saved) << error();
    EXPECT_FALSE(exists(machine, BundleFiles::sessionPending));
    EXPECT_FALSE(presenter.isOpen(machine.id));
    EXPECT_TRUE(leaseFree(machine));
    // At rest there is no session object any more, so code that holds a machine's id must expect
    // null here.
    EXPECT_EQ(library->session(machine.id), nullptr);

    const auto revision = library->revision();
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    // The journal keeps entries from the whole test, so it is searched for a restore rather than
    // compared at its end.
    EXPECT_TRUE(std::any_of(backend->journal.begin(), backend->journal.end(),
                            [](const std::string& entry) { return entry.rfind("restore ", 0) == 0; }));
    // Saved memory is good for one resume. Once the guest runs on, its disk moves ahead of that
    // memory.
    EXPECT_FALSE(exists(machine, BundleFiles::sessionState));
    EXPECT_GT(library->revision(), revision);

    // Passing true forces the stop, so the machine comes to rest without the guest's help. Passing
    // false only asks the guest, as the next test shows.
    library->stop(machine, true);
    ASSERT_TRUE(rests(machine));
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    EXPECT_TRUE(leaseFree(machine));
    EXPECT_EQ(error(), "");
}

// A paused guest cannot act on a shutdown request, so the stop resumes it before asking. If the
// resume fails, the machine goes back to paused and the error is shown.
TEST_F(LibraryTest, GracefulStopOfAPausedMachineResumesItFirst) {
    const auto machine = addLinux();
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    library->pauseOrResume(machine);
    ASSERT_TRUE(reaches(machine, RunState::paused));

    backend->failures[Operation::resume] = "The guest cannot resume.";
    library->stop(machine, false);
    ASSERT_TRUE(reaches(machine, RunState::paused));
    EXPECT_EQ(error(), "The guest cannot resume.");

    backend->failures.clear();
    library->stop(machine, false);
    ASSERT_TRUE(reaches(machine, RunState::stopping));
    EXPECT_EQ(backend->journal.back(), "requestStop");
    // After the request the machine stays in stopping until the guest ends by itself, which the
    // test has to play here.
    vm().simulateGuestStop();
    ASSERT_TRUE(rests(machine));
    EXPECT_TRUE(leaseFree(machine));
    EXPECT_EQ(error(), "The guest cannot resume.");  // a stop without error leaves the alert alone
}

// A failed pause or save puts the machine back in the state it had before the operation, while a
// guest that stops with an error brings it to rest and frees the lease.
TEST_F(LibraryTest, FailuresOfRunningMachinesRestoreThePreviousState) {
    const auto machine = addLinux();
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));

    backend->failures[Operation::pause] = "The guest cannot pause.";
    library->pauseOrResume(machine);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !error().empty(); }));
    EXPECT_EQ(library->state(machine.id), RunState::running);
    EXPECT_EQ(error(), "The guest cannot pause.");

    backend->failures.clear();
    backend->failures[Operation::save] = "The memory could not be written.";
    library->saveSession(machine);
    // The pause failure is still in error(), so a wait for any error would end at once. The wait
    // is for this text in particular.
    ASSERT_TRUE(QTest::qWaitFor([&] { return error() == "The memory could not be written."; })) << error();
    ASSERT_TRUE(reaches(machine, RunState::running));
    EXPECT_FALSE(exists(machine, BundleFiles::sessionPending));
    EXPECT_FALSE(exists(machine, BundleFiles::sessionState));

    vm().simulateStopWithError("The firmware failed.");
    ASSERT_TRUE(rests(machine));
    EXPECT_EQ(error(), "The firmware failed.");
    EXPECT_TRUE(leaseFree(machine));
}

// A memory save that cannot fit is refused before anything is written, and
// one that fills the disk midway says the same in plain words; either way no
// pending file stays and the guest keeps running.
TEST_F(LibraryTest, AMemorySaveWithoutRoomSaysHowMuchItNeedsAndLeavesNothing) {
    const fs::path small = directory.path() / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root (CAP_SYS_ADMIN)";
    // The guard unmounts on every way out of the test, including a failed ASSERT, which returns
    // early. MNT_DETACH lets the unmount succeed even while the library still has files open
    // there.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    // Checks the start and the end of the message but not the amount of free space between them,
    // which depends on the disk.
    const auto expectSaveRefused = [&](const Machine& machine, const std::string& start) {
        try {
            await(library->saveSession(machine));
            ADD_FAILURE() << "saved";
        } catch (const VMError& failure) {
            const std::string message = failure.what();
            EXPECT_TRUE(message.starts_with(start)) << message;
            EXPECT_TRUE(message.ends_with(" are free.")) << message;
        }
        EXPECT_EQ(library->state(machine.id), RunState::running);
        EXPECT_FALSE(exists(machine, BundleFiles::sessionPending));
        EXPECT_FALSE(exists(machine, BundleFiles::sessionState));
    };

    // 2 GB of guest memory for 8 MB: refused before QEMU writes anything.
    root = small / "Virtual Machines";
    // The library is opened anew so that it works in the root just set, on the small disk.
    open();
    const auto tight = addLinux("Tight");
    await(library->run(tight));
    ASSERT_EQ(library->state(tight.id), RunState::running);
    expectSaveRefused(tight, "There is not enough free space for this memory save: it needs 2.0 GB and ");
    // No save entry in the journal shows that the refusal came from the library's own check,
    // before the backend was asked.
    EXPECT_EQ(std::count_if(backend->journal.begin(), backend->journal.end(),
                            [](const std::string& entry) { return entry.starts_with("save "); }),
              0);
    await(library->stop(tight, true));
    // The first library is closed before the root changes, so that it no longer works on the small
    // disk.
    library.reset();

    // QEMU's own words for a disk that filled up while it wrote.
    root = directory.path() / "Virtual Machines";
    open();
    const auto roomy = addLinux("Roomy");
    await(library->run(roomy));
    // Here the early check passes and the backend fails instead. Its raw text must be turned into
    // the same sentence as the early refusal, with the amounts filled in.
    backend->failures[Operation::save] = "Unable to write to file: No space left on device";
    expectSaveRefused(roomy, "There is not enough free space for this memory save: it needs 2.0 GB and ");
    backend->failures.erase(Operation::save);
    await(library->stop(roomy, true));
}

TEST_F(LibraryTest, SavingWithUSBDevicesOnlyExplains) {
    auto machine = addLinux();
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    // The device is added to the local copy only and never stored, so the refusal rests on the
    // machine passed to saveSession().
    machine.usbDevices.push_back({0x05ac, 0x12a8, "Dongle"});
    library->saveSession(machine);
    // The refusal is complete when the call returns: the state never leaves running, and the test
    // reads it without waiting.
    EXPECT_EQ(library->state(machine.id), RunState::running);
    EXPECT_EQ(error(),
              "Shut down Linux and unassign physical USB devices before saving a memory session. Disk data is "
              "persistent either way.")
        << "the sentence names the guest that holds the devices";
    library->stop(machine, true);
    ASSERT_TRUE(rests(machine));
}

TEST_F(LibraryTest, RunRefusalsLeaveTheMachineAtRestWithTheirSentence) {
    // A case can interfere at two points: prepare changes the record or the backend before the
    // machine is added, and plant changes the files once the bundle exists.
    struct Case {
        std::string name;
        std::function<void(Machine&)> prepare;
        std::string error;
        std::function<void(const fs::path& bundle)> plant = {};  // after the bundle is made
        RunState atRest = RunState::stopped;
    };
    // The bundle's path contains an id that is made only inside the loop, so the expected text
    // carries %BUNDLE% as a mark to be replaced there.
    const auto bundleFile = [](const std::string& file, const std::string& kind) {
        return "The file " + file + " in %BUNDLE% is " + kind +
               ", not a file of the bundle's own, so Kestrel VM does not use it. Put the file itself in its place, "
               "or move the bundle out of the library.";
    };
    const fs::path elsewhere = directory.path() / "other-disk.img";
    std::ofstream(elsewhere) << "other data";
    const std::vector<Case> cases{
        {"installer", [](Machine& m) { m.installerPath = "/nonexistent/installer.iso"; },
         "The installation image has moved from /nonexistent/installer.iso. Choose it again in machine settings."},
        // Checked by the start's configuration, which a takeover skips.
        {"shared folder", [](Machine& m) { m.sharedFolder = "/nonexistent/shared"; },
         "Your shared folder has moved. Choose it again in machine settings."},
        {"start", [this](Machine&) { backend->failures[Operation::start] = "The firmware is missing."; },
         "The firmware is missing."},
        // QEMU would follow a link to other data, and a pipe would hold it.
        {"linked disk", [](Machine&) {}, bundleFile("Disk.img", "a symbolic link"),
         [&](const fs::path& bundle) {
             // The disk file already exists at this point, and create_symlink would fail on an
             // existing name.
             fs::remove(bundle / "Disk.img");
             fs::create_symlink(elsewhere, bundle / "Disk.img");
         }},
        {"saved memory a pipe", [](Machine&) {}, bundleFile("Session.state", "a named pipe"),
         [](const fs::path& bundle) { ASSERT_EQ(::mkfifo((bundle / "Session.state").c_str(), 0600), 0); },
         RunState::saved},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto machine = Machine::make(UUID::random(), test.name, GuestOS::linux, GuestArchitecture::arm64, 2, 2, 16);
        test.prepare(machine);
        add(machine);
        const fs::path bundle = library->store().bundle(machine.id);
        if (test.plant) test.plant(bundle);
        std::string expected = test.error;
        if (const auto at = expected.find("%BUNDLE%"); at != std::string::npos)
            expected.replace(at, 8, bundle.string());
        // Clears the error of the case before, so that an old text cannot pass for the new one.
        library->setError(std::nullopt);
        library->run(machine);
        ASSERT_TRUE(rests(machine));
        EXPECT_EQ(error(), expected);
        // The state at rest follows from the files, so the case with a pipe in place of the saved
        // memory still rests as saved although its run was refused.
        EXPECT_EQ(library->state(machine.id), test.atRest);
        EXPECT_TRUE(leaseFree(machine));
        EXPECT_EQ(library->session(machine.id), nullptr);
        // The backend is shared by all the cases, and a start failure left set would spoil the
        // ones that follow.
        backend->failures.clear();
    }
}

TEST_F(LibraryTest, MemoryOfOtherActiveMachinesCounts) {
    // The host's memory is set before the library is opened again. With 4 GB kept for the host, 12
    // GB remain for machines, so the first one's 6 GB fit.
    host.physicalMemory = 16 * GiB;
    open();
    auto first = add(Machine::make(UUID::random(), "One", GuestOS::linux, GuestArchitecture::arm64, 2, 6, 16));
    auto second = add(Machine::make(UUID::random(), "Two", GuestOS::linux, GuestArchitecture::arm64, 2, 8, 16));
    library->run(first);
    ASSERT_TRUE(reaches(first, RunState::running));
    library->run(second);  // 6 + 8 > 16 - 4
    ASSERT_TRUE(rests(second));
    EXPECT_EQ(error(), "Stop another VM or lower its memory allocation to leave your computer room to run.");
    // The refused machine has nothing to stop. Only the first one holds memory and a lease.
    library->stop(first, true);
    ASSERT_TRUE(rests(first));
}

TEST_F(LibraryTest, AStartErrorWhoseCleanUpStopFailsKeepsTheMachinePaused) {
    const auto machine = addLinux();
    fs::create_directories(directory.path() / "state");
    std::ofstream(file(machine, BundleFiles::sessionState)) << "memory";
    // The restore lands the guest paused, then resuming it fails, and so does
    // the forced stop of the clean-up.
    backend->failures[Operation::resume] = "The guest cannot resume.";
    // Both failures are needed: with the resume failing alone, the clean-up could stop the guest
    // and the machine would come to rest.
    backend->failures[Operation::stop] = "The guest cannot be stopped.";
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::paused));
    EXPECT_EQ(error(),
              "The VM could not be stopped after a startup error. Its disk remains locked. The guest cannot be "
              "stopped.");
    // The guest still exists and has its disk open, so the lease must stay held. Freeing it would
    // let another process use the same disk.
    EXPECT_FALSE(leaseFree(machine));
    backend->failures.clear();
    // The session was kept after the failed start, which is what makes this second forced stop
    // possible.
    library->stop(machine, true);
    ASSERT_TRUE(rests(machine));
    EXPECT_TRUE(leaseFree(machine));
}

TEST_F(LibraryTest, MacOSInstallationReportsProgressAndEndsAtRest) {
    const auto image = directory.path() / "Restore.ipsw";
    std::ofstream(image) << "ipsw";
    auto machine =
        Machine::make(UUID::random(), "Sonoma", GuestOS::macOS, GuestArchitecture::arm64, 2, 4, 64, image.string());
    add(machine);
    // Collects the progress as it changes. The machine has no entry outside an installation, and a
    // change signal that brings the same fraction again is skipped.
    std::vector<double> fractions;
    QObject::connect(library.get(), &VMLibrary::machineChanged, [&] {
        if (const auto found = library->progress().find(machine.id); found != library->progress().end())
            if (fractions.empty() || fractions.back() != found->second) fractions.push_back(found->second);
    });
    // Installing is a passing state that a poll could miss, so it is noted from the signal and
    // stays noted.
    bool sawInstalling = false;
    QObject::connect(library.get(), &VMLibrary::machineChanged,
                     [&] { sawInstalling |= library->state(machine.id) == RunState::installing; });
    library->run(machine);
    // Both conditions are needed: a machine at rest has no entry in states(), so the second alone
    // would not show that an installation took place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sawInstalling && !library->states().contains(machine.id); }, 10000))
        << error();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(fractions.back(), 1.0);
    const auto stored = library->machine(machine.id);
    EXPECT_TRUE(stored->installed);
    // The finished installation is written to the stored record: the machine counts as installed
    // and its image path is dropped, so the next run does not need the image.
    EXPECT_FALSE(stored->installerPath.has_value());
    EXPECT_FALSE(presenter.isOpen(machine.id));
    EXPECT_TRUE(leaseFree(machine));
}

TEST_F(LibraryTest, ALeaseHeldByAnotherProcessIsNamedAndChangesNothing) {
    const auto machine = addLinux();
    // A second lease object in this process plays the part of the other process.
    MachineLease elsewhere(root, machine.id);
    library->run(machine);
    ASSERT_TRUE(rests(machine));
    EXPECT_EQ(error(), heldElsewhere);
    // An unset lastOpened shows that the lease is asked for before the record is touched.
    EXPECT_FALSE(library->machine(machine.id)->lastOpened.has_value());

    library->setError(std::nullopt);
    library->deleteMachine(machine);
    // The deletion is refused within the call, so the error is checked without waiting, and the
    // bundle must still be there.
    EXPECT_EQ(error(), heldElsewhere);
    EXPECT_FALSE(library->states().contains(machine.id));
    EXPECT_TRUE(fs::exists(library->store().bundle(machine.id)));

    library->setError(std::nullopt);
    library->snapshot(machine);
    ASSERT_TRUE(rests(machine));
    EXPECT_EQ(error(), heldElsewhere);
    EXPECT_TRUE(library->store().snapshots(machine.id).empty());
}

TEST_F(LibraryTest, ClearSessionRemovesTheMemoryFilesOfAMachineAtRest) {
    const auto machine = addLinux();
    std::ofstream(file(machine, BundleFiles::sessionState)) << "memory";
    std::ofstream(file(machine, BundleFiles::sessionPending)) << "partial";
    const auto revision = library->revision();
    library->clearSession(machine);
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    EXPECT_FALSE(exists(machine, BundleFiles::sessionPending));
    // Two files are removed, but the revision goes up by exactly one, so observers see a single
    // change.
    EXPECT_EQ(library->revision(), revision + 1);
    EXPECT_TRUE(leaseFree(machine));
}

// The guest's memory was written, but the guest could not be stopped: it goes
// on and changes its disk, so the memory saved before must not stay to be
// resumed over that disk later.
TEST_F(LibraryTest, ASaveWhoseGuestCannotBeStoppedKeepsNoSavedMemory) {
    const auto machine = addLinux();
    await(library->run(machine));
    // Only the stop fails here. The memory is written first, so the save gets as far as ending the
    // guest before it goes wrong.
    backend->failures[Operation::stop] = "The guest could not be stopped.";
    EXPECT_THROW(await(library->saveSession(machine)), VMError);
    // The machine returns to running, and neither the finished nor the pending memory file may
    // remain, since either would be older than the disk.
    EXPECT_EQ(library->state(machine.id), RunState::running);
    EXPECT_FALSE(exists(machine, BundleFiles::sessionState));
    EXPECT_FALSE(exists(machine, BundleFiles::sessionPending));
    // With the failure still set, the forced stop below would fail too and leave the machine
    // active at the end of the test.
    backend->failures.clear();
    await(library->stop(machine, true));
}

}  // namespace
}  // namespace kestrel::testing
