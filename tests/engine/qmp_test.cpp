// The QMP client against a scripted peer on a real Unix socket, and once
// against a real QEMU.
#include "engine/qmp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <variant>

#include "core/qemu_plan.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// A short private directory: socket paths must stay under 104 bytes.
class SocketDirectory {
public:
    SocketDirectory() {
        char pattern[] = "/tmp/kqmp-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~SocketDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // A file name that makes the whole path exactly `length` bytes long.
    std::string fileOfLength(std::size_t length) const { return file(std::string(length - path.size() - 1, 's')); }

    std::string path;
};

// One accepted connection of the fake peer.
class Connection {
public:
    explicit Connection(int descriptor) : descriptor(descriptor) {}

    void write(const std::string& bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t count = ::send(descriptor, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (count <= 0) return;  // the client gave up; its error is what the test checks
            written += static_cast<std::size_t>(count);
        }
    }
    // One request line including its "\r\n"; empty when the client closed.
    std::string readLine() {
        for (;;) {
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                lines.push_back(line);
                return line;
            }
            if (!waitReadable()) return {};
            char chunk[4096];
            const ssize_t count = recv(descriptor, chunk, sizeof chunk, 0);
            if (count <= 0) return {};
            pending.append(chunk, static_cast<std::size_t>(count));
        }
    }
    // Waits (bounded) for the client to close its end.
    void waitForClose() {
        while (waitReadable()) {
            char chunk[4096];
            if (recv(descriptor, chunk, sizeof chunk, 0) <= 0) return;
        }
    }
    // The usual start: greeting, then the capabilities request and its answer.
    void handshake() {
        write(R"({"QMP": {"version": {}, "capabilities": ["oob"]}})"
              "\r\n");
        readLine();
        write("{\"return\": {}}\r\n");
    }

    std::vector<std::string> lines;

private:
    bool waitReadable() {
        pollfd entry{descriptor, POLLIN, 0};
        return poll(&entry, 1, 15'000) > 0;
    }
    int descriptor;
    std::string pending;
};

using Script = std::function<void(Connection&)>;

// Listens on a path and runs one script for the first connection it accepts.
class FakePeer {
public:
    FakePeer(const std::string& path, Script script) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0)
            throw std::runtime_error("fake peer cannot listen on " + path);
        worker = std::thread([this, script = std::move(script)] {
            pollfd entry{listener, POLLIN, 0};
            while (!stopping) {
                if (poll(&entry, 1, 20) <= 0) continue;
                const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                accepted = true;
                Connection connection(client);
                script(connection);
                requests = connection.lines;
                close(client);
                return;
            }
        });
    }
    ~FakePeer() {
        stopping = true;
        if (worker.joinable()) worker.join();
        close(listener);
    }
    // Waits for the script to end and returns the request lines it read.
    std::vector<std::string> finish() {
        stopping = true;
        if (worker.joinable()) worker.join();
        return requests;
    }

    std::atomic<bool> accepted = false;

private:
    int listener = -1;
    std::atomic<bool> stopping = false;
    std::thread worker;
    std::vector<std::string> requests;
};

// What a call ended with: the returned bytes or the error's message.
using Outcome = std::variant<std::string, VMError>;

Outcome run(const std::string& path, const std::string& name = "query-status",
            const nlohmann::json& arguments = nlohmann::json::object()) {
    try {
        return QMP::exchange(path, name, arguments);
    } catch (const VMError& error) {
        return error;
    }
}

// QCoro::waitFor never returns when the task throws (0.8 drops the exception
// inside its helper coroutine), so the outcome travels as a plain struct (a
// returned exception_ptr, even inside a variant, would be rethrown by QCoro).
struct Awaited {
    std::string value;
    std::exception_ptr error;
};

QCoro::Task<Awaited> capture(QCoro::Task<std::string> task) {
    try {
        // A co_await inside a braced initializer is destroyed twice by GCC 12.
        std::string value = co_await std::move(task);
        co_return Awaited{std::move(value), nullptr};
    } catch (...) {
        co_return Awaited{{}, std::current_exception()};
    }
}

std::string awaitResult(QCoro::Task<std::string> task) {
    auto result = QCoro::waitFor(capture(std::move(task)));
    if (result.error) std::rethrow_exception(result.error);
    return result.value;
}

std::string describe(const Outcome& outcome) {
    if (const auto* value = std::get_if<std::string>(&outcome)) return "returned " + *value;
    return "failed with \"" + std::get<VMError>(outcome).message() + "\"";
}

std::size_t openDescriptors() {
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

std::string events(int count) {
    std::string lines;
    for (int index = 0; index < count; ++index)
        lines += R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "STOP"})"
                 "\r\n";
    return lines;
}

TEST(QMP, SendsCompactRequestLinesAndReturnsTheAnswer) {
    SocketDirectory directory;
    const auto path = directory.file("qmp.sock");
    FakePeer peer(path, [](Connection& connection) {
        connection.handshake();
        connection.readLine();
        connection.write(R"({"return": {"status": "completed", "total-time": 12}})"
                         "\r\n");
        connection.waitForClose();
    });

    const auto outcome = run(path, "migrate", {{"uri", "file:/tmp/a b/Session.pending"}});

    EXPECT_EQ(describe(outcome), R"(returned {"status":"completed","total-time":12})");
    const auto requests = peer.finish();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[0]),
              (nlohmann::json{{"execute", "qmp_capabilities"}, {"arguments", nlohmann::json::object()}}));
    EXPECT_EQ(nlohmann::json::parse(requests[1]),
              (nlohmann::json{{"execute", "migrate"}, {"arguments", {{"uri", "file:/tmp/a b/Session.pending"}}}}));
    for (const auto& request : requests)  // one compact line ended by CR LF
        EXPECT_EQ(request, nlohmann::json::parse(request).dump() + "\r\n");
}

struct ScriptCase {
    std::string title;
    Script script;
    std::string expected;  // as describe() prints it
};

TEST(QMP, ReplyFramingAndAnswers) {
    const std::vector<ScriptCase> cases = {
        {"greeting without QMP member",
         [](Connection& c) {
             c.write(R"({"hello": {}})"
                     "\r\n");
             c.waitForClose();
         },
         R"(failed with "Invalid Windows control handshake.")"},
        {"lines split across reads are joined",
         [](Connection& c) {
             c.write(R"({"QMP": {"ver)");
             std::this_thread::sleep_for(50ms);
             c.write("sion\": {}}}\r\n");
             c.readLine();
             c.write("{\"return\": {}}\r\n");
             c.readLine();
             c.write(R"({"return": {"running": tr)");
             std::this_thread::sleep_for(50ms);
             c.write("ue}}\r");
             std::this_thread::sleep_for(50ms);
             c.write("\n");
             c.waitForClose();
         },
         R"(returned {"running":true})"},
        {"two messages in one read are both served",
         [](Connection& c) {
             // The capabilities answer arrives with the greeting, before the
             // request it answers: the client must take it from its buffer.
             c.write(R"({"QMP": {}})"
                     "\r\n{\"return\": {}}\r\n");
             c.readLine();
             c.readLine();
             c.write("{\"return\": {}}\n{\"return\": \"second\"}\n");
             c.waitForClose();
         },
         R"(returned {})"},
        {"events before the answer are skipped",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write(events(3) + R"({"return": "ok"})"
                                 "\r\n");
             c.waitForClose();
         },
         R"(returned "ok")"},
        {"a bare number is returned as JSON",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write("{\"return\": 42}\n");
             c.waitForClose();
         },
         R"(returned 42)"},
        {"error object with desc",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write(R"({"error": {"class": "GenericError", "desc": "Migration is disabled, sorry"}})"
                     "\r\n");
             c.waitForClose();
         },
         R"(failed with "Migration is disabled, sorry")"},
        {"error object without desc string",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write(R"({"error": {"class": "GenericError", "desc": 7}})"
                     "\r\n");
             c.waitForClose();
         },
         R"(failed with "Windows rejected the command.")"},
        {"error that is not an object is skipped like an event",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write(R"({"error": "plain"})"
                     "\r\n"
                     R"({"return": {"status": "paused"}})"
                     "\r\n");
             c.waitForClose();
         },
         R"(returned {"status":"paused"})"},
        {"error answering the capabilities request",
         [](Connection& c) {
             c.write(R"({"QMP": {}})"
                     "\r\n");
             c.readLine();
             c.write(
                 R"({"error": {"class": "CommandNotFound", "desc": "Capabilities negotiation is already complete"}})"
                 "\r\n");
             c.waitForClose();
         },
         R"(failed with "Capabilities negotiation is already complete")"},
        {"JSON values that are not objects are skipped",
         [](Connection& c) {
             c.write(
                 "[1, 2]\r\n\"text\"\r\n"
                 R"({"QMP": {}})"
                 "\r\n");
             c.readLine();
             c.write("{\"return\": {}}\r\n");
             c.readLine();
             c.write("[{\"return\": 1}]\r\nnull\r\n{\"return\": 2}\r\n");
             c.waitForClose();
         },
         R"(returned 2)"},
        {"99 events and then the answer",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write(events(99) + "{\"return\": {}}\r\n");
             c.waitForClose();
         },
         R"(returned {})"},
        {"100 events without an answer",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write(events(100) + "{\"return\": {}}\r\n");
             c.waitForClose();
         },
         R"(failed with "Windows did not acknowledge the control command.")"},
        {"peer closes after the greeting",
         [](Connection& c) {
             c.write(R"({"QMP": {}})"
                     "\r\n");
             c.readLine();
         },
         R"(failed with "The Windows control channel closed or timed out.")"},
        {"peer closes in the middle of the answer",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write(R"({"return": {)");
         },
         R"(failed with "The Windows control channel closed or timed out.")"},
        {"a mebibyte without a line feed",
         [](Connection& c) {
             c.write(std::string(0x100000 + 8192, ' '));
             c.waitForClose();
         },
         R"(failed with "The Windows control channel closed or timed out.")"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.title);
        SocketDirectory directory;
        const auto path = directory.file("qmp.sock");
        FakePeer peer(path, testCase.script);
        EXPECT_EQ(describe(run(path)), testCase.expected);
    }
}

TEST(QMP, ALineThatIsNotJSONFailsWithTheParsersError) {
    SocketDirectory directory;
    const auto path = directory.file("qmp.sock");
    FakePeer peer(path, [](Connection& c) {
        c.handshake();
        c.readLine();
        c.write("{\"return\": \r\n");
        c.waitForClose();
    });
    EXPECT_THROW(QMP::exchange(path, "stop"), nlohmann::json::parse_error);
}

TEST(QMP, SilentPeerTimesOutAfterFourSeconds) {
    SocketDirectory directory;
    const auto path = directory.file("qmp.sock");
    FakePeer peer(path, [](Connection& c) {
        c.write(R"({"QMP": {}})");  // no line feed, then silence
        c.waitForClose();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(run(path)), R"(failed with "The Windows control channel closed or timed out.")");
    // Checks the time-out is the one that ended the call, not a peer close.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3900ms);
}

TEST(QMP, NothingListeningIsNotReady) {
    SocketDirectory directory;
    const auto missing = directory.file("qmp.sock");
    // A socket file whose listener has gone away is refused, not timed out.
    const auto stale = directory.file("stale.sock");
    {
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, stale.data(), stale.size());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(listener);
    }
    const auto descriptorsBefore = openDescriptors();
    for (const auto& path : {missing, stale, std::string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(describe(run(path)),
                  R"(failed with "Windows is not ready for controls yet. Try again in a moment.")");
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a failed connect leaked its socket";
}

TEST(QMP, SocketPathLimitIs103Bytes) {
    SocketDirectory directory;
    const auto longest = directory.fileOfLength(103);
    const auto tooLong = directory.fileOfLength(104);
    ASSERT_EQ(longest.size(), 103u);
    ASSERT_EQ(tooLong.size(), 104u);

    FakePeer reachable(longest, [](Connection& c) {
        c.handshake();
        c.readLine();
        c.write("{\"return\": {}}\r\n");
        c.waitForClose();
    });
    EXPECT_EQ(describe(run(longest)), "returned {}");

    // Linux itself could reach this one; the client refuses before connecting.
    FakePeer unreachable(tooLong, [](Connection& c) { c.handshake(); });
    EXPECT_EQ(describe(run(tooLong)), R"(failed with "The Windows control socket path is too long.")");
    unreachable.finish();
    EXPECT_FALSE(unreachable.accepted);
}

TEST(QMP, CommandRunsOffTheMainThreadAndKeepsTheErrorType) {
    SocketDirectory directory;
    const auto path = directory.file("qmp.sock");
    FakePeer peer(path, [](Connection& c) {
        c.handshake();
        c.readLine();
        std::this_thread::sleep_for(300ms);
        c.write(R"({"error": {"class": "GenericError", "desc": "not now"}})"
                "\r\n");
        c.waitForClose();
    });
    // The main thread's event loop must keep running while the call waits.
    bool ticked = false;
    QTimer::singleShot(50ms, [&] { ticked = true; });
    try {
        awaitResult(QMP::command(path, "cont"));
        ADD_FAILURE() << "the error answer was not thrown";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "not now");
    }
    EXPECT_TRUE(ticked);

    EXPECT_THROW(awaitResult(QMP::command(directory.file("absent.sock"), "cont")), VMError);
}

// A QEMU with no machine at all still serves QMP: enough to check the client
// against the real server. Its name and socket path carry commas, escaped the
// way launch plans escape them, to show QEMU reads them back unchanged.
TEST(QMP, TalksToARealQEMU) {
    const QString qemu = QString::fromStdString(QEMUTools{}.intelBinary);
    if (!std::filesystem::exists(qemu.toStdString())) GTEST_SKIP() << "QEMU is not installed";
    SocketDirectory directory;
    const auto folder = directory.file("a,b");
    std::filesystem::create_directory(folder);
    const auto path = folder + "/qmp.sock";
    const std::string name = "x,debug-threads=on";
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Even a crashing test must not leave QEMU behind.
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(
        qemu, {"-name", QString::fromStdString(QEMUPlan::field(name)), "-machine", "none", "-display", "none",
               "-nodefaults", "-qmp", QString::fromStdString("unix:" + QEMUPlan::field(path) + ",server=on,wait=off")});
    ASSERT_TRUE(process.waitForStarted());

    std::optional<std::string> status;
    for (int attempt = 0; attempt < 100 && !status; ++attempt) {
        try {
            status = awaitResult(QMP::command(path, "query-status"));
        } catch (const VMError&) {
            std::this_thread::sleep_for(100ms);  // the socket is not there yet
        }
    }
    ASSERT_TRUE(status.has_value());
    const auto answer = nlohmann::json::parse(*status);
    EXPECT_TRUE(answer.at("status").is_string()) << *status;
    EXPECT_TRUE(answer.at("running").is_boolean()) << *status;
    EXPECT_EQ(nlohmann::json::parse(awaitResult(QMP::command(path, "query-name"))), (nlohmann::json{{"name", name}}));

    // A rejected command carries QEMU's own description.
    try {
        awaitResult(QMP::command(path, "no-such-command"));
        ADD_FAILURE() << "QEMU accepted an unknown command";
    } catch (const VMError& error) {
        EXPECT_NE(std::string(error.what()).find("no-such-command"), std::string::npos) << error.what();
    }

    EXPECT_EQ(awaitResult(QMP::command(path, "quit")), "{}");
    if (!process.waitForFinished(10'000)) {
        process.kill();
        process.waitForFinished();
        FAIL() << "QEMU did not quit";
    }
}

}  // namespace
}  // namespace kestrel
