// The native engine's self-test on the scripted backend: its report lines on
// each path, the stops it makes, and that it leaves nothing behind. The real
// run against QEMU is the application test of --verify-native.
#include "engine/verification.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/engine/native_test_fixture.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using hv::State;
using hv::testing::AfterStart;
using hv::testing::Operation;
using testing::await;
using testing::roomyHost;

class VerificationTest : public testing::NativeFixture {
public:
    fs::path root = directory.path() / "Virtual Machines";

    // Runs the self-test and splits its report into lines, after checking that the report has no
    // blank line and no newline at its end.
    std::vector<std::string> check(HostFacts host = roomyHost()) {
        const std::string report = await(Verification::check(root, backend, host));
        EXPECT_EQ(report.find("\n\n"), std::string::npos);
        EXPECT_NE(report.back(), '\n');
        std::vector<std::string> lines;
        std::istringstream stream(report);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }
    // Looks for the self-test's working folder, which must be gone whether it passed or failed.
    // The root itself has to exist, because the iterator throws on a missing folder.
    bool temporaryRootLeft() const {
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path().filename().string().starts_with("Verification-")) return true;
        return false;
    }
    // Empty entries in the backend's list are passed over; a machine counts as stopped once it can
    // no longer be stopped.
    bool everyMachineStopped() const {
        for (const auto& vm : backend->machines)
            if (vm && vm->canStop()) return false;
        return true;
    }
};

// The full path: one machine is started, paused, resumed, paused again for the save and stopped,
// then a second one is restored from the file, resumed and stopped.
TEST_F(VerificationTest, EveryStepPassesWhenTheFirmwareKeepsRunning) {
    EXPECT_EQ(check(),
              (std::vector<std::string>{
                  "PASS: Linux EFI configuration validates", "PASS: Native VM start accepted (firmware only, no OS)",
                  "PASS: Pause", "PASS: Resume", "PASS: Saved RAM to disk", "PASS: Restored RAM into a new VM instance",
                  "PASS: Stop", "PASS: Verification cleanup"}));
    std::vector<std::string> operations;
    // A journal entry is the operation, followed in some cases by a space and a path. Only the
    // first word is kept; an entry without a space is kept whole.
    for (const auto& entry : backend->journal) operations.push_back(entry.substr(0, entry.find(' ')));
    EXPECT_EQ(operations, (std::vector<std::string>{"createVariableStore", "start", "pause", "resume", "pause", "save",
                                                    "stop", "restore", "resume", "stop"}));
    ASSERT_EQ(backend->machines.size(), 2u);
    EXPECT_NE(backend->journal[5].find("/Session.state"), std::string::npos);
    // Cuts "save " (5 characters) and "restore " (8) off the entries, which leaves the two paths
    // to compare.
    EXPECT_EQ(backend->journal[5].substr(5), backend->journal[7].substr(8));  // restored what was saved
    EXPECT_FALSE(temporaryRootLeft());
}

// On an Intel computer the self-test runs its own architecture first, then
// ARM64; each run names its architecture. A failure ends the report.
TEST_F(VerificationTest, IntelComputerVerifiesItsOwnArchitectureThenARM64) {
    // Only the architecture is changed, and that alone makes the self-test run twice and name the
    // architecture in the first line of each run.
    HostFacts intel = roomyHost();
    intel.architecture = GuestArchitecture::x86_64;
    const std::vector<std::string> run{"PASS: Native VM start accepted (firmware only, no OS)",
                                       "PASS: Pause",
                                       "PASS: Resume",
                                       "PASS: Saved RAM to disk",
                                       "PASS: Restored RAM into a new VM instance",
                                       "PASS: Stop",
                                       "PASS: Verification cleanup"};
    std::vector<std::string> expected{"PASS: Linux EFI configuration validates (Intel 64-bit)"};
    expected.insert(expected.end(), run.begin(), run.end());
    expected.push_back("PASS: Linux EFI configuration validates (ARM64)");
    expected.insert(expected.end(), run.begin(), run.end());
    EXPECT_EQ(check(intel), expected);
    using A = GuestArchitecture;
    // Each run makes two machines, the started one and the restored one, so each architecture
    // appears twice.
    EXPECT_EQ(backend->architectures, (std::vector<A>{A::x86_64, A::x86_64, A::arm64, A::arm64}));
    EXPECT_FALSE(temporaryRootLeft());

    // A new backend starts with an empty journal and no machines from the passing run above.
    backend = std::make_shared<hv::testing::TestBackend>();
    backend->failures[Operation::start] = "QEMU could not start the virtual machine.";
    const auto failed = check(intel);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front(), "PASS: Linux EFI configuration validates (Intel 64-bit)");
    EXPECT_EQ(failed.back(), "FAILED: QEMU could not start the virtual machine.");
    // Starting would fail for ARM64 as well, so a self-test that went on after the first failure
    // would report a second FAILED line.
    EXPECT_EQ(std::count_if(failed.begin(), failed.end(), [](const auto& line) { return line.starts_with("FAILED"); }),
              1);
    EXPECT_FALSE(temporaryRootLeft());
}

// When the firmware ends by itself there is nothing left to pause or save. One LIMIT line then
// stands in place of the steps from pause to stop, and the cleanup is still reported as passed.
TEST_F(VerificationTest, FirmwareThatEndsAtOnceGivesALimitAndCleanup) {
    struct Case {
        AfterStart afterStart;
        std::string limit;
    };
    for (const auto& example :
         {Case{AfterStart::guestStops,
               "LIMIT: Firmware exited without bootable media. An installed guest is needed to verify pause and "
               "saved-memory restore."},
          Case{AfterStart::stopsWithError, "LIMIT: Firmware stopped: The firmware failed."}}) {
        // Both cases use the same backend; only what happens after the start differs.
        backend->afterStart = example.afterStart;
        EXPECT_EQ(check(), (std::vector<std::string>{"PASS: Linux EFI configuration validates",
                                                     "PASS: Native VM start accepted (firmware only, no OS)",
                                                     example.limit, "PASS: Verification cleanup"}));
        EXPECT_FALSE(temporaryRootLeft());
    }
}

// A machine that cannot save or restore still passes its other steps: the reason becomes a LIMIT
// line, and stop and cleanup follow as usual.
TEST_F(VerificationTest, SaveAndRestoreFailuresAreLimitsNotFailures) {
    struct Case {
        const char* name;
        std::function<void(hv::testing::TestBackend&)> arrange;
        std::vector<std::string> tail;
    };
    const std::vector<Case> cases{
        {"no save support",
         [](auto& backend) { backend.saveRestoreUnsupported = "Saving is not supported."; },
         {"PASS: Resume", "LIMIT: Native save/restore: Saving is not supported.", "PASS: Stop"}},
        {"save fails",
         [](auto& backend) { backend.failures[Operation::save] = "No space left on device."; },
         {"PASS: Resume", "LIMIT: Native save/restore: No space left on device.", "PASS: Stop"}},
        {"restore fails",
         [](auto& backend) { backend.failures[Operation::restore] = "Not a saved state."; },
         {"PASS: Saved RAM to disk", "LIMIT: Native save/restore: Not a saved state.", "PASS: Stop"}},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        // Each case gets its own backend, so that a failure arranged for one does not carry over
        // to the next.
        backend = std::make_shared<hv::testing::TestBackend>();
        example.arrange(*backend);
        auto lines = check();
        // The three lines of the tail and the cleanup line must be there, or the iterator
        // arithmetic below would reach before the beginning.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.back(), "PASS: Verification cleanup");
        lines.pop_back();
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), example.tail);
        EXPECT_TRUE(everyMachineStopped());
        EXPECT_FALSE(temporaryRootLeft());
    }
}

// An error outside save and restore ends the report with FAILED and without a cleanup line. The
// cleanup itself must still happen, so the machine and the folder are checked directly.
TEST_F(VerificationTest, OtherErrorsFailTheTestAfterStoppingTheMachine) {
    backend->failures[Operation::pause] = "The machine cannot be paused.";
    EXPECT_EQ(check(), (std::vector<std::string>{"PASS: Linux EFI configuration validates",
                                                 "PASS: Native VM start accepted (firmware only, no OS)",
                                                 "FAILED: The machine cannot be paused."}));
    // The stop comes after the failed pause, as the last thing asked of the backend.
    EXPECT_EQ(backend->journal.back(), "stop");
    EXPECT_TRUE(everyMachineStopped());
    EXPECT_FALSE(temporaryRootLeft());
}

// The host is checked before anything else, so no PASS line comes first.
TEST_F(VerificationTest, UnsupportedHostIsASingleFailedLineAndExitStatusOne) {
    backend->supported = false;
    EXPECT_EQ(check(), (std::vector<std::string>{"FAILED: Virtualization is unavailable on this computer."}));
    EXPECT_FALSE(temporaryRootLeft());
    EXPECT_EQ(await(Verification::run(root, backend, roomyHost())), 1);
    // Covers both calls above: neither made even a variable store.
    EXPECT_TRUE(backend->journal.empty());
}

// The firmware ends at once here, which gives a LIMIT line but no FAILED one, and only a failure
// may change the exit status.
TEST_F(VerificationTest, LimitsAloneGiveExitStatusZero) {
    backend->afterStart = AfterStart::guestStops;
    EXPECT_EQ(await(Verification::run(root, backend, roomyHost())), 0);
}

}  // namespace
}  // namespace kestrel
