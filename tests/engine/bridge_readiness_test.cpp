// The equipment LAN bridge check on real files and sockets and a real VDE
// switch. Run as root, each check runs without root's permission override, so
// that it sees what a normal user would (see without_permission_override.h).
#include "engine/bridge_readiness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/machine.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"
#include "tests/core/temporary_directory.h"
#include "tests/engine/vde_switch.h"
#include "tests/engine/without_permission_override.h"
#include "tests/fakes/unix_socket.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

Machine bridged(const fs::path& socket) {
    auto machine = Machine::make(UUID::random(), "Lab PC", GuestOS::windows, GuestArchitecture::x86, 2, 4);
    machine.network = VMNetwork::bridgedSocket;
    machine.networkSocket = socket.string();
    return machine;
}

// The sentence the session would give, or "" when the bridge is ready.
std::string sentenceOf(const Machine& machine, const QEMUTools& tools) {
    // Lives until the function returns or throws, so the check runs as a normal user while the
    // tests around it keep their own rights for chmod and for starting the switch.
    const WithoutPermissionOverride normalUser;
    try {
        // Only a VMError turns into a sentence; another exception leaves the function and fails
        // the test.
        requireBridge(machine, tools);
    } catch (const VMError& error) {
        return error.what();
    }
    return "";
}

const std::string notReady(bridgeNotReady);
const std::string notPermitted(bridgeNotPermitted);

TEST(BridgeReadiness, QEMUsOwnClientNeedsAControlSocketItMayWrite) {
    if (VdeSwitch::program().empty()) GTEST_SKIP() << "vde_switch is not installed; scripts/setup installs vde2";
    const testing::TemporaryDirectory root;
    // Declared after root and so destroyed before it, while the folder still exists.
    const auto vde = VdeSwitch::start(root.path() / "lab.ctl");
    ASSERT_TRUE(vde);
    const fs::path empty = root.path() / "empty.ctl";
    fs::create_directory(empty);
    // A VDE switch names its socket ctl inside the control folder. Here a regular file has that
    // name, so finding the name is not enough to pass.
    const fs::path plain = root.path() / "plain.ctl";
    fs::create_directory(plain);
    std::ofstream(plain / "ctl").close();

    struct Case {
        const char* name;
        fs::path socket;
        std::string sentence;
        mode_t socketMode = 0600;  // of the switch's control socket during the case
        mode_t folderMode = 0700;  // of the switch's control folder during the case
    };
    const std::vector<Case> cases{
        {"a running switch", vde->controlFolder(), ""},
        {"no switch at that path", root.path() / "gone.ctl", notReady},
        {"a folder without a switch", empty, notReady},
        {"a plain file in place of the socket", plain, notReady},
        {"a socket the user may not write", vde->controlFolder(), notPermitted, 0},
        {"a control folder the user may not enter", vde->controlFolder(), notPermitted, 0600, 0600},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The socket's mode is set before the folder's and put back after it. With the last case's
        // 0600 the folder lacks its search bit, and a normal user could not reach the socket
        // through it for a chmod.
        ASSERT_EQ(::chmod(vde->controlSocket().c_str(), test.socketMode), 0);
        ASSERT_EQ(::chmod(vde->controlFolder().c_str(), test.folderMode), 0);
        EXPECT_EQ(sentenceOf(bridged(test.socket), QEMUTools{}), test.sentence);
        ::chmod(vde->controlFolder().c_str(), 0700);
        ::chmod(vde->controlSocket().c_str(), 0600);
    }

    // Off the bridge nothing is looked at.
    auto shared = bridged(root.path() / "gone.ctl");
    // The same missing path gave the not-ready sentence above, so only the change of network can
    // make this one ready.
    shared.network = VMNetwork::shared;
    EXPECT_EQ(bridgeReadiness(shared, QEMUTools{}), BridgeReadiness::ready);
}

TEST(BridgeReadiness, ABridgeClientNeedsToBeAProgramAndTheSocketASocket) {
    const testing::TemporaryDirectory root;
    const fs::path client = root.path() / "bridge-client";
    std::ofstream(client) << "#!/bin/sh\n";
    ::chmod(client.c_str(), 0755);
    // No chmod follows for this one: a file made by ofstream gets no execute bit, and that mode is
    // what sets it apart from the client above.
    const fs::path unrunnable = root.path() / "unrunnable-client";
    std::ofstream(unrunnable) << "#!/bin/sh\n";
    const fs::path socket = root.path() / "bridge.sock";
    // Keeps the socket bound through all the cases, and is destroyed before root removes the
    // folder.
    const fakes::Listener server(socket.string());
    ASSERT_GE(server.fd, 0);

    struct Case {
        const char* name;
        fs::path client;
        fs::path socket;
        std::string sentence;
    };
    // Each refused row spoils either the program or the socket and keeps the other as in the first
    // row, so a wrong sentence points to one check.
    const std::vector<Case> cases{
        {"a program and a socket", client, socket, ""},
        {"a program that does not exist", root.path() / "none", socket, notReady},
        {"a file that is not executable", unrunnable, socket, notReady},
        {"no socket", client, root.path() / "none.sock", notReady},
        {"a folder in place of the socket", client, root.path(), notReady},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        QEMUTools tools;
        tools.networkClient = test.client.string();
        EXPECT_EQ(sentenceOf(bridged(test.socket), tools), test.sentence);
    }
}

}  // namespace
}  // namespace kestrel
