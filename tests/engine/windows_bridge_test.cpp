// Windows machines on the equipment LAN bridge against the real QEMU and a
// real VDE switch (unprivileged, without a tap, in a temporary folder):
// legacy machines (SeaBIOS only, no TPM), headless.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <nlohmann/json.hpp>

#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "engine/bridge_readiness.h"
#include "engine/qmp.h"
#include "engine/qmp_commands.h"
#include "engine/windows_session.h"
#include "tests/engine/vde_switch.h"
#include "tests/engine/windows_test_support.h"
#include "tests/engine/without_permission_override.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace kestrel::testing;

class WindowsBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(tools.intelBinary.c_str(), X_OK) != 0) GTEST_SKIP() << tools.intelBinary << " is not installed";
        if (VdeSwitch::program().empty()) GTEST_SKIP() << "vde_switch is not installed; scripts/setup installs vde2";
        host.kvmUsable = false;  // the same guests with and without KVM
    }

    // A comma and a space in the folder: QEMU must still find the switch.
    std::unique_ptr<VdeSwitch> startSwitch() { return VdeSwitch::start(bundles.root() / "lab switch, 1.ctl"); }

    Machine machineOn(const fs::path& controlFolder) {
        auto machine = bundles.machine(GuestArchitecture::x86);
        machine.network = VMNetwork::bridgedSocket;
        machine.networkSocket = controlFolder.string();
        return machine;
    }

    std::unique_ptr<WindowsSession> session(const Machine& machine) {
        return std::make_unique<WindowsSession>(machine, bundles.store(), tools, host, QEMUDisplay::none);
    }

    // QEMU's own account of its network, as the monitor's "info network".
    static std::string network(const WindowsSession& session) {
        std::string text;
        const nlohmann::json arguments = {{"command-line", "info network"}};
        QCoro::waitFor([&]() -> QCoro::Task<> {
            try {
                const std::string reply =
                    co_await QMP::command(session.qmpSocket(), "human-monitor-command", arguments);
                text = nlohmann::json::parse(reply).get<std::string>();
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }());
        return text;
    }

    // Expects QEMU on the switch at controlFolder with the machine's MAC.
    static void expectOnSwitch(const WindowsSession& session, const Machine& machine) {
        const std::string text = network(session);
        EXPECT_NE(text.find("macaddr=" + machine.macAddress()), std::string::npos) << text;
        EXPECT_NE(text.find("net0: index=0,type=vde,sock=" + machine.networkSocket + ",fd="), std::string::npos)
            << text;
    }

    Bundles bundles;
    QEMUTools tools;  // no bridge client: QEMU's own VDE client
    HostFacts host = HostFacts::current();
};

TEST_F(WindowsBridgeTest, LegacyMachineRunsOnTheSwitchAndOutlivesIt) {
    auto vde = startSwitch();
    ASSERT_TRUE(vde);
    const auto machine = machineOn(vde->controlFolder());
    auto running = session(machine);
    auto stops = std::make_shared<StopRecord>();
    recordStops(*running, stops);
    ASSERT_EQ(failureOf(running->start()), std::nullopt) << readFile(bundles.bundle(machine) / "Windows.log");
    expectOnSwitch(*running, machine);

    // The switch goes away under a running guest: its link is down, the guest
    // and QEMU carry on.
    vde->stop();
    QTest::qWait(1000);
    EXPECT_EQ(runStatus(*running), QMP::RunStatus::running);
    EXPECT_EQ(stops->calls, 0);
    quitCleanly(*running, stops);
}

TEST_F(WindowsBridgeTest, TwoMachinesShareOneSwitch) {
    auto vde = startSwitch();
    ASSERT_TRUE(vde);
    const auto first = machineOn(vde->controlFolder());
    const auto second = machineOn(vde->controlFolder());
    auto one = session(first);
    auto two = session(second);
    auto oneStops = std::make_shared<StopRecord>();
    auto twoStops = std::make_shared<StopRecord>();
    recordStops(*one, oneStops);
    recordStops(*two, twoStops);
    ASSERT_EQ(failureOf(one->start()), std::nullopt) << readFile(bundles.bundle(first) / "Windows.log");
    ASSERT_EQ(failureOf(two->start()), std::nullopt) << readFile(bundles.bundle(second) / "Windows.log");
    expectOnSwitch(*one, first);
    expectOnSwitch(*two, second);
    quitCleanly(*one, oneStops);
    quitCleanly(*two, twoStops);
}

// The check runs before anything of the session exists: no runtime folder,
// no log, no TPM folder, no process.
TEST_F(WindowsBridgeTest, SwitchMissingOrForbiddenStartsNothing) {
    auto vde = startSwitch();
    ASSERT_TRUE(vde);
    ASSERT_EQ(::chmod(vde->controlSocket().c_str(), 0), 0);
    struct Case {
        const char* name;
        fs::path controlFolder;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"no switch", bundles.root() / "gone.ctl", bridgeNotReady},
        {"a control socket the user may not write", vde->controlFolder(), bridgeNotPermitted},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto machine = machineOn(test.controlFolder);
        try {
            const WithoutPermissionOverride normalUser;
            session(machine);
            ADD_FAILURE() << "the session was made";
        } catch (const VMError& error) {
            EXPECT_EQ(error.what(), test.sentence);
        }
        const fs::path bundle = bundles.bundle(machine);
        EXPECT_FALSE(fs::exists(bundle / "Windows.log"));
        EXPECT_FALSE(fs::exists(bundle / "TPM"));
    }
}

}  // namespace
}  // namespace kestrel
