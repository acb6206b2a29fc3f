// Windows machines through the controller: against the fake QEMU and swtpm
// (the states around QEMU's own end), and end to end on the real QEMU and
// swtpm (firmware only, software emulation, under a private Xvfb).
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/hv/qemu_backend.h"
#include "library_fixture.h"
#include "tests/engine/real_qemu.h"
#include "tests/engine/xvfb.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives Windows machines from start to rest and checks the state, the error text and the files
// and lease they leave. The first fixture saves the paths of the fake programs in the settings
// before the library is set up, and script() hands the fake its behaviour through an environment
// variable, so a script must be in place before run(). RealQEMUTest keeps the helpers but builds
// its own library on a real backend. The tests wait with reaches() and rests() between steps,
// because a run goes on after the call that started it has returned.
class WindowsMachinesTest : public LibraryFixture {
public:
    void SetUp() override {
        const fs::path firmware = directory.path() / "firmware";
        fs::create_directories(firmware);
        // Code and variable files for both processor families, so a machine of either finds its
        // firmware. One word is all they hold: nothing could boot from them.
        for (const char* name :
             {"edk2-aarch64-code.fd", "edk2-x86_64-code.fd", "edk2-arm-vars.fd", "edk2-i386-vars.fd"})
            std::ofstream(firmware / name) << "firmware";
        QEMUTools tools;
        // One fake serves both architectures, so a test may choose either without more setup.
        tools.armBinary = tools.intelBinary = KESTREL_FAKE_QEMU;
        tools.swtpm = KESTREL_FAKE_SWTPM;
        tools.firmwareDirectory = firmware.string();
        // Saved before the base SetUp, so that what it sets up from these settings finds the fake
        // tools.
        tools.save(settings);
        LibraryFixture::SetUp();
    }
    // The environment belongs to the whole process: without this, one test's script would still
    // steer the fake in the next.
    void TearDown() override { qunsetenv("KESTREL_FAKE_QEMU_SCRIPT"); }

    // Null becomes an empty object, so the file holds an object in that case too. The stream is a
    // temporary that closes at the end of its statement, so the file is complete before the
    // variable names it.
    void script(const json& script) {
        const fs::path file = directory.path() / "qemu-script.json";
        std::ofstream(file) << (script.is_null() ? json::object() : script).dump();
        qputenv("KESTREL_FAKE_QEMU_SCRIPT", QByteArray::fromStdString(file.string()));
    }
    // An unopened file gives an empty string, so this can be streamed into a failure message even
    // when no log was written.
    std::string log(const Machine& machine) const {
        std::ifstream file(library->store().file(machine.id, BundleFiles::windowsLog));
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    Machine addWindows(GuestArchitecture architecture = GuestArchitecture::x86_64) {
        auto machine = Machine::make(UUID::random(), "Windows", GuestOS::windows, architecture, 2, 4, 64);
        machine.network = VMNetwork::offline;
        return add(machine);
    }
};

TEST_F(WindowsMachinesTest, AForcedStopStaysWorkingUntilQEMUHasEnded) {
    // QEMU takes a moment to go after "quit".
    script({{"replies", {{"quit", {{{"return", json::object()}}}}}}, {"quitDelayMs", 500}});
    const auto machine = addWindows();
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    EXPECT_FALSE(presenter.isOpen(machine.id));  // QEMU shows its own window
    library->stop(machine, true);
    // Read straight after stop() returns: "quit" is answered, but the process lingers 500 ms, and
    // until it ends the machine must count as busy, not stopped.
    EXPECT_EQ(library->state(machine.id), RunState::busy);
    ASSERT_TRUE(rests(machine)) << error();
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(leaseFree(machine));
}

// The machine page says QEMU's window is open only when the run has one.
TEST_F(WindowsMachinesTest, OnlyAWindowedRunIsShownInQEMUsWindow) {
    const auto machine = addWindows();
    // One machine serves both rounds, so it must be at rest before the second run. The headless
    // round comes second and would also catch an answer left over from the windowed one.
    for (const bool headless : {false, true}) {
        SCOPED_TRACE(headless ? "headless" : "windowed");
        library->run(machine, RunOptions{headless, true});
        ASSERT_TRUE(reaches(machine, RunState::running)) << error();
        EXPECT_EQ(library->showsQEMUWindow(machine.id), !headless);
        library->stop(machine, true);
        ASSERT_TRUE(rests(machine)) << error();
        EXPECT_FALSE(library->showsQEMUWindow(machine.id));
    }
}

TEST_F(WindowsMachinesTest, SavedMemoryLeavesTheMachineSavedOnceQEMUHasEnded) {
    // The braces nest to a list of one reply under query-migrate, whose "return" has the status
    // "completed", so the save finds the memory already written.
    script({{"replies", {{"query-migrate", {{{"return", {{"status", "completed"}}}}}}}}});
    const auto machine = addWindows();
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running)) << error() << log(machine);
    bool sawWorking = false;
    // The busy state may be too short for a wait to catch, so each change signal is sampled
    // instead. The connection is made before saveSession() so that no change is missed.
    QObject::connect(library.get(), &VMLibrary::machineChanged,
                     [&] { sawWorking |= library->state(machine.id) == RunState::busy; });
    library->saveSession(machine);
    ASSERT_TRUE(rests(machine)) << error();
    EXPECT_TRUE(sawWorking);
    EXPECT_EQ(error(), "");
    EXPECT_EQ(library->state(machine.id), RunState::saved);
    EXPECT_FALSE(exists(machine, BundleFiles::sessionPending));
    EXPECT_TRUE(leaseFree(machine));
}

TEST_F(WindowsMachinesTest, QEMUEndingWithAnErrorBringsTheMachineToRestWithIt) {
    // The 1500 ms leave time to see the machine running before the process ends by itself. Code 3
    // is the number the message must repeat.
    script({{"exitCode", 3}, {"exitAfterMs", 1500}});
    const auto machine = addWindows();
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    // Nothing here calls stop(): the end of the process alone has to bring the machine to rest and
    // free its lease.
    ASSERT_TRUE(rests(machine));
    EXPECT_EQ(error(), "Windows stopped with code 3. Open its machine folder and check Windows.log.");
    EXPECT_TRUE(leaseFree(machine));
}

// ---------------------------------------------------------------------------
// End to end on the real QEMU and swtpm.

class RealQEMUTest : public WindowsMachinesTest {
public:
    // Does not call the base SetUp, which would set up the fake tools. A skip here also keeps the
    // test body from running, so the tests never see a half-built fixture.
    void SetUp() override {
        const QEMUTools tools = testing::softwareEmulatedTools(settings);
        for (const auto& program : {tools.armBinary, tools.intelBinary, tools.swtpm})
            if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        host = testing::roomyCurrentHost();
        // The lambda holds its own copy of the tools, since the backend may ask for them long
        // after this local is gone.
        realBackend = std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host);
        library = std::make_unique<VMLibrary>(root, settings, realBackend, host, &presenter);
    }

    // Writes to the store directly, behind the library's back, so reload() must follow before the
    // machine can be run.
    Machine create(GuestOS os, GuestArchitecture architecture, std::int64_t memory) {
        auto machine =
            Machine::make(UUID::random(), "Real", os, architecture, 2, memory, os == GuestOS::windows ? 64 : 8);
        machine.network = VMNetwork::offline;
        library->store().create(machine, host);
        library->reload();
        return machine;
    }
    std::shared_ptr<hv::Backend> realBackend;
};

TEST_F(RealQEMUTest, LinuxMachineLivesThroughEveryOperation) {
    const auto machine = create(GuestOS::linux, GuestArchitecture::arm64, 2);
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running, 60000)) << error();
    library->pauseOrResume(machine);
    ASSERT_TRUE(reaches(machine, RunState::paused, 30000)) << error();
    // The same call as before: it resumes now because the machine is paused, so the wait above
    // must come first.
    library->pauseOrResume(machine);
    ASSERT_TRUE(reaches(machine, RunState::running, 30000)) << error();

    library->saveSession(machine);
    ASSERT_TRUE(rests(machine, 120000)) << error();
    // An assertion, not an expectation: without a saved session the next run would be a plain
    // start and prove nothing about resuming.
    ASSERT_EQ(library->state(machine.id), RunState::saved) << error();
    EXPECT_FALSE(presenter.isOpen(machine.id));
    EXPECT_TRUE(leaseFree(machine));

    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running, 120000)) << error();
    // Resuming uses the session up. A file left behind could bring old memory back over a disk
    // that has changed since.
    EXPECT_FALSE(exists(machine, BundleFiles::sessionState));
    EXPECT_FALSE(exists(machine, BundleFiles::sessionPending));

    library->stop(machine, true);
    ASSERT_TRUE(rests(machine, 30000)) << error();
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(leaseFree(machine));
}

TEST_F(RealQEMUTest, WindowsMachinesStartSaveResumeAndShutDown) {
    // Held in a local for the whole test, since the windowed runs of both rounds need the display.
    const auto xvfb = Xvfb::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb could not start; QEMU's window needs an X server";
    // Keeps GTK's accessibility bridge off in the QEMU processes, which inherit this environment.
    qputenv("NO_AT_BRIDGE", "1");
    for (const auto architecture : {GuestArchitecture::x86_64, GuestArchitecture::x86}) {
        SCOPED_TRACE(std::string(rawValue(architecture)));
        const auto machine = create(GuestOS::windows, architecture, 4);
        library->run(machine);
        ASSERT_TRUE(reaches(machine, RunState::running, 60000)) << error() << log(machine);

        library->saveSession(machine);
        ASSERT_TRUE(rests(machine, 120000)) << error() << log(machine);
        ASSERT_EQ(library->state(machine.id), RunState::saved) << error() << log(machine);

        library->run(machine);
        ASSERT_TRUE(reaches(machine, RunState::running, 120000)) << error() << log(machine);
        EXPECT_FALSE(exists(machine, BundleFiles::sessionState));

        // The firmware has no operating system to shut down, so the guest
        // ignores the power button: the request leaves it shutting down and
        // a forced stop ends it.
        library->stop(machine, false);
        ASSERT_TRUE(reaches(machine, RunState::stopping, 30000)) << error();
        library->stop(machine, true);
        ASSERT_TRUE(rests(machine, 30000)) << error() << log(machine);
        EXPECT_EQ(error(), "");
        EXPECT_TRUE(leaseFree(machine));
    }
}

}  // namespace
}  // namespace kestrel::testing
