// WindowsSession against the fake QEMU and swtpm of tests/fakes (scripted
// QMP answers, exits and failures), and against the real QEMU and swtpm
// (firmware only, no operating system) under a private Xvfb.
#include "engine/windows_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_store.h"
#include "core/qemu_tools.h"
#include "engine/qmp_commands.h"
#include "tests/engine/windows_test_support.h"
#include "tests/fakes/unix_socket.h"
#include "xvfb.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace kestrel::testing;

// Replaces the whole content of the file. The temporary stream closes at the end of the statement,
// so whatever reads the path next sees the full text. A failed open reports nothing, so the folder
// must already exist.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Mode bits only, without the file type. lstat looks at the path itself and does not follow a
// symbolic link, and the mask 07777 keeps the set-id and sticky bits, so a comparison with 0700
// also fails when one of those is set.
unsigned permissions(const fs::path& path) {
    // Zeroed first: if lstat fails, the result is 0, which matches none of the expected modes, so
    // a missing path fails the test.
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A snapshot of the session directories in /tmp, taken before and after a creation to find the new
// ones. rfind with position 0 can match only at the start of the name, so it works as a "starts
// with" test.
std::set<fs::path> runtimeDirectories() {
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator("/tmp"))
        if (entry.path().filename().string().rfind("krl-", 0) == 0) found.insert(entry.path());
    return found;
}

// Sessions of other test processes create runtime directories too; theirs
// fill with sockets or go away soon, a leaked one stays empty.
bool leftBehind(const fs::path& directory) {
    // Another process may remove the directory between the two calls. The overloads with an error
    // code then return false and do not throw, so a directory that vanishes counts as not left
    // behind.
    const auto emptyAndThere = [&] {
        std::error_code error;
        return fs::is_directory(directory, error) && fs::is_empty(directory, error);
    };
    // True only for a directory that is empty now and stays so for three seconds. One that is
    // filled or gone at the first look answers at once; only an empty one costs waiting time.
    return emptyAndThere() && !QTest::qWaitFor([&] { return !emptyAndThere(); }, 3000);
}

// A process counts as gone once nothing answers to its id (QProcess reaps its
// children while the event loop runs).
bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is the one error
    // that means "no such process"; a refusal for lack of permission means it is still there. A
    // child that has exited but is not yet reaped still answers, so the wait has to run the event
    // loop.
    return QTest::qWaitFor([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 5000);
}

// Gives 0 when the file is missing or holds no number. processGone(0) then fails after its five
// seconds, because kill with id 0 addresses the test's own process group, which exists. A lost pid
// file therefore cannot pass for an ended process.
pid_t pidFrom(const fs::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// The fakes run on any host; the real QEMU tests pin TCG.
const HostFacts softwareHost{4, 16ull << 30, GuestArchitecture::x86_64, false};

// These texts are compared whole, so a change of wording in the engine has to be repeated here.
constexpr auto tpmCouldNotStart = "TPM could not start. See Windows.log in the machine folder.";
constexpr auto qemuCouldNotStart = "QEMU could not start. Check Windows.log in the machine folder.";
constexpr auto restoreFailed =
    "Windows could not restore its saved memory. Clear the saved session to cold boot the existing disk.";
constexpr auto bridgeNotReady =
    "The equipment LAN bridge is not ready. Install vde2, start a VDE switch on the LAN bridge, and select its "
    "control socket in machine settings. Shared internet remains available without the helper.";

// ---------------------------------------------------------------------------
// Against the fakes

class WindowsSessionTest : public ::testing::Test {
protected:
    // Builds a firmware folder of tiny files, so that creation and start find what they need
    // without the real packages. The contents matter: "template" is what a test later looks for in
    // the machine's own variable store. Both architectures run the same fake QEMU.
    void SetUp() override {
        const fs::path firmware = bundles.root() / "firmware";
        fs::create_directories(firmware);
        for (const char* name : {"edk2-aarch64-code.fd", "edk2-x86_64-code.fd"}) writeFile(firmware / name, "code");
        for (const char* name : {"edk2-arm-vars.fd", "edk2-i386-vars.fd"}) writeFile(firmware / name, "template");
        tools.armBinary = tools.intelBinary = KESTREL_FAKE_QEMU;
        tools.swtpm = KESTREL_FAKE_SWTPM;
        tools.firmwareDirectory = firmware.string();
        // A child process gets a copy of the environment when it is launched, so the variable has
        // to be set before a session starts its swtpm.
        qputenv("KESTREL_FAKE_SWTPM_PIDFILE", QByteArray::fromStdString(swtpmPidFile().string()));
    }
    // The environment belongs to the whole test process. Without this, a mode such as "exit", set
    // by one test, would break the TPM of the tests after it. Removing a variable that was not set
    // does no harm.
    void TearDown() override {
        for (const char* name : {"KESTREL_FAKE_QEMU_SCRIPT", "KESTREL_FAKE_SWTPM_MODE", "KESTREL_FAKE_SWTPM_PIDFILE"})
            qunsetenv(name);
    }

    // Scripts the fake QEMU; every script logs its commands and its pid.
    void script(json script) {
        // Added to the function's own copy, so a script held in a table of cases stays as it was.
        script["commandLog"] = commandLog().string();
        script["pidFile"] = qemuPidFile().string();
        const fs::path file = bundles.root() / "qemu-script.json";
        writeFile(file, script.dump());
        // Call script() before start(): a QEMU already launched keeps the environment it was
        // given. Each call overwrites the same file, so one script is in force at a time.
        qputenv("KESTREL_FAKE_QEMU_SCRIPT", QByteArray::fromStdString(file.string()));
    }
    fs::path commandLog() const { return bundles.root() / "commands.log"; }
    fs::path qemuPidFile() const { return bundles.root() / "qemu.pid"; }
    fs::path swtpmPidFile() const { return bundles.root() / "swtpm.pid"; }

    // The commands QEMU received after the handshake, in order.
    std::vector<json> commands() const {
        // The log holds one JSON object per line. A missing log gives an empty list, so a test can
        // delete the file after the start and then see only the commands that came later.
        std::vector<json> list;
        std::ifstream file(commandLog());
        for (std::string line; std::getline(file, line);) list.push_back(json::parse(line));
        return list;
    }
    std::vector<std::string> commandNames() const {
        std::vector<std::string> names;
        for (const auto& command : commands()) names.push_back(command["execute"]);
        return names;
    }
    // The same without the status checks of the start and of the running
    // guest's watch, which may fall anywhere between other commands.
    std::vector<json> commandsBesidesStatus() const {
        std::vector<json> list;
        for (const auto& command : commands())
            if (command["execute"] != "query-status") list.push_back(command);
        return list;
    }
    std::vector<std::string> namesBesidesStatus() const {
        std::vector<std::string> names;
        for (const auto& command : commandsBesidesStatus()) names.push_back(command["execute"]);
        return names;
    }

    std::unique_ptr<WindowsSession> session(const Machine& machine) {
        // The session gets the tools as they stand at this moment, so a test that needs other
        // paths or programs changes them before it calls this.
        return std::make_unique<WindowsSession>(machine, bundles.store(), tools, softwareHost);
    }

    // Expects that nothing of a failed or ended session is left running.
    void expectNothingLeft(const WindowsSession& session) {
        // No pid file means that the fake was not launched, as for QEMU after a TPM failure, and
        // there is nothing to wait for. Tests that loop over cases and end here by way of a
        // restore or a crash delete the files first, so that an id from an earlier case is not
        // read.
        if (fs::exists(qemuPidFile())) {
            EXPECT_TRUE(processGone(pidFrom(qemuPidFile()))) << "QEMU still runs";
        }
        if (fs::exists(swtpmPidFile())) {
            EXPECT_TRUE(processGone(pidFrom(swtpmPidFile()))) << "swtpm still runs";
        }
        // The session object still exists here, so the end of the run itself must have removed the
        // directory; its destructor has not run yet.
        EXPECT_FALSE(fs::exists(session.runtime())) << session.runtime();
    }

    // The saved memory a start resumes from: the bundle's.
    std::optional<fs::path> resumeFrom(const Machine& machine, bool resume = true) {
        // No path means a cold start. The path is returned without looking for the file, so the
        // test has to write Session.state first.
        if (!resume) return std::nullopt;
        return bundles.bundle(machine) / "Session.state";
    }

    Bundles bundles;
    QEMUTools tools;
};

TEST_F(WindowsSessionTest, CreationPreparesTheBundleAndAPrivateRuntimeDirectory) {
    const auto machine = bundles.machine(GuestArchitecture::x86_64);
    const fs::path bundle = bundles.bundle(machine);
    // An old log with text in it and open to everyone: creation has to empty it and also narrow
    // its mode, since opening an existing file for writing leaves its permissions alone.
    writeFile(bundle / "Windows.log", "an earlier run\n");
    fs::permissions(bundle / "Windows.log", fs::perms::all);
    // A read-only template must still give a store that QEMU can write.
    fs::permissions(fs::path(tools.firmwareDirectory) / "edk2-i386-vars.fd", fs::perms::owner_read);

    auto first = session(machine);
    EXPECT_FALSE(first->legacy());
    EXPECT_FALSE(first->resumesSavedSession());
    const std::string runtime = first->runtime().string();
    // regex_match has to cover the whole string, so a name such as /tmp/krl-0A1B2C3D-4E5 passes,
    // while lower-case digits or anything after the last three fail.
    EXPECT_TRUE(std::regex_match(runtime, std::regex("/tmp/krl-[0-9A-F]{8}-[0-9A-F]{3}"))) << runtime;
    EXPECT_EQ(permissions(runtime), 0700u);
    EXPECT_EQ(readFile(bundle / "Windows.log"), "");
    EXPECT_EQ(permissions(bundle / "Windows.log"), 0600u);
    EXPECT_EQ(permissions(bundle / "TPM"), 0700u);
    // The 64 MiB copy of the template is made by the start, off the main
    // thread.
    EXPECT_FALSE(fs::exists(bundle / "WindowsEFI.fd"));
    script({});
    ASSERT_EQ(failureOf(first->start()), std::nullopt) << readFile(bundle / "Windows.log");
    EXPECT_EQ(readFile(bundle / "WindowsEFI.fd"), "template");
    // Only the owner's write bit is tested. A plain copy that took over the template's read-only
    // mode would fail here.
    EXPECT_TRUE(permissions(bundle / "WindowsEFI.fd") & S_IWUSR);
    EXPECT_EQ(failureOf(first->forceStop()), std::nullopt);
    first.reset();
    EXPECT_FALSE(fs::exists(runtime)) << "a released session keeps its runtime directory";

    // Later sessions keep the machine's UEFI variables but start a new log.
    writeFile(bundle / "WindowsEFI.fd", "boot entries");
    writeFile(bundle / "Windows.log", "first run\n");
    auto second = session(machine);
    EXPECT_EQ(failureOf(second->start()), std::nullopt);
    EXPECT_EQ(readFile(bundle / "WindowsEFI.fd"), "boot entries");
    // The fakes have already written to the new log, so it cannot be expected to be empty, as it
    // was right after creation; only the absence of the old text can be tested.
    EXPECT_THAT(readFile(bundle / "Windows.log"), Not(HasSubstr("first run")));
    EXPECT_NE(second->runtime(), runtime);
    EXPECT_EQ(failureOf(second->forceStop()), std::nullopt);
}

TEST_F(WindowsSessionTest, LegacyMachineRunsWithoutTPMOrFirmware) {
    // Paths that cannot work, set before the session is made: if a legacy machine looked for its
    // TPM program or firmware at creation or start, one of the steps below would fail.
    tools.swtpm = "/nonexistent/swtpm";
    tools.firmwareDirectory = "/nonexistent";
    const auto machine = bundles.machine(GuestArchitecture::x86);
    const fs::path bundle = bundles.bundle(machine);
    script({});

    auto session = this->session(machine);
    EXPECT_TRUE(session->legacy());
    // The folder is made for a legacy machine too, although no swtpm runs; only the process and
    // its socket are left out.
    EXPECT_TRUE(fs::is_directory(bundle / "TPM"));
    EXPECT_FALSE(fs::exists(bundle / "WindowsEFI.fd"));

    EXPECT_EQ(failureOf(session->start()), std::nullopt);
    EXPECT_FALSE(fs::exists(swtpmPidFile()));
    EXPECT_FALSE(fs::exists(session->runtime() / "tpm.sock"));
    const std::string log = readFile(bundle / "Windows.log");
    EXPECT_THAT(log, HasSubstr("fake-qemu: started"));  // standard output
    EXPECT_THAT(log, HasSubstr("fake-qemu: -name"));    // standard error
}

TEST_F(WindowsSessionTest, CreationFailuresStartNothingAndLeaveNoRuntimeDirectory) {
    struct Case {
        const char* name;
        // Changes one thing about a machine, the tools or the bundle, so that creation has a
        // single reason to fail. It gets a copy of the tools, and the bundle folder exists by
        // then.
        std::function<void(Machine&, QEMUTools&, const fs::path& bundle)> arrange;
        std::optional<std::string> message;  // nothing: the file system's own error
    };
    const fs::path listening = bundles.root() / "vmnet.sock";
    // A socket that really listens, kept open to the end of the test: the wrapper case needs a
    // good socket, and so does the check after the loop that the same bridge is accepted.
    const fakes::Listener server(listening.string());
    ASSERT_GE(server.fd, 0);
    const std::string client = KESTREL_FAKE_SWTPM;  // any executable file

    const std::vector<Case> cases{
        {"QEMU missing", [](Machine&, QEMUTools& tools, const fs::path&) { tools.intelBinary = "/nonexistent"; },
         "QEMU's qemu-system-x86_64 is missing or not executable at /nonexistent. Install the Debian package "
         "qemu-system-x86, or choose its executable in Settings."},
        {"VDE switch missing",
         [&](Machine& machine, QEMUTools&, const fs::path& bundle) {
             // No network client is set in this case, so the bridge goes through QEMU's own VDE
             // client and networkSocket names a switch's control folder, here one that does not
             // exist.
             machine.network = VMNetwork::bridgedSocket;
             machine.networkSocket = (bundle / "lab.ctl").string();
         },
         bridgeNotReady},
        {"bridge wrapper missing",
         [&](Machine& machine, QEMUTools& tools, const fs::path&) {
             // The socket is good here, so only the missing wrapper can be the cause. In the next
             // two cases it is the other way round: the wrapper is executable and the socket path
             // is wrong.
             machine.network = VMNetwork::bridgedSocket;
             tools.networkClient = "/nonexistent/socket_vmnet_client";
             machine.networkSocket = listening.string();
         },
         bridgeNotReady},
        {"bridge socket is a plain file",
         [&](Machine& machine, QEMUTools& tools, const fs::path& bundle) {
             machine.network = VMNetwork::bridgedSocket;
             tools.networkClient = client;
             machine.networkSocket = (bundle / "Disk.img").string();
         },
         bridgeNotReady},
        {"bridge socket missing",
         [&](Machine& machine, QEMUTools& tools, const fs::path& bundle) {
             machine.network = VMNetwork::bridgedSocket;
             tools.networkClient = client;
             machine.networkSocket = (bundle / "none.sock").string();
         },
         bridgeNotReady},
        {"log cannot be opened",
         [](Machine&, QEMUTools&, const fs::path& bundle) { fs::create_directory(bundle / "Windows.log"); },
         std::nullopt},
        {"TPM directory blocked by a file",
         [](Machine&, QEMUTools&, const fs::path& bundle) { writeFile(bundle / "TPM", ""); }, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a new machine and its own copy of the tools, so a blocked log or a wrong
        // path does not reach the next case.
        auto machine = bundles.machine(GuestArchitecture::x86_64);
        QEMUTools caseTools = tools;
        test.arrange(machine, caseTools, bundles.bundle(machine));
        const auto before = runtimeDirectories();
        try {
            // C++ does not run the destructor of an object whose constructor threw, so the
            // constructor has to clear away its runtime directory by itself. The loop below looks
            // for exactly that.
            WindowsSession session(machine, bundles.store(), caseTools, softwareHost);
            ADD_FAILURE() << "creation succeeded";
        } catch (const VMError& error) {
            // Ends the test if a case that expects the file system's own error gets a VMError,
            // before the empty optional would be read on the next line.
            ASSERT_TRUE(test.message);
            EXPECT_EQ(error.what(), *test.message);
        } catch (const std::exception& error) {
            EXPECT_FALSE(test.message) << error.what();
        }
        for (const auto& directory : runtimeDirectories()) {
            // A directory that is new since the snapshot may still belong to a test running at the
            // same time, so being new is not enough to fail; leftBehind decides.
            if (!before.contains(directory)) {
                EXPECT_FALSE(leftBehind(directory)) << directory;
            }
        }
    }

    // The same bridge with a real wrapper and socket is ready.
    auto machine = bundles.machine(GuestArchitecture::x86_64);
    machine.network = VMNetwork::bridgedSocket;
    machine.networkSocket = listening.string();
    tools.networkClient = client;
    // The temporary session is made and destroyed in this one statement and never started. Its
    // success shows that the bridge cases above failed because of the one part each had changed.
    EXPECT_NO_THROW(WindowsSession(machine, bundles.store(), tools, softwareHost));
}

TEST_F(WindowsSessionTest, StartsTPMBeforeQEMUAndReportsAnOrderlyQuit) {
    const auto machine = bundles.machine(GuestArchitecture::x86_64);
    script({});  // the fake QEMU fails when the TPM socket is not there yet
    auto session = this->session(machine);
    auto stops = std::make_shared<StopRecord>();
    recordStops(*session, stops);

    ASSERT_EQ(failureOf(session->start()), std::nullopt) << readFile(bundles.bundle(machine) / "Windows.log");
    EXPECT_TRUE(fs::exists(session->runtime() / "qmp.sock"));
    EXPECT_TRUE(fs::exists(session->runtime() / "tpm.sock"));
    const std::string log = readFile(bundles.bundle(machine) / "Windows.log");
    EXPECT_THAT(log, HasSubstr("fake-swtpm: started"));
    EXPECT_THAT(log, HasSubstr("fake-qemu: started"));

    EXPECT_TRUE(session->canStop());
    EXPECT_EQ(failureOf(session->forceStop()), std::nullopt);
    // The stop is reported by a signal that may come after forceStop has returned, so the test
    // waits for the first call. The further 100 ms give a second report time to arrive, and the
    // count must still be exactly one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stops->calls > 0; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(stops->calls, 1);
    EXPECT_EQ(stops->error, std::nullopt);
    EXPECT_FALSE(session->canStop());
    expectNothingLeft(*session);
}

TEST_F(WindowsSessionTest, ControlsSendTheirCommandsAndFailInWindowsWords) {
    script({});
    auto session = this->session(bundles.machine(GuestArchitecture::x86));
    auto stops = std::make_shared<StopRecord>();
    recordStops(*session, stops);
    EXPECT_FALSE(session->canStop());
    // Before the start there is no QEMU to ask, so the control has to fail with its own sentence.
    EXPECT_EQ(failureOf(session->pause()), "Windows is not ready for controls yet. Try again in a moment.");

    ASSERT_EQ(failureOf(session->start()), std::nullopt);
    // Drops the commands of the start, so the list compared at the end begins with the "stop" that
    // pause sends.
    fs::remove(commandLog());
    EXPECT_EQ(failureOf(session->pause()), std::nullopt);
    EXPECT_EQ(failureOf(session->resume()), std::nullopt);
    EXPECT_EQ(failureOf(session->shutdown()), std::nullopt);  // the fake powers off at once
    ASSERT_TRUE(QTest::qWaitFor([&] { return stops->calls > 0; }, 5000));
    EXPECT_EQ(stops->error, std::nullopt);
    EXPECT_EQ(namesBesidesStatus(), (std::vector<std::string>{"stop", "cont", "system_powerdown"}));
    expectNothingLeft(*session);
}

// QEMU keeps a guest it stopped for good (KVM unable to run the firmware, a
// guest that panicked) in a live process; such a run must end, not show as
// running.
TEST_F(WindowsSessionTest, GuestThatQEMUStoppedForGoodEndsTheRun) {
    const std::string internalError =
        "QEMU stopped Windows after an internal error of its accelerator. Turn off hardware acceleration in Settings, "
        "then start it again.";
    const std::string panicked =
        "Windows crashed and QEMU stopped it. Start it again; if it keeps crashing, open its machine folder and check "
        "Windows.log.";
    // Builds one answer to query-status. The flag stays false even with the name "running", and a
    // start given that answer is expected to succeed, so the session has to go by the name.
    const auto status = [](const char* name) { return json{{"return", {{"status", name}, {"running", false}}}}; };
    struct Case {
        const char* name;
        json statuses;
        bool resume;
        bool startFails;
        std::string message;
    };
    // The answers are used up one per query. In the first three cases the bad state comes while
    // start is still waiting. In the last two, "running" comes twice, start succeeds, and the
    // watch over the running guest has to find the third answer.
    const std::vector<Case> cases{
        {"internal error at once", {status("internal-error")}, false, true, internalError},
        {"panic at once", {status("guest-panicked")}, false, true, panicked},
        {"internal error after a restore", {status("inmigrate"), status("internal-error")}, true, true, internalError},
        {"internal error while running",
         {status("running"), status("running"), status("internal-error")},
         false,
         false,
         internalError},
        {"panic while running",
         {status("running"), status("running"), status("guest-panicked")},
         false,
         false,
         panicked},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove(qemuPidFile());
        fs::remove(swtpmPidFile());
        script({{"replies", {{"query-status", test.statuses}}}});
        const auto machine = bundles.machine(GuestArchitecture::x86_64);
        if (test.resume) writeFile(bundles.bundle(machine) / "Session.state", "saved memory");
        auto session = this->session(machine);
        auto stops = std::make_shared<StopRecord>();
        recordStops(*session, stops);

        if (test.startFails) {
            // The caller of start and the listener of the stop signal must get the same sentence;
            // the general "could not start" text would hide the cause.
            EXPECT_EQ(failureOf(session->start(resumeFrom(machine, test.resume))), test.message);
        } else {
            ASSERT_EQ(failureOf(session->start(resumeFrom(machine, test.resume))), std::nullopt);
            EXPECT_TRUE(session->canStop());
        }
        // Also needed after a failed start: the signal reports the end in every case, and the
        // process, its TPM and the runtime directory are gone only once the run has ended.
        ASSERT_TRUE(QTest::qWaitFor([&] { return stops->calls > 0; }, 10000));
        EXPECT_EQ(stops->error, test.message);
        EXPECT_FALSE(session->canStop());
        expectNothingLeft(*session);
    }
}

TEST_F(WindowsSessionTest, TPMThatExitsAtOnceFailsWithoutWaitingOutItsTimeOut) {
    const auto machine = bundles.machine(GuestArchitecture::x86_64);
    script({});
    qputenv("KESTREL_FAKE_SWTPM_MODE", "exit");
    auto session = this->session(machine);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(session->start()), tpmCouldNotStart);
    // The TPM gets six seconds to create its socket; a dead one is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    // QEMU needs the TPM's socket, so it is launched only after the TPM is ready. A missing pid
    // file shows that the start gave up before that step.
    EXPECT_FALSE(fs::exists(qemuPidFile())) << "QEMU was launched";
    EXPECT_THAT(readFile(bundles.bundle(machine) / "Windows.log"), HasSubstr("fake-swtpm: bad arguments"));
    expectNothingLeft(*session);
}

TEST_F(WindowsSessionTest, TPMWithoutItsSocketTimesOut) {
    const auto machine = bundles.machine(GuestArchitecture::arm64);
    script({});
    // In this mode the socket never appears, and the start has to wait out its full time limit.
    // The message therefore differs from that of a TPM that has exited.
    qputenv("KESTREL_FAKE_SWTPM_MODE", "silent");
    auto session = this->session(machine);

    EXPECT_EQ(failureOf(session->start()), "TPM startup timed out.");
    EXPECT_FALSE(fs::exists(qemuPidFile()));
    expectNothingLeft(*session);
}

TEST_F(WindowsSessionTest, QEMUThatExitsAtOnceFailsTheStartAndReportsItsCode) {
    const auto machine = bundles.machine(GuestArchitecture::x86_64);
    script({{"exitCode", 1}});
    auto session = this->session(machine);
    auto stops = std::make_shared<StopRecord>();
    recordStops(*session, stops);

    // One failure gives two texts: start returns the general one for the step that was waiting,
    // and the stop signal carries the exit code.
    EXPECT_EQ(failureOf(session->start()), qemuCouldNotStart);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stops->calls > 0; }, 5000));
    EXPECT_EQ(stops->error, "Windows stopped with code 1. Open its machine folder and check Windows.log.");
    EXPECT_THAT(readFile(bundles.bundle(machine) / "Windows.log"), HasSubstr("fake-qemu: invalid option"));
    expectNothingLeft(*session);
}

TEST_F(WindowsSessionTest, QEMUExitStatusReachesOnStop) {
    struct Case {
        json ending;
        std::optional<std::string> error;
    };
    // The number in the sentence is the exit code or, for a process ended by a signal, the
    // signal's number: SIGKILL is 9, so the text says code 9. Code 0 is an orderly end and carries
    // no error.
    const std::vector<Case> cases{
        {{{"exitCode", 0}}, std::nullopt},  // Windows shut down from inside
        {{{"exitCode", 3}}, "Windows stopped with code 3. Open its machine folder and check Windows.log."},
        {{{"exitSignal", SIGKILL}}, "Windows stopped with code 9. Open its machine folder and check Windows.log."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.ending.dump());
        json ending = test.ending;
        ending["exitAfterMs"] = 2500;  // well after the start's 700 ms check
        script(ending);
        auto session = this->session(bundles.machine(GuestArchitecture::x86));
        auto stops = std::make_shared<StopRecord>();
        recordStops(*session, stops);
        ASSERT_EQ(failureOf(session->start()), std::nullopt);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stops->calls > 0; }, 10000));
        EXPECT_EQ(stops->error, test.error);
        expectNothingLeft(*session);
    }
}

TEST_F(WindowsSessionTest, ReleasedSessionEndsQEMUAndReportsNothing) {
    script({});
    auto session = this->session(bundles.machine(GuestArchitecture::x86_64));
    auto stops = std::make_shared<StopRecord>();
    recordStops(*session, stops);
    ASSERT_EQ(failureOf(session->start()), std::nullopt);
    // Copied now, because the session is gone when the path is checked.
    const fs::path runtime = session->runtime();

    session.reset();
    EXPECT_TRUE(processGone(pidFrom(qemuPidFile())));
    EXPECT_TRUE(processGone(pidFrom(swtpmPidFile())));
    EXPECT_FALSE(fs::exists(runtime));
    // Gives a late report time to arrive. The record is held by a shared pointer and so outlives
    // the session; a release the owner asked for must not look like a stop.
    QTest::qWait(200);
    EXPECT_EQ(stops->calls, 0);
}

TEST_F(WindowsSessionTest, RestoreWaitsForTheSavedMemoryAndContinuesAPausedGuest) {
    const json inmigrate = {{"return", {{"status", "inmigrate"}, {"running", false}}}};
    const json paused = {{"return", {{"status", "paused"}, {"running", false}}}};
    const json running = {{"return", {{"status", "running"}, {"running", true}}}};
    // An error in answer to a status query does not end a restore; the session has to ask again.
    const json notYet = {{"error", {{"class", "GenericError"}, {"desc", "not yet"}}}};
    struct Case {
        const char* name;
        json statuses;
        int queries;
        int conts;
    };
    // The number of queries is the number of answers the restore uses up. In the first case an
    // error, two "inmigrate" and "paused" make four, then one "cont" is sent. In the last case the
    // answer without a name counts as not ready, so the second query settles it.
    const std::vector<Case> cases{
        {"loads, then arrives paused", json::array({notYet, inmigrate, inmigrate, paused, running}), 4, 1},
        {"arrives running", json::array({inmigrate, running}), 2, 0},
        {"a status without a name", json::array({json{{"return", json::object()}}, running}), 2, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove(commandLog());
        const auto machine = bundles.machine(GuestArchitecture::x86_64);
        writeFile(bundles.bundle(machine) / "Session.state", "saved memory");
        script({{"replies", {{"query-status", test.statuses}}}});
        auto session = this->session(machine);
        EXPECT_TRUE(session->resumesSavedSession());

        ASSERT_EQ(failureOf(session->start(resumeFrom(machine))), std::nullopt);
        const std::string log = readFile(bundles.bundle(machine) / "Windows.log");
        EXPECT_THAT(log, HasSubstr("-incoming "));
        EXPECT_THAT(log, HasSubstr((bundles.bundle(machine) / "Session.state").string()));
        // The restore's queries come first, then the "cont" of a guest that
        // arrived paused; the start's own status check and the watch follow.
        std::vector<std::string> restoring(test.queries, "query-status");
        // For the first case the expected beginning is now four times "query-status", then "cont".
        if (test.conts) restoring.push_back("cont");
        const auto names = commandNames();
        // Without this stop, a log shorter than expected would make the range on the next line run
        // past the end of the list.
        ASSERT_GE(names.size(), restoring.size());
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + restoring.size()), restoring);
        // Counted over the whole log, so a second "cont" after the restore, or one sent to a guest
        // that arrived running, is also caught.
        EXPECT_EQ(std::count(names.begin(), names.end(), "cont"), test.conts);
        EXPECT_EQ(failureOf(session->forceStop()), std::nullopt);
    }
}

TEST_F(WindowsSessionTest, QEMUExitDuringRestoreFailsTheStart) {
    const auto machine = bundles.machine(GuestArchitecture::x86);
    writeFile(bundles.bundle(machine) / "Session.state", "saved memory");
    // The guest never gets past "inmigrate", and QEMU exits after 2.5 seconds in the middle of the
    // load. The start has to notice the exit and must not go on asking for a status.
    script({{"replies", {{"query-status", {{{"return", {{"status", "inmigrate"}}}}}}}},
            {"exitCode", 1},
            {"exitAfterMs", 2500}});
    auto session = this->session(machine);
    auto stops = std::make_shared<StopRecord>();
    recordStops(*session, stops);

    EXPECT_EQ(failureOf(session->start(resumeFrom(machine))), restoreFailed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stops->calls > 0; }, 5000));
    EXPECT_EQ(stops->error, "Windows stopped with code 1. Open its machine folder and check Windows.log.");
    expectNothingLeft(*session);
}

// The library releases a session when it hears of its stop; a start still
// waiting then ends with the error of the step that was waiting.
TEST_F(WindowsSessionTest, SessionReleasedFromOnStopDuringStartStillFailsTheStart) {
    const json inmigrate = {{"return", {{"status", "inmigrate"}}}};
    struct Case {
        const char* name;
        bool resume;
        json script;
        std::string message;
    };
    const std::vector<Case> cases{
        {"while QEMU gets going", false, {{"exitCode", 1}}, qemuCouldNotStart},
        {"while restoring",
         true,
         {{"exitCode", 1}, {"exitAfterMs", 2500}, {"replies", {{"query-status", {inmigrate}}}}},
         restoreFailed},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove(qemuPidFile());
        fs::remove(swtpmPidFile());
        const auto machine = bundles.machine(GuestArchitecture::x86_64);
        if (test.resume) writeFile(bundles.bundle(machine) / "Session.state", "saved memory");
        script(test.script);
        auto session = this->session(machine);
        const fs::path runtime = session->runtime();
        std::optional<std::string> reported;
        // Sets the text before it releases the session. An orderly stop would leave an empty
        // string and a missing signal would leave nothing, so the three outcomes can be told
        // apart.
        QObject::connect(session.get(), &Session::stopped, [&](std::optional<VMError> error) {
            reported = error ? error->what() : "";
            // Destroys the sender inside its own signal, while start is still suspended. Whatever
            // start does after this point, it may not touch the session object.
            session.reset();
        });

        EXPECT_EQ(failureOf(session->start(resumeFrom(machine, test.resume))), test.message);
        // There is no wait here: the report has to arrive before start returns, since that is the
        // situation this test is about.
        EXPECT_EQ(reported, "Windows stopped with code 1. Open its machine folder and check Windows.log.");
        EXPECT_EQ(session, nullptr);
        EXPECT_TRUE(processGone(pidFrom(qemuPidFile())));
        EXPECT_TRUE(processGone(pidFrom(swtpmPidFile())));
        EXPECT_FALSE(fs::exists(runtime));
    }
}

TEST_F(WindowsSessionTest, RefusedContinueAfterRestoreKillsAStubbornQEMU) {
    const auto machine = bundles.machine(GuestArchitecture::x86_64);
    writeFile(bundles.bundle(machine) / "Session.state", "saved memory");
    // QEMU reports a paused guest and then refuses "cont", so start has to fail with QEMU's own
    // words. Because the fake also ignores a request to terminate, only a kill can end it, and the
    // last check fails if the session stops at asking.
    script({{"replies",
             {{"query-status", {{{"return", {{"status", "paused"}}}}}},
              {"cont", {{{"error", {{"class", "GenericError"}, {"desc", "Cannot continue the guest"}}}}}}}},
            {"ignoreTerm", true}});
    auto session = this->session(machine);

    EXPECT_EQ(failureOf(session->start(resumeFrom(machine))), "Cannot continue the guest");
    expectNothingLeft(*session);
}

TEST_F(WindowsSessionTest, SaveStopsMigratesUnthrottledAndLeavesTheGuestStopped) {
    // A quarter of a 4 GiB guest done, then all of it.
    const json active = {
        {"return", {{"status", "active"}, {"ram", {{"remaining", 3ull << 30}, {"total", 4ull << 30}}}}}};
    const json completed = {{"return", {{"status", "completed"}}}};
    for (const bool limitAccepted : {true, false}) {
        SCOPED_TRACE(limitAccepted ? "limit lifted" : "limit refused");
        fs::remove(commandLog());
        // Three answers, so three queries: one with no status yet, one at work and one finished.
        json replies = {{"query-migrate", {json{{"return", json::object()}}, active, completed}}};
        if (!limitAccepted)
            replies["migrate-set-parameters"] = {{{"error", {{"class", "GenericError"}, {"desc", "unknown"}}}}};
        script({{"replies", replies}});
        const auto machine = bundles.machine(GuestArchitecture::x86);
        auto session = this->session(machine);
        ASSERT_EQ(failureOf(session->start()), std::nullopt);
        // Clears the commands of the start, so that the list below holds only those of the save.
        fs::remove(commandLog());

        std::vector<double> progress;
        QObject::connect(session.get(), &Session::progress, [&](double fraction) { progress.push_back(fraction); });
        // A comma in the folder must not end the file name.
        const fs::path folder = bundles.root() / "Saved, here";
        fs::create_directories(folder);
        const fs::path destination = folder / "Session.pending";
        EXPECT_EQ(failureOf(session->saveSession(destination)), std::nullopt);
        EXPECT_TRUE(fs::exists(destination));
        const auto sent = commandsBesidesStatus();
        // One "stop", one limit, one "migrate" and three queries make six. A refused limit must
        // give the same list, and a "cont" at the end would make it seven, so this also shows that
        // the guest stays stopped. The elements below may be read only if the count is right.
        ASSERT_EQ(sent.size(), 6u);
        EXPECT_EQ(sent[0]["execute"], "stop");
        EXPECT_EQ(sent[1], (json{{"execute", "migrate-set-parameters"}, {"arguments", {{"max-bandwidth", 0}}}}));
        // The file name travels as a JSON string of its own, so the comma in "Saved, here" has no
        // meaning to QEMU and the path arrives whole.
        const json channel = {{"channel-type", "main"},
                              {"addr", {{"transport", "file"}, {"filename", destination.string()}, {"offset", 0}}}};
        // The inner braces make an array with one element, because QMP takes a list of channels.
        EXPECT_EQ(sent[2], (json{{"execute", "migrate"}, {"arguments", {{"channels", {channel}}}}}));
        for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(sent[i]["execute"], "query-migrate");
        // With 3 of 4 GiB remaining, (4 - 3) / 4 gives 0.25. The empty first answer reports
        // nothing, and "completed" counts as 1.0 although it carries no memory figures.
        EXPECT_EQ(progress, (std::vector<double>{0.25, 1.0}));
        EXPECT_EQ(failureOf(session->forceStop()), std::nullopt);
    }
}

TEST_F(WindowsSessionTest, FailedSaveReturnsTheGuestToItsState) {
    const json refused = {{"error", {{"class", "GenericError"}, {"desc", "migration already running"}}}};
    struct Case {
        const char* name;
        json replies;
        std::string message;
        std::vector<std::string> sent;
    };
    // What is sent when a running guest's save breaks off after it has begun: the migration is
    // cancelled first, and only then does the guest continue.
    const std::vector<std::string> recovered{"stop",          "migrate-set-parameters", "migrate",
                                             "query-migrate", "migrate_cancel",         "cont"};
    // What is undone depends on how far the save came. A refused "stop" changed nothing, so
    // nothing follows it. A refused "migrate" is still cancelled and the guest continued, but
    // there is no progress to ask for. An error description that is not text, such as the 7, gives
    // the general sentence.
    const std::vector<Case> cases{
        {"stop refused",
         {{"stop", {{{"error", {{"class", "GenericError"}, {"desc", "Guest is busy"}}}}}}},
         "Guest is busy",
         {"stop"}},
        {"failed with a description",
         {{"query-migrate", {{{"return", {{"status", "failed"}, {"error-desc", "No space left on device"}}}}}}},
         "No space left on device",
         recovered},
        {"failed without a description",
         {{"query-migrate", {{{"return", {{"status", "failed"}}}}}}},
         "Windows could not save its memory.",
         recovered},
        {"cancelled",
         {{"query-migrate", {{{"return", {{"status", "cancelled"}, {"error-desc", 7}}}}}}},
         "Windows could not save its memory.",
         recovered},
        {"migrate refused",
         {{"migrate", {refused}}},
         "migration already running",
         {"stop", "migrate-set-parameters", "migrate", "migrate_cancel", "cont"}},
        // A guest that was paused stays paused: no "stop", and no "cont".
        {"failed on a paused guest",
         {{"query-status", {{{"return", {{"status", "paused"}, {"running", false}}}}}},
          {"query-migrate", {{{"return", {{"status", "failed"}}}}}}},
         "Windows could not save its memory.",
         {"migrate-set-parameters", "migrate", "query-migrate", "migrate_cancel"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        script({{"replies", test.replies}});
        const auto machine = bundles.machine(GuestArchitecture::x86);
        auto session = this->session(machine);
        ASSERT_EQ(failureOf(session->start()), std::nullopt);
        fs::remove(commandLog());

        EXPECT_EQ(failureOf(session->saveSession(bundles.bundle(machine) / "Session.pending")), test.message);
        // The whole list is compared, in order, so an extra "cont" to a guest that was already
        // paused would fail here.
        EXPECT_EQ(namesBesidesStatus(), test.sent);
        EXPECT_EQ(failureOf(session->forceStop()), std::nullopt);
    }
}

// ---------------------------------------------------------------------------
// Against the real QEMU and swtpm: firmware only, small bounded runs.

class WindowsSessionRealQEMUTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and the test body is then not run. One missing program is
        // enough to skip, since the tests here use both architectures and the TPM.
        for (const auto& program : {tools.intelBinary, tools.armBinary, tools.swtpm})
            if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        xvfb = Xvfb::start();
        if (!xvfb) GTEST_SKIP() << "Xvfb could not start; QEMU's window needs an X server";
        qputenv("NO_AT_BRIDGE", "1");  // keep GTK from looking for an accessibility bus
        // Software emulation on every host, so that runs with and without KVM
        // see the same guests.
        host.kvmUsable = false;
    }

    Bundles bundles;
    QEMUTools tools;
    HostFacts host = HostFacts::current();
    // Lives as long as the fixture. The sessions are local to the test bodies, so QEMU's windows
    // are closed before their X server goes away.
    std::unique_ptr<Xvfb> xvfb;
};

TEST_F(WindowsSessionRealQEMUTest, EachProfileRunsPausesAndQuits) {
    for (const auto architecture : {GuestArchitecture::x86, GuestArchitecture::x86_64, GuestArchitecture::arm64}) {
        SCOPED_TRACE(std::string(rawValue(architecture)));
        const auto machine = bundles.machine(architecture);
        // Local to the loop, so one profile's QEMU and TPM are gone before the next one starts.
        WindowsSession session(machine, bundles.store(), tools, host);
        auto stops = std::make_shared<StopRecord>();
        recordStops(session, stops);

        ASSERT_EQ(failureOf(session.start()), std::nullopt) << readFile(bundles.bundle(machine) / "Windows.log");
        // Asks QEMU itself after each control, so a command that was accepted but had no effect is
        // noticed.
        EXPECT_EQ(runStatus(session), QMP::RunStatus::running);
        EXPECT_EQ(failureOf(session.pause()), std::nullopt);
        EXPECT_EQ(runStatus(session), QMP::RunStatus::paused);
        EXPECT_EQ(failureOf(session.resume()), std::nullopt);
        EXPECT_EQ(runStatus(session), QMP::RunStatus::running);
        quitCleanly(session, stops);
    }
}

TEST_F(WindowsSessionRealQEMUTest, SavedMemoryResumesInANewSession) {
    const auto machine = bundles.machine(GuestArchitecture::x86_64);
    const fs::path bundle = bundles.bundle(machine);
    {
        // This session lives only inside the inner block. It must be gone before the second one is
        // made, because both use the same disk, TPM folder and log.
        WindowsSession session(machine, bundles.store(), tools, host);
        auto stops = std::make_shared<StopRecord>();
        recordStops(session, stops);
        ASSERT_EQ(failureOf(session.start()), std::nullopt) << readFile(bundle / "Windows.log");
        QTest::qWait(1000);  // let the firmware get going

        ASSERT_EQ(failureOf(session.saveSession(bundle / "Session.pending")), std::nullopt)
            << readFile(bundle / "Windows.log");
        // More than 1 MiB (1 shifted by 20 is 1048576 bytes), so the file holds guest memory and
        // not just a header.
        EXPECT_GT(fs::file_size(bundle / "Session.pending"), 1u << 20);
        // The guest must not run on after the save: its disk would move ahead of the memory in the
        // file, and the two would no longer fit together.
        EXPECT_NE(runStatus(session), QMP::RunStatus::running);
        // The session looks for a saved state under this name, so the rename has to come before
        // the second session is made.
        fs::rename(bundle / "Session.pending", bundle / "Session.state");
        quitCleanly(session, stops);
    }

    WindowsSession resumed(machine, bundles.store(), tools, host);
    EXPECT_TRUE(resumed.resumesSavedSession());
    auto stops = std::make_shared<StopRecord>();
    recordStops(resumed, stops);
    ASSERT_EQ(failureOf(resumed.start(bundle / "Session.state")), std::nullopt) << readFile(bundle / "Windows.log");
    // The memory was saved from a stopped guest, so "running" shows that the start both loaded it
    // and set the guest going again.
    EXPECT_EQ(runStatus(resumed), QMP::RunStatus::running);
    quitCleanly(resumed, stops);
}

}  // namespace
}  // namespace kestrel
