// The instance's runtime folder, lock and control socket in this process, on
// real files and Unix sockets. Clients are plain sockets, as any program
// could open them; the event loop runs while they wait.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <fstream>
#include <future>

#include "core/vm_error.h"
#include "library/control_client.h"
#include "library/control_request.h"
#include "library/control_server.h"
#include "library/instance_lock.h"
#include "library/unix_address.h"
#include "tests/core/temporary_directory.h"
#include "tests/fakes/foreign_listener.h"
#include "tests/fakes/unix_socket.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps normal and error text in one string, in the order of arrival and without adding newlines,
// so a test can see exactly what the client passed on.
class Collected : public CommandOutput {
public:
    std::string text;
    void out(const std::string& line) override { text += line; }
    void err(const std::string& line) override { text += line; }
    void progress(double) override {}
    void endProgress() override {}
};

// Turns an outcome into text so that one comparison covers both cases: the message of a VMError,
// or "(accepted)" when nothing was thrown. Exceptions of other types pass through and fail the
// test.
std::string refusal(const std::function<void()>& attempt) {
    try {
        attempt();
    } catch (const VMError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(RuntimeFolder, NamedAfterTheUserAndTheCanonicalRoot) {
    EXPECT_EQ(runtimeFolder("/run/user/1000", "/home/me/.c", "/home/me"), "/run/user/1000/kestrel-vm");
    // Never a shared folder: the user's own cache folder instead.
    EXPECT_EQ(runtimeFolder(std::nullopt, "/home/me/.c", "/home/me"), "/home/me/.c/kestrel-vm");
    // An empty variable counts as unset. Without a cache folder the path falls back to .cache in
    // the home folder.
    EXPECT_EQ(runtimeFolder("", std::nullopt, "/home/me"), "/home/me/.cache/kestrel-vm");
    // Relative values are ignored too, since they would name a different folder for each working
    // directory.
    EXPECT_EQ(runtimeFolder("relative", "relative", "/home/me"), "/home/me/.cache/kestrel-vm");
    // With nothing to go by the result is an empty path, which checkRuntimeFolder refuses with a
    // message of its own.
    EXPECT_EQ(runtimeFolder(std::nullopt, std::nullopt, std::nullopt), fs::path());
    EXPECT_EQ(instanceKey("/tmp/x"), "2e56aa36f538b33b");  // SHA-256 of the path, first 16 hex digits
    // Lock and socket share the key, so both belong to the same root and instances of other roots
    // can use the same folder.
    const auto paths = instancePaths("/run/user/1000/kestrel-vm", "2e56aa36f538b33b");
    EXPECT_EQ(paths.lock, "/run/user/1000/kestrel-vm/2e56aa36f538b33b.lock");
    EXPECT_EQ(paths.socket, "/run/user/1000/kestrel-vm/2e56aa36f538b33b.socket");
}

TEST(RuntimeFolder, OnlyAPrivateFolderOfOursIsUsedAndTheRefusalSaysWhy) {
    testing::TemporaryDirectory directory;
    const uid_t me = ::getuid();
    // lstat looks at a link itself and not at its target. The mask drops the file type and keeps
    // the permission bits, which can then be compared with values such as 0700.
    auto mode = [](const fs::path& folder) {
        struct stat status {};
        ::lstat(folder.c_str(), &status);
        return status.st_mode & 07777;
    };
    const fs::path fresh = directory.path() / "cache" / "deep" / "fresh";
    EXPECT_FALSE(checkRuntimeFolder(fresh, me, false)) << "missing: nobody serves, nothing is made";
    // Two of the folder's parents are missing as well; checking the nearest one shows that a mere
    // look leaves nothing behind.
    EXPECT_FALSE(fs::exists(fresh.parent_path()));
    EXPECT_TRUE(checkRuntimeFolder(fresh, me, true));
    EXPECT_EQ(mode(fresh), 0700u);
    EXPECT_TRUE(checkRuntimeFolder(fresh, me, false));

    fs::create_directory(directory.path() / "open");
    // The mode is set in a separate step because the umask would take bits away from the one
    // create_directory asks for.
    fs::permissions(directory.path() / "open", fs::perms::all);
    fs::create_directory(directory.path() / "group");
    fs::permissions(directory.path() / "group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The link leads to a folder that was accepted just above, so the refusal can come from
    // nothing but the link.
    fs::create_directory_symlink(fresh, directory.path() / "link");
    std::ofstream(directory.path() / "file") << "x";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"open", " is open to other users (mode 0777), so Kestrel VM does not trust it. Remove it, then try again."},
        {"group", " is open to other users (mode 0750), so Kestrel VM does not trust it. Remove it, then try again."},
        {"link", " is a symbolic link, so Kestrel VM does not trust it. Remove it, then try again."},
        {"file", " is not a folder, so Kestrel VM does not trust it. Remove it, then try again."},
    };
    // Permission to create a folder must not turn into permission to repair one: an existing path
    // gets the same refusal with either value.
    for (const auto& [name, reason] : cases)
        for (const bool create : {false, true}) {
            const fs::path folder = directory.path() / name;
            EXPECT_EQ(refusal([&] { checkRuntimeFolder(folder, me, create); }),
                      "The runtime folder " + folder.string() + reason)
                << name << (create ? " (run)" : " (client)");
        }
    EXPECT_EQ(mode(directory.path() / "open"), 0777u) << "refused, not narrowed and then trusted";
    // Asking on behalf of a user ID one higher makes our own folder a stranger's, so the case
    // needs no second account.
    EXPECT_EQ(refusal([&] { checkRuntimeFolder(fresh, me + 1, false); }),
              "The runtime folder " + fresh.string() + " belongs to another user (" + userName(me) +
                  "), so Kestrel VM does not trust it. Remove it, or ask an administrator to, then try again.");
    EXPECT_EQ(refusal([&] { checkRuntimeFolder({}, me, true); }),
              "There is no private folder for Kestrel VM's control socket. Set XDG_RUNTIME_DIR or HOME, then try "
              "again.");
}

TEST(InstanceLockTest, OneHolderAtATime) {
    testing::TemporaryDirectory directory;
    const fs::path file = directory.path() / "root.lock";
    EXPECT_EQ(InstanceLock::tryTake(file, false), nullptr) << "no file, nobody holds it";
    EXPECT_FALSE(InstanceLock::isHeld(file));
    auto first = InstanceLock::tryTake(file, true);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(InstanceLock::isHeld(file));
    // The second attempt comes from the same process and must fail as well. Classic fcntl record
    // locks would not give that by themselves, as they belong to the process.
    EXPECT_EQ(InstanceLock::tryTake(file, true), nullptr);
    first.reset();
    EXPECT_FALSE(InstanceLock::isHeld(file));
    // Letting go leaves the file in place: this attempt may not create it and still gets the lock.
    // Whether the file exists therefore says nothing about whether it is held.
    EXPECT_NE(InstanceLock::tryTake(file, false), nullptr);
}

// A server in this process and raw clients.
class ControlServerTest : public ::testing::Test {
public:
    // The order of these members matters. The socket's path is built from the directory, and
    // destruction runs backwards, so the server is gone before the directory is removed.
    testing::TemporaryDirectory directory;
    fs::path socket = directory.path() / "control.socket";
    std::vector<json> requests;
    std::vector<std::shared_ptr<ControlReply>> held;  // answered later
    std::unique_ptr<ControlServer> server;

    // Starts the server with a handler that records each request. One with the key "later" is left
    // open by keeping its reply; others get one line of output and exit status 0. Passing another
    // owner makes this process's own clients count as strangers.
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
        // Clients stay open until the test is over, so a connection ends early just when the
        // server or the test ends it.
        for (int client : clients) ::close(client);
    }

    int connect() {
        const int client = fakes::connectTo(socket.string());
        // ASSERT_GE can't be used in a function that returns a value, so a failed connection is
        // reported and the test goes on.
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
                // The server is served by the event loop that qWaitFor turns, so a blocking recv
                // would stop the very answer it waits for. A result of -1 means trying again, and
                // 0 means that the server closed the connection.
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
        // Written beside the event loop: a long request fills the socket's
        // buffer before the server reads it.
        auto written = std::async(std::launch::async, [&] { return fakes::writeAll(client, bytes); });
        std::string answered = answer(client);
        ::shutdown(client, SHUT_RDWR);  // a writer the server stopped reading from ends too
        // The writer borrows bytes and client by reference, so it must be finished before they go
        // away. Its result is not checked, because the server may close before it has read a long
        // request to the end.
        written.wait();
        return answered;
    }
    // A client command's exchange with the server, the client blocking on a
    // thread of its own as a kestrel-vm process does.
    static std::pair<int, std::string> command(const fs::path& socket, const json& request) {
        Collected output;
        auto exchanged = std::async(std::launch::async, [&] {
            auto client = cli::ControlClient::connect(socket, ::getuid());
            // A missing client, when connect returns null, is reported as -1 to keep it apart from
            // the exit statuses the server sends.
            return client ? client->exchange(request, output) : -1;
        });
        // Asking with a wait of zero keeps the event loop turning. Calling get() at once would
        // block this thread while the client waits for an answer that can't be sent.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return exchanged.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
        // get() also throws again whatever the client threw on its thread. The output is read
        // after it, when that thread no longer writes.
        const int status = exchanged.get();
        return {status, output.text};
    }

private:
    std::vector<int> clients;
};

TEST_F(ControlServerTest, ARequestLineIsAnsweredLineByLineThenClosed) {
    serve();
    // Two lines are sent and one is answered: the first line is the whole request, and the
    // connection closes after its exit status.
    EXPECT_EQ(exchange("{\"arguments\":[\"list\"]}\n{\"ignored\":true}\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], json({{"arguments", {"list"}}}));
}

TEST_F(ControlServerTest, BadInputIsAnsweredWithAnErrorAndTheConnectionClosed) {
    serve();
    // An array is valid JSON but not an object, and an object cut off by the newline is not
    // continued on the next line. The fourth case has no newline at all, so the limit must apply
    // while a line is still coming in. The fifth is limit + 8 bytes long.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json\n", "The request is not a JSON object on one line."},
        {"[1, 2]\n", "The request is not a JSON object on one line."},
        {"{\"open\": \n", "The request is not a JSON object on one line."},
        {std::string(ControlServer::requestLimit + 10, 'a'), "The request is longer than 8 MiB."},
        {"{\"x\":\"" + std::string(ControlServer::requestLimit, 'a') + "\"}\n", "The request is longer than 8 MiB."},
    };
    for (const auto& [bytes, message] : cases)
        EXPECT_EQ(exchange(bytes), json({{"error", message}}).dump() + "\n") << bytes.substr(0, 20);
    EXPECT_TRUE(requests.empty());
    // A request right at the bound is read.
    const std::string padded = "{\"x\":\"" + std::string(ControlServer::requestLimit - 8, 'a') + "\"}";
    // The padding makes the line exactly as long as the limit: 6 bytes before it, limit - 8 of it
    // and 2 after. The newline doesn't count.
    EXPECT_EQ(exchange(padded + "\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
}

TEST_F(ControlServerTest, AnotherUsersClientIsRefused) {
    serve(::getuid() + 1);
    EXPECT_EQ(exchange("{}\n"), "{\"error\":\"This Kestrel VM instance serves another user.\"}\n");
    // The refusal comes before the handler, so nothing of a stranger's request reaches it.
    EXPECT_TRUE(requests.empty());
}

TEST_F(ControlServerTest, SilentAndVanishingClientsHoldUpNobody) {
    serve();
    const int silent = connect();
    const int halfway = connect();
    fakes::writeAll(halfway, "{\"x\":");  // and then nothing
    const int leaving = connect();
    fakes::writeAll(leaving, "{\"later\":true}\n");
    // The request has to be with the handler before its client leaves, or there would be no reply
    // to answer late. The assertion also guards held[0] below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.size() == 1; }, 5000));
    ::shutdown(leaving, SHUT_RDWR);

    EXPECT_EQ(exchange("{\"a\":1}\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
    // The answer to the client that left goes nowhere, without harm.
    held[0]->send({{"out", "late"}});
    // The exchange above kept the event loop turning, so by now the server has noticed that the
    // client is gone.
    EXPECT_FALSE(held[0]->connected());
    held[0]->finish({{"exit", 0}});
    EXPECT_EQ(exchange("{\"b\":1}\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
    (void)silent;
}

TEST_F(ControlServerTest, IdleConnectionsNeverKeepARequestOut) {
    serve();
    std::vector<int> idle;
    // These 64 connections send nothing. The request after them is one more than the server keeps,
    // so the oldest has to go.
    for (int count = 0; count < 64; ++count) idle.push_back(connect());
    EXPECT_EQ(exchange("{\"a\":1}\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
    // The oldest idle ones made room, and were told why.
    EXPECT_EQ(answer(idle.front()),
              json({{"error", "No request arrived before newer clients needed the room. Try again."}}).dump() + "\n");
    // Commands under way are not let go for newer clients.
    const int working = connect();
    fakes::writeAll(working, "{\"later\":true}\n");
    // Until its request has been read this client would count as idle, so the flood of new ones
    // starts after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.size() == 1; }, 5000));
    for (int count = 0; count < 64; ++count) connect();
    EXPECT_EQ(exchange("{\"b\":1}\n"), "{\"out\":\"seen\"}\n{\"exit\":0}\n");
    ASSERT_TRUE(held[0]->connected());
    held[0]->finish({{"exit", 0}});
    // The exit status is the whole answer, since the handler sends no output for a "later"
    // request.
    EXPECT_EQ(answer(working), "{\"exit\":0}\n");
}

TEST_F(ControlServerTest, TheClientShowsTheInstancesRefusal) {
    serve(::getuid() + 1);
    const auto [status, text] = command(socket, cli::commandRequest(Invocation{}));
    EXPECT_EQ(status, exitFailure);
    // The server's message has no newline in it; the client adds one. Ordinary output is passed on
    // as it is, as "seen" in the next test shows.
    EXPECT_EQ(text, "This Kestrel VM instance serves another user.\n") << "not a claim that the instance ended";
}

TEST_F(ControlServerTest, ASocketPathLongerThanAUnixAddressIsServedAndReached) {
    socket = directory.path() / std::string(120, 'd') / "2e56aa36f538b33b.socket";
    // Makes sure that the path really is too long, or the test would pass without trying anything.
    // The folder name of 120 characters alone exceeds the 108 bytes a Unix address holds on Linux.
    ASSERT_GT(socket.string().size(), UnixAddress::pathLimit);
    fs::create_directories(socket.parent_path());
    serve();
    EXPECT_TRUE(fs::exists(socket));
    const auto [status, text] = command(socket, json{{"a", 1}});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, "seen");
    server->close();
    EXPECT_FALSE(fs::exists(socket));
}

TEST(ControlClientTest, AServerOfAnotherUserIsToldNothing) {
    // Another user's listener can't be set up everywhere, so the test is skipped where it isn't
    // available.
    if (!fakes::ForeignListener::available()) GTEST_SKIP() << fakes::ForeignListener::unavailable;
    testing::TemporaryDirectory directory;
    const fs::path socket = directory.path() / "2e56aa36f538b33b.socket";
    fakes::ForeignListener foreign(socket.string());
    ASSERT_TRUE(foreign.listening());
    EXPECT_EQ(refusal([&] { cli::ControlClient::connect(socket, ::getuid()); }),
              "The control socket " + socket.string() + " is served by another user (" +
                  userName(fakes::ForeignListener::nobody) + "); nothing was sent to it. Remove " +
                  directory.path().string() + ", or ask an administrator to, then try again.");
    // The owner is checked before anything is written: the listener has received zero bytes, not
    // merely an incomplete request.
    EXPECT_EQ(foreign.received(), 0L);
}

TEST_F(ControlServerTest, AStaleSocketIsReplacedAndClosingRemovesIt) {
    // Closing a Unix socket leaves its file behind, and binding to an existing path fails. The
    // server therefore has to clear the leftover away before it can listen.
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
