// The instance's runtime folder, lock and control socket in this process, on
// real files and Unix sockets. Clients are plain sockets, as any program
// could open them; the event loop runs while they wait.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <fstream>

#include "core/vm_error.h"
#include "library/control_server.h"
#include "library/instance_lock.h"
#include "tests/core/temporary_directory.h"
#include "tests/fakes/unix_socket.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string refusal(const std::function<void()>& attempt) {
    try {
        attempt();
    } catch (const VMError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(RuntimeFolder, NamedAfterTheUserAndTheCanonicalRoot) {
    EXPECT_EQ(runtimeFolder("/run/user/1000", 1000), "/run/user/1000/kestrel-vm");
    EXPECT_EQ(runtimeFolder(std::nullopt, 1000), "/tmp/kestrel-vm-1000");
    EXPECT_EQ(runtimeFolder("", 1000), "/tmp/kestrel-vm-1000");
    EXPECT_EQ(runtimeFolder("relative", 7, "/var/tmp"), "/var/tmp/kestrel-vm-7");
    EXPECT_EQ(instanceKey("/tmp/x"), "2e56aa36f538b33b");  // SHA-256 of the path, first 16 hex digits
    const auto paths = instancePaths("/run/user/1000/kestrel-vm", "2e56aa36f538b33b");
    EXPECT_EQ(paths.lock, "/run/user/1000/kestrel-vm/2e56aa36f538b33b.lock");
    EXPECT_EQ(paths.socket, "/run/user/1000/kestrel-vm/2e56aa36f538b33b.socket");
}

TEST(RuntimeFolder, OnlyAPrivateFolderOfOursIsUsed) {
    testing::TemporaryDirectory directory;
    const uid_t me = ::getuid();
    auto paths = [&](const char* name) { return instancePaths(directory.path() / name, "2e56aa36f538b33b"); };
    auto mode = [](const fs::path& folder) {
        struct stat status {};
        ::lstat(folder.c_str(), &status);
        return status.st_mode & 0777;
    };

    prepareRuntimeFolder(paths("fresh"), me);
    EXPECT_EQ(mode(directory.path() / "fresh"), 0700u);
    fs::create_directory(directory.path() / "open");
    fs::permissions(directory.path() / "open", fs::perms::all);
    prepareRuntimeFolder(paths("open"), me);
    EXPECT_EQ(mode(directory.path() / "open"), 0700u) << "narrowed";

    fs::create_directory_symlink(directory.path() / "fresh", directory.path() / "link");
    std::ofstream(directory.path() / "file") << "x";
    for (const char* name : {"link", "file"})
        EXPECT_NE(refusal([&] { prepareRuntimeFolder(paths(name), me); }).find("is not a folder of yours"),
                  std::string::npos)
            << name;
    EXPECT_NE(refusal([&] { prepareRuntimeFolder(paths("fresh"), me + 1); }).find("is not a folder of yours"),
              std::string::npos)
        << "another user's folder";
    const auto deep = instancePaths(directory.path() / std::string(90, 'd'), "2e56aa36f538b33b");
    EXPECT_NE(refusal([&] { prepareRuntimeFolder(deep, me); }).find("is too long for a Unix socket"),
              std::string::npos);
}

TEST(InstanceLockTest, OneHolderAtATime) {
    testing::TemporaryDirectory directory;
    const fs::path file = directory.path() / "root.lock";
    EXPECT_EQ(InstanceLock::tryTake(file, false), nullptr) << "no file, nobody holds it";
    EXPECT_FALSE(InstanceLock::isHeld(file));
    auto first = InstanceLock::tryTake(file, true);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(InstanceLock::isHeld(file));
    EXPECT_EQ(InstanceLock::tryTake(file, true), nullptr);
    first.reset();
    EXPECT_FALSE(InstanceLock::isHeld(file));
    EXPECT_NE(InstanceLock::tryTake(file, false), nullptr);
}

// A server in this process and raw clients.
class ControlServerTest : public ::testing::Test {
public:
    testing::TemporaryDirectory directory;
    fs::path socket = directory.path() / "control.socket";
    std::vector<json> requests;
    std::vector<std::shared_ptr<ControlReply>> held;  // answered later
    std::unique_ptr<ControlServer> server;

    void serve(uid_t owner = ::getuid()) {
        server = std::make_unique<ControlServer>(owner, [this](json request, std::shared_ptr<ControlReply> reply) {
            requests.push_back(request);
            if (request.contains("later")) {
                held.push_back(reply);
                return;
            }
            reply->send({{"out", "seen"}});
            reply->finish({{"exit", 0}});
        });
        server->listen(socket);
    }
    ~ControlServerTest() override {
        for (int client : clients) ::close(client);
    }

    int connect() {
        const int client = fakes::connectTo(socket.string());
        EXPECT_GE(client, 0);
        clients.push_back(client);
        return client;
    }
    // Everything the server says until it closes the connection (or 5 s).
    static std::string answer(int client) {
        std::string data;
        bool closed = false;
        (void)QTest::qWaitFor(
            [&] {
                char chunk[4096];
                const ssize_t received = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
                if (received > 0) data.append(chunk, static_cast<std::size_t>(received));
                closed = received == 0;
                return closed;
            },
            5000);
        EXPECT_TRUE(closed) << "the server keeps the connection open";
        return data;
    }
    std::string exchange(const std::string& bytes) {
        const int client = connect();
        fakes::writeAll(client, bytes);
        return answer(client);
    }

private:
    std::vector<int> clients;
};

TEST_F(ControlServerTest, ARequestLineIsAnsweredLineByLineThenClosed) {
    serve();
    EXPECT_EQ(exchange("{\"arguments\":[\"list\"]}\n{\"ignored\":true}\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], json({{"arguments", {"list"}}}));
}

TEST_F(ControlServerTest, BadInputIsAnsweredWithAnErrorAndTheConnectionClosed) {
    serve();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json\n", "The request is not a JSON object on one line."},
        {"[1, 2]\n", "The request is not a JSON object on one line."},
        {"{\"open\": \n", "The request is not a JSON object on one line."},
        {std::string(70 * 1024, 'a'), "The request is longer than 64 KiB."},
        {"{\"x\":\"" + std::string(64 * 1024, 'a') + "\"}\n", "The request is longer than 64 KiB."},
    };
    for (const auto& [bytes, message] : cases)
        EXPECT_EQ(exchange(bytes), json({{"error", message}}).dump() + "\n") << bytes.substr(0, 20);
    EXPECT_TRUE(requests.empty());
    // A request right at the bound is read.
    const std::string padded = "{\"x\":\"" + std::string(ControlServer::requestLimit - 8, 'a') + "\"}";
    EXPECT_EQ(exchange(padded + "\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
}

TEST_F(ControlServerTest, AnotherUsersClientIsRefused) {
    serve(::getuid() + 1);
    EXPECT_EQ(exchange("{}\n"), "{\"error\":\"This Kestrel VM instance serves another user.\"}\n");
    EXPECT_TRUE(requests.empty());
}

TEST_F(ControlServerTest, SilentAndVanishingClientsHoldUpNobody) {
    serve();
    const int silent = connect();
    const int halfway = connect();
    fakes::writeAll(halfway, "{\"x\":");  // and then nothing
    const int leaving = connect();
    fakes::writeAll(leaving, "{\"later\":true}\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.size() == 1; }, 5000));
    ::shutdown(leaving, SHUT_RDWR);

    EXPECT_EQ(exchange("{\"a\":1}\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
    // The answer to the client that left goes nowhere, without harm.
    held[0]->send({{"out", "late"}});
    EXPECT_FALSE(held[0]->connected());
    held[0]->finish({{"exit", 0}});
    EXPECT_EQ(exchange("{\"b\":1}\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
    (void)silent;
}

TEST_F(ControlServerTest, AStaleSocketIsReplacedAndClosingRemovesIt) {
    const int stale = fakes::listenOn(socket.string());  // left by an instance that died
    ::close(stale);
    ASSERT_TRUE(fs::exists(socket));
    serve();
    EXPECT_EQ(exchange("{}\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
    server->close();
    EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace kestrel
