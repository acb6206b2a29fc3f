// One function that knows only kestrel::Session runs a machine of either
// engine: a native session on the scripted hv backend and a Windows session on
// the fake QEMU and swtpm. It is what the library controller does with a
// machine, whichever engine runs it.
#include <gtest/gtest.h>

#include <QTest>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/bundle_files.h"
#include "core/qemu_tools.h"
#include "engine/native_engine.h"
#include "engine/windows_session.h"
#include "tests/engine/native_test_fixture.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::await;
using testing::GiB;
using testing::roomyHost;

// Start, pause, resume, save the memory to file, and shut down the guest the
// way a user's "Shut down" does after a save (resume, then ask the guest).
QCoro::Task<> runThrough(Session& session, fs::path file) {
    co_await session.start();
    co_await session.pause();
    co_await session.resume();
    co_await session.saveSession(file);
    co_await session.resume();
    co_await session.shutdown();
}

// A forced stop as the controller makes it: the teardown follows the end
// that stopped reports.
QCoro::Task<> forceStop(Session& session, bool&) { co_await session.forceStop(); }

struct Stops {
    int count = 0;
    std::optional<std::string> error;

    void listen(Session& session) {
        QObject::connect(&session, &Session::stopped, [this](std::optional<VMError> stop) {
            ++count;
            if (stop) error = stop->what();
        });
    }
};

class SessionInterfaceTest : public testing::NativeFixture {
public:
    const HostFacts tcgHost{4, 16 * GiB, GuestArchitecture::x86_64, false};

    std::unique_ptr<Session> nativeSession() {
        auto machine = linuxMachine();
        makeBundle(machine);
        return std::make_unique<NativeSession>(NativeEngine::configuration(machine, store, backend));
    }

    // The fake QEMU answers "completed" to the save's progress queries and
    // ends when the guest is told to power off or QEMU to quit.
    std::unique_ptr<Session> windowsSession() {
        const fs::path firmware = directory.path() / "firmware";
        fs::create_directories(firmware);
        for (const char* name : {"edk2-x86_64-code.fd", "edk2-i386-vars.fd"}) std::ofstream(firmware / name) << "fd";
        QEMUTools tools;
        tools.intelBinary = KESTREL_FAKE_QEMU;
        tools.swtpm = KESTREL_FAKE_SWTPM;
        tools.firmwareDirectory = firmware.string();
        const nlohmann::json completed = {{"return", {{"status", "completed"}}}};
        const nlohmann::json running = {{"return", {{"status", "running"}, {"running", true}}}};
        const fs::path script = directory.path() / "qemu-script.json";
        std::ofstream(script) << nlohmann::json{
            {"replies", {{"query-migrate", {completed}}, {"query-status", {running}}}}};
        qputenv("KESTREL_FAKE_QEMU_SCRIPT", QByteArray::fromStdString(script.string()));

        auto machine = Machine::make(UUID::random(), "Studio PC", GuestOS::windows, GuestArchitecture::x86_64, 2, 4);
        machine.network = VMNetwork::offline;
        makeBundle(machine);
        return std::make_unique<WindowsSession>(machine, store, tools, tcgHost);
    }

    void TearDown() override { qunsetenv("KESTREL_FAKE_QEMU_SCRIPT"); }
};

TEST_F(SessionInterfaceTest, EitherEngineRunsThroughTheSameCalls) {
    backend->guestObeysStopRequest = true;
    struct Case {
        const char* engine;
        std::function<std::unique_ptr<Session>(SessionInterfaceTest&)> make;
    };
    for (const auto& example : {Case{"native", &SessionInterfaceTest::nativeSession},
                                Case{"Windows", &SessionInterfaceTest::windowsSession}}) {
        SCOPED_TRACE(example.engine);
        auto session = example.make(*this);
        Stops stops;
        stops.listen(*session);
        const fs::path file = directory.path() / (std::string(example.engine) + ".state");

        await(runThrough(*session, file));
        EXPECT_TRUE(fs::exists(file));
        ASSERT_TRUE(QTest::qWaitFor([&] { return stops.count > 0; }, 10000));
        EXPECT_EQ(stops.count, 1);
        EXPECT_EQ(stops.error, std::nullopt);
        EXPECT_FALSE(session->canStop());
    }
}

TEST_F(SessionInterfaceTest, AForcedStopEndsInOneTeardownWithEitherEngine) {
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "native" : "Windows");
        auto session = native ? nativeSession() : windowsSession();
        bool tornDown = false;
        QObject::connect(session.get(), &Session::stopped, [&] {
            EXPECT_FALSE(tornDown) << "torn down twice";
            tornDown = true;
        });
        await(session->start());
        EXPECT_TRUE(session->canStop());

        await(forceStop(*session, tornDown));
        ASSERT_TRUE(QTest::qWaitFor([&] { return tornDown; }, 10000));
        QTest::qWait(50);  // and reported once
        EXPECT_FALSE(session->canStop());
    }
}

}  // namespace
}  // namespace kestrel
