// Sound against a real PulseAudio server that the test starts in a runtime
// folder of its own: a guest's QEMU plays through it when it runs, keeps
// running when it goes away, and starts without sound when there is none or
// only the socket a crashed server left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/guest_hardware.h"
#include "engine/sound_server.h"
#include "tests/engine/windows_test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::readFile;
using testing::runStatus;

// An environment variable set for the test and restored after it.
class ScopedVariable {
public:
    // Passing nullopt removes the variable for the lifetime of the object. The old value is copied
    // into a string first, because the pointer from getenv may no longer hold it once setenv or
    // unsetenv has run.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that did not exist before is removed again, not left behind as an empty string.
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The command line of the process whose arguments mention text; empty when none.
std::string commandLineMentioning(const std::string& text) {
    // Walks the running processes, whose folders in /proc are named by process number; every other
    // entry there is passed over.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The kernel separates the arguments with NUL bytes. Reading by stream iterator keeps
        // them, so the result holds each argument between NULs and callers can match a whole one.
        // A process that ended in the meantime reads as empty.
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The test's own process is left out, so the match is some other process.
        if (line.find(text) != std::string::npos && std::to_string(::getpid()) != name) return line;
    }
    return {};
}

// Gives each test its own runtime folder and points the environment at it, so that the session,
// pactl and the server meet at a socket there and not at the user's own sound server. The members
// are destroyed in reverse order: the server goes first, then the variables are restored, and the
// folder is deleted last.
class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here also skips the test body, but TearDown still runs, which is why it checks
        // for a server.
        for (const char* program : {"/usr/bin/pulseaudio", "/usr/bin/pactl"})
            if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        if (::access(tools.intelBinary.c_str(), X_OK) != 0) GTEST_SKIP() << tools.intelBinary << " is not installed";
        ASSERT_TRUE(runtime.isValid());
        // A runtime folder has to belong to its user alone, with mode 0700.
        fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
        host.kvmUsable = false;
        // The session finds the server where a desktop session keeps it.
        runtimeVariable = std::make_unique<ScopedVariable>("XDG_RUNTIME_DIR", folder().string());
        // PULSE_SERVER would take precedence over the socket in the runtime folder and lead
        // clients to another server.
        serverVariable = std::make_unique<ScopedVariable>("PULSE_SERVER", std::nullopt);
        // PulseAudio also keeps configuration and its cookie under the home folder, so that is
        // redirected too.
        homeVariable = std::make_unique<ScopedVariable>("HOME", folder().string());
    }

    void TearDown() override {
        if (server) {
            server->kill();
            server->waitForFinished(5000);
        }
    }

    fs::path folder() const { return fs::path(runtime.path().toStdString()); }

    void startServer() {
        server = std::make_unique<QProcess>();
        server->setProcessChannelMode(QProcess::MergedChannels);
        server->setWorkingDirectory(runtime.path());
        // With -n no startup script is read, so only the two modules named here are loaded: the
        // local socket and a sink that discards what is played. Without daemonizing, the server
        // stays the child that kill() reaches, and the idle time of -1 keeps it running while no
        // client is connected.
        server->start("/usr/bin/pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-L",
                                              "module-native-protocol-unix", "-L", "module-null-sink"});
        ASSERT_TRUE(server->waitForStarted());
        // The process has started before its socket accepts clients, so this polls until the code
        // under test finds the server.
        ASSERT_TRUE(QTest::qWaitFor([] { return findSoundServer() == SoundServer::pulseAudio; }, 10000))
            << server->readAll().toStdString();
    }

    // Asks the server that the environment set in SetUp leads to. The result is empty when pactl
    // cannot connect.
    static std::string clients() {
        QProcess pactl;
        pactl.start("/usr/bin/pactl", {"list", "clients"});
        pactl.waitForFinished(5000);
        return pactl.readAllStandardOutput().toStdString();
    }

    QTemporaryDir runtime;
    testing::Bundles bundles;
    QEMUTools tools;
    HostFacts host = HostFacts::current();
    std::unique_ptr<ScopedVariable> runtimeVariable, serverVariable, homeVariable;
    std::unique_ptr<QProcess> server;
};

TEST_F(SoundServerTest, AGuestPlaysThroughTheServerAndOutlivesIt) {
    startServer();
    EXPECT_EQ(soundDestination(findSoundServer()), "Sound plays through PulseAudio");
    const auto machine = bundles.machine(GuestArchitecture::x86);
    WindowsSession session(machine, bundles.store(), tools, host, QEMUDisplay::none);
    auto stops = std::make_shared<testing::StopRecord>();
    testing::recordStops(session, stops);
    ASSERT_EQ(failureOf(session.start()), std::nullopt) << readFile(bundles.bundle(machine) / "Windows.log");
    // The length is given because the text starts with a NUL, where a plain C string would end. It
    // counts 12 characters and the NUL on either side, so only a complete argument matches.
    EXPECT_NE(commandLineMentioning(session.qmpSocket()).find(std::string("\0pa,id=audio0\0", 14)), std::string::npos);
    // QEMU may connect some time after the start has completed, so the list is polled.
    EXPECT_TRUE(QTest::qWaitFor([] { return clients().find("qemu-system-x86_64") != std::string::npos; }, 10000))
        << "the server lists QEMU as its client";

    // SIGKILL ends the server without an orderly goodbye to its clients.
    server->kill();
    ASSERT_TRUE(server->waitForFinished(5000));
    server.reset();
    // Leaves QEMU time to notice the lost connection before its state is checked.
    QTest::qWait(1500);
    EXPECT_EQ(runStatus(session), QMP::RunStatus::running) << "the guest runs on without its server";
    EXPECT_EQ(stops->calls, 0);
    testing::quitCleanly(session, stops);
}

TEST_F(SoundServerTest, WithoutAServerTheGuestStartsSilent) {
    // What a crashed server leaves: its socket, with nobody listening.
    fs::create_directories(folder() / "pulse");
    startServer();
    // A killed server cannot remove its socket; the check below makes sure that the file is really
    // there, since the test means nothing without it.
    server->kill();
    ASSERT_TRUE(server->waitForFinished(5000));
    server.reset();
    ASSERT_TRUE(fs::exists(folder() / "pulse" / "native"));
    // The socket file exists, so finding a server has to depend on more than the file.
    EXPECT_EQ(findSoundServer(), SoundServer::none);
    EXPECT_EQ(soundDestination(SoundServer::none),
              "This session has no sound server, so the virtual machine's sound is silent.");

    const auto machine = bundles.machine(GuestArchitecture::x86);
    WindowsSession session(machine, bundles.store(), tools, host, QEMUDisplay::none);
    auto stops = std::make_shared<testing::StopRecord>();
    testing::recordStops(session, stops);
    ASSERT_EQ(failureOf(session.start()), std::nullopt) << readFile(bundles.bundle(machine) / "Windows.log");
    // Again a whole argument: 14 characters and two NULs.
    EXPECT_NE(commandLineMentioning(session.qmpSocket()).find(std::string("\0none,id=audio0\0", 16)),
              std::string::npos);
    EXPECT_EQ(runStatus(session), QMP::RunStatus::running);
    testing::quitCleanly(session, stops);
}

}  // namespace
}  // namespace kestrel
