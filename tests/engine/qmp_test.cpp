// The QMP client and its typed commands against a scripted peer on a real
// Unix socket, and once against a real QEMU.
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
#include "engine/qmp_commands.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// A short private directory: socket paths must stay under 104 bytes.
class SocketDirectory {
public:
    // mkdtemp creates the directory and replaces the six X's in place, which is why the pattern is
    // a writable array and not a string constant.
    SocketDirectory() {
        char pattern[] = "/tmp/kqmp-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~SocketDirectory() {
        std::error_code ignored;
        // The overload taking an error_code reports file system errors there instead of throwing,
        // which matters inside a destructor.
        std::filesystem::remove_all(path, ignored);
    }
    // Joins the name to the directory and creates nothing: the tests bind a socket there, or leave
    // the path absent on purpose.
    std::string file(const std::string& name) const { return path + "/" + name; }
    // A file name that makes the whole path exactly `length` bytes long.
    std::string fileOfLength(std::size_t length) const { return file(std::string(length - path.size() - 1, 's')); }

    // Has no trailing slash, so fileOfLength() counts one byte for the separator. The pattern
    // gives 16 bytes, so a request for 103 appends 103 - 16 - 1 = 86 letters after the slash.
    std::string path;
};

// One accepted connection of the fake peer.
class Connection {
public:
    // Borrows the descriptor: FakePeer's worker closes it once the script has returned, so a
    // script must not keep the connection.
    explicit Connection(int descriptor) : descriptor(descriptor) {}

    void write(const std::string& bytes) {
        std::size_t written = 0;
        // send() may take only part of the bytes, so the loop carries on from the first unsent
        // one. MSG_NOSIGNAL turns a client that has gone away into an error return; without it
        // SIGPIPE would end the whole test process.
        while (written < bytes.size()) {
            const ssize_t count = ::send(descriptor, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (count <= 0) return;  // the client gave up; its error is what the test checks
            written += static_cast<std::size_t>(count);
        }
    }
    // One request line including its "\r\n"; empty when the client closed.
    std::string readLine() {
        // Looks in the buffer before it touches the socket, so when two requests arrive in one
        // chunk the second call is served without waiting for more data.
        for (;;) {
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                // Records complete lines only. Bytes cut off by a close stay in the buffer and do
                // not appear among the requests a test examines.
                lines.push_back(line);
                return line;
            }
            // Fifteen seconds of silence also give an empty line, so an empty result does not
            // prove that the client closed.
            if (!waitReadable()) return {};
            char chunk[4096];
            const ssize_t count = recv(descriptor, chunk, sizeof chunk, 0);
            if (count <= 0) return {};
            pending.append(chunk, static_cast<std::size_t>(count));
        }
    }
    // Waits (bounded) for the client to close its end.
    void waitForClose() {
        // Whatever still arrives is thrown away and not recorded. A script ends with this call to
        // keep its side open, so that the client is the one to finish; returning earlier would
        // close the connection and could look to the client like a dropped channel.
        while (waitReadable()) {
            char chunk[4096];
            if (recv(descriptor, chunk, sizeof chunk, 0) <= 0) return;
        }
    }
    // The usual start: greeting, then the capabilities request and its answer.
    void handshake() {
        // The peer speaks first in QMP: the client waits for this greeting before it sends
        // anything.
        write(R"({"QMP": {"version": {}, "capabilities": ["oob"]}})"
              "\r\n");
        // Recorded like any other request, so after a handshake the capabilities request is entry
        // 0 of the list and the command under test is entry 1.
        readLine();
        write("{\"return\": {}}\r\n");
    }

    // Request lines in the order they were read, line endings included. FakePeer copies them out
    // when the script ends.
    std::vector<std::string> lines;

    // Whether the client wrote (or closed) within the time.
    bool readableWithin(int milliseconds) {
        // Consumes nothing, so a later read still sees the data. poll also reports a hang-up here,
        // which is how the trickling script notices that the client has left.
        pollfd entry{descriptor, POLLIN, 0};
        return poll(&entry, 1, milliseconds) > 0;
    }

private:
    bool waitReadable() {
        // The bound is far above the four seconds after which the client is expected to give up,
        // so a correct client ends the wait first, while a broken one cannot hang the test run for
        // good.
        pollfd entry{descriptor, POLLIN, 0};
        return poll(&entry, 1, 15'000) > 0;
    }
    int descriptor;
    // Bytes received but not yet returned by readLine(): the rest of a chunk after its first line,
    // or the start of an unfinished line.
    std::string pending;
};

using Script = std::function<void(Connection&)>;

// Listens on a path and runs one script for the first connection it accepts.
class FakePeer {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor has returned, even if the worker has not yet run.
    FakePeer(const std::string& path, Script script) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // No terminator is copied; the zeroed structure supplies it. Linux has 108 bytes for the
        // path, so the 104-byte one used below still fits, but a longer name must not be passed
        // in.
        std::memcpy(address.sun_path, path.data(), path.size());
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0)
            throw std::runtime_error("fake peer cannot listen on " + path);
        // The worker uses this object through `this`, so the peer must stay in place until the
        // thread is joined, which both finish() and the destructor do.
        worker = std::thread([this, script = std::move(script)] {
            pollfd entry{listener, POLLIN, 0};
            while (!stopping) {
                // Waking every 20 ms lets the loop notice the stop flag when no client connects. A
                // blocking accept would leave the destructor's join waiting.
                if (poll(&entry, 1, 20) <= 0) continue;
                const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                // Set before the script runs, so it tells that a client got through even if the
                // script then fails to read anything.
                accepted = true;
                Connection connection(client);
                script(connection);
                // Written without a lock: finish() reads the list only after joining this thread,
                // and the join orders the two accesses.
                requests = connection.lines;
                // Closing here is what a script without waitForClose() relies on: by returning, it
                // makes the client see the channel drop.
                close(client);
                return;
            }
        });
    }
    ~FakePeer() {
        // The flag stops only the wait for a client. A script already running is left to end by
        // itself, and the join waits for it.
        stopping = true;
        if (worker.joinable()) worker.join();
        // Closed after the join, because until then the worker may still be polling or accepting
        // on this descriptor.
        close(listener);
    }
    // Waits for the script to end and returns the request lines it read.
    std::vector<std::string> finish() {
        // Call it after the client's call has returned. Raising the flag earlier could end the
        // loop before the connection was accepted and leave the list empty. The destructor may
        // still run afterwards, as it checks joinable() again.
        stopping = true;
        if (worker.joinable()) worker.join();
        return requests;
    }

    // Atomic because the worker sets it while the test thread may read it.
    std::atomic<bool> accepted = false;

private:
    int listener = -1;
    std::atomic<bool> stopping = false;
    std::thread worker;
    std::vector<std::string> requests;
};

// What a call ended with: the returned bytes or the error's message.
using Outcome = std::variant<std::string, VMError>;

// Turns the client's two endings into one value the tables can compare. Only VMError is caught;
// another exception, such as a JSON parse error, passes through to the test.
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
    // Meaningful only while `error` is null; on failure it is left empty.
    std::string value;
    std::exception_ptr error;
};

// Takes the task by value so that it lives in this coroutine's frame for as long as it is awaited.
// Nothing is thrown out of here: a failure becomes an ordinary result.
QCoro::Task<Awaited> capture(QCoro::Task<std::string> task) {
    try {
        // A co_await inside a braced initializer is destroyed twice by GCC 12.
        std::string value = co_await std::move(task);
        co_return Awaited{std::move(value), nullptr};
    } catch (...) {
        co_return Awaited{{}, std::current_exception()};
    }
}

// Drives a task to its end from plain test code. waitFor runs a Qt event loop meanwhile, so timers
// go on firing, and the exception is rethrown only after that loop has ended, with its original
// type.
std::string awaitResult(QCoro::Task<std::string> task) {
    auto result = QCoro::waitFor(capture(std::move(task)));
    if (result.error) std::rethrow_exception(result.error);
    return result.value;
}

// Failures in the words of a Windows session, the client's original texts.
std::string describe(const Outcome& outcome) {
    // Success and failure get different prefixes, so an answer whose text resembles an error
    // message cannot be taken for a failure.
    if (const auto* value = std::get_if<std::string>(&outcome)) return "returned " + *value;
    return "failed with \"" + QMP::describe(std::get<VMError>(outcome), QMP::Subject::windows).message() + "\"";
}

std::size_t openDescriptors() {
    // The iterator's own descriptor is counted too. It is there in both measurements, so the
    // totals can be compared with each other but are one higher than what the rest of the process
    // holds.
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Builds messages that carry neither a `return` nor an `error` member, so the client has to read
// past each of them to find an answer.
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

    // The space in the file name checks that an argument reaches the peer as JSON text, with no
    // splitting or quoting of its own.
    const auto outcome = run(path, "migrate", {{"uri", "file:/tmp/a b/Session.pending"}});

    EXPECT_EQ(describe(outcome), R"(returned {"status":"completed","total-time":12})");
    const auto requests = peer.finish();
    // Fatal on purpose: the lines below index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[0]),
              (nlohmann::json{{"execute", "qmp_capabilities"}, {"arguments", nlohmann::json::object()}}));
    EXPECT_EQ(nlohmann::json::parse(requests[1]),
              (nlohmann::json{{"execute", "migrate"}, {"arguments", {{"uri", "file:/tmp/a b/Session.pending"}}}}));
    // dump() without arguments writes no spaces and sorts the keys, so comparing with the
    // re-dumped text fixes the exact bytes of the line and not just its meaning.
    for (const auto& request : requests)  // one compact line ended by CR LF
        EXPECT_EQ(request, nlohmann::json::parse(request).dump() + "\r\n");
}

// One row of the framing table: what the peer does and how the client's call must end.
struct ScriptCase {
    std::string title;
    Script script;
    std::string expected;  // as describe() prints it
};

TEST(QMP, ReplyFramingAndAnswers) {
    const std::vector<ScriptCase> cases = {
        {"greeting without QMP member",
         [](Connection& c) {
             // An object without the expected member fails at once, unlike values that are not
             // objects, which a later case shows being skipped.
             c.write(R"({"hello": {}})"
                     "\r\n");
             c.waitForClose();
         },
         R"(failed with "Invalid Windows control handshake.")"},
        {"lines split across reads are joined",
         [](Connection& c) {
             c.write(R"({"QMP": {"ver)");
             // The pause makes it likely that the client reads the first part by itself. Sent back
             // to back, both halves could arrive in one read and the joining would go untested.
             std::this_thread::sleep_for(50ms);
             c.write("sion\": {}}}\r\n");
             c.readLine();
             c.write("{\"return\": {}}\r\n");
             c.readLine();
             c.write(R"({"return": {"running": tr)");
             std::this_thread::sleep_for(50ms);
             // Splits even the line ending: the carriage return comes alone, and the message is
             // complete only with the line feed that follows.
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
             // The capabilities request was already answered above, so the first of these two
             // answers the command and the second is left unused. The bare line feeds show that
             // the carriage return is optional.
             c.write("{\"return\": {}}\n{\"return\": \"second\"}\n");
             c.waitForClose();
         },
         R"(returned {})"},
        {"events before the answer are skipped",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             // The answer is a JSON string and comes back with its quotes: the client returns the
             // value as JSON text and not as the bare characters.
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
             // A number where the text should be: the client must neither fail on the type nor
             // print 7, but fall back to its own sentence.
             c.write(R"({"error": {"class": "GenericError", "desc": 7}})"
                     "\r\n");
             c.waitForClose();
         },
         R"(failed with "Windows rejected the command.")"},
        {"error that is not an object is skipped like an event",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             // The call goes on to the next message and succeeds, so a string under `error` does
             // not count as a refusal.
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
             // A refusal at this early step is reported with the peer's own words, just as for the
             // command itself.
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
             // An array is passed over even though an object inside it has a `return` member; only
             // the third line, an object itself, is the answer.
             c.write("[{\"return\": 1}]\r\nnull\r\n{\"return\": 2}\r\n");
             c.waitForClose();
         },
         R"(returned 2)"},
        {"99 events and then the answer",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             // The answer is the 100th message after the handshake, the last place at which it is
             // still accepted.
             c.write(events(99) + "{\"return\": {}}\r\n");
             c.waitForClose();
         },
         R"(returned {})"},
        {"100 events without an answer",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             // One event more than in the case before puts the answer in 101st place, beyond what
             // the client will read through, so it reports a missing acknowledgement although the
             // answer was sent.
             c.write(events(100) + "{\"return\": {}}\r\n");
             c.waitForClose();
         },
         R"(failed with "Windows did not acknowledge the control command.")"},
        {"peer closes after the greeting",
         [](Connection& c) {
             c.write(R"({"QMP": {}})"
                     "\r\n");
             // Reading the request first makes sure the client has accepted the greeting, so the
             // close hits the wait for the capabilities answer.
             c.readLine();
         },
         R"(failed with "The Windows control channel closed or timed out.")"},
        {"peer closes in the middle of the answer",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             // Returning right after this closes the connection. The unfinished line must be
             // reported as a closed channel and not handed to the JSON parser.
             c.write(R"({"return": {)");
         },
         R"(failed with "The Windows control channel closed or timed out.")"},
        {"a mebibyte without a line feed",
         [](Connection& c) {
             // 1,048,576 + 8,192 bytes, so the client passes the mebibyte while data is still
             // coming. It may hang up before all is sent, in which case write() simply returns.
             c.write(std::string(0x100000 + 8192, ' '));
             c.waitForClose();
         },
         R"(failed with "The Windows control channel closed or timed out.")"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.title);
        SocketDirectory directory;
        const auto path = directory.file("qmp.sock");
        // Each case has its own directory and peer. The peer is declared second and so destroyed
        // first: its worker has ended before the directory is removed.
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
    // Calls the client directly because the point is the exception's type: a malformed line
    // surfaces as the JSON library's error and not as a VMError.
    EXPECT_THROW(QMP::exchange(path, "stop"), nlohmann::json::parse_error);
}

TEST(QMP, SilentPeerTimesOutAfterFourSeconds) {
    SocketDirectory directory;
    const auto path = directory.file("qmp.sock");
    FakePeer peer(path, [](Connection& c) {
        // The text is a valid greeting, but without its line feed it is no message yet, so the
        // client has to go on waiting.
        c.write(R"({"QMP": {}})");  // no line feed, then silence
        c.waitForClose();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(run(path)), R"(failed with "The Windows control channel closed or timed out.")");
    // Checks the time-out is the one that ended the call, not a peer close.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3900ms);
}

// However the peer trickles bytes, and whether or not it accepts at all (a
// stopped QEMU's socket still queues connections), an exchange ends at its
// deadline with the closed-or-timed-out sentence.
TEST(QMP, AnExchangeEndsAtItsDeadlineWhateverThePeerDoes) {
    // Each case sets up its own kind of peer and then invokes the call it is handed, because the
    // peer has to exist before the exchange starts and stay until it ends.
    struct Case {
        const char* name;
        std::function<void(SocketDirectory&, const std::string&, std::function<Outcome()>)> run;
    };
    const auto trickling = [](Connection& c) {
        c.handshake();
        c.readLine();
        // An event every half second, never an answer: each read is short of
        // the silence bound, and fewer than a hundred messages arrive.
        for (int event = 0; event < 40 && !c.readableWithin(500); ++event) c.write(events(1));
    };
    const Case cases[] = {
        {"events without an answer",
         [&](SocketDirectory&, const std::string& path, std::function<Outcome()> call) {
             FakePeer peer(path, trickling);
             EXPECT_EQ(describe(call()), R"(failed with "The Windows control channel closed or timed out.")");
         }},
        {"a listener that accepts nothing",
         [](SocketDirectory&, const std::string& path, std::function<Outcome()> call) {
             const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::memcpy(address.sun_path, path.data(), path.size());
             ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             // A backlog of 0 keeps the queue as short as the system allows, so a few waiting
             // clients are enough to fill it.
             ASSERT_EQ(listen(listener, 0), 0);
             // Fills the backlog as earlier callers would have.
             std::vector<int> queued;
             for (int index = 0; index < 4; ++index) {
                 // Non-blocking, because a connect to a full queue would otherwise block the test
                 // itself. The results are ignored: some of the four may be refused, which just
                 // means the queue is already full.
                 const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                 ::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address);
                 queued.push_back(waiting);
             }
             EXPECT_EQ(describe(call()), R"(failed with "The Windows control channel closed or timed out.")");
             // Closed only after the call, so that the queue stays full during the whole exchange.
             for (const int waiting : queued) close(waiting);
             close(listener);
         }},
    };
    for (const Case& example : cases) {
        SCOPED_TRACE(example.name);
        SocketDirectory directory;
        const auto path = directory.file("qmp.sock");
        example.run(directory, path, [&]() -> Outcome {
            const auto started = std::chrono::steady_clock::now();
            Outcome outcome;
            try {
                // Bypasses run() to pass a deadline of its own, shorter than the four seconds
                // allowed for silence, so that it is the deadline that ends the call.
                outcome = QMP::exchange(path, "query-status", nlohmann::json::object(), 2s);
            } catch (const VMError& error) {
                outcome = error;
            }
            const auto took = std::chrono::steady_clock::now() - started;
            // The lower bound rules out an early refusal that happens to carry the same sentence;
            // the upper one shows that arriving events do not extend the time.
            EXPECT_GE(took, 1900ms);
            EXPECT_LT(took, 4s) << "the exchange outlived its deadline";
            return outcome;
        });
    }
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
        // Closing a Unix socket does not remove its file, so the path remains with nobody behind
        // it.
        close(listener);
    }
    // Taken after the stale listener is closed, so that only descriptors opened by the failing
    // calls can change the count.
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
    // Two names one byte apart, on either side of the limit.
    const auto longest = directory.fileOfLength(103);
    const auto tooLong = directory.fileOfLength(104);
    ASSERT_EQ(longest.size(), 103u);
    ASSERT_EQ(tooLong.size(), 104u);

    // The longest permitted path must work for a complete exchange, not merely pass the length
    // check.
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
    // Joining the worker first makes the flag final; read earlier, it could miss a connection
    // about to be accepted.
    unreachable.finish();
    EXPECT_FALSE(unreachable.accepted);
}

TEST(QMP, CommandRunsOffTheMainThreadAndKeepsTheErrorType) {
    SocketDirectory directory;
    const auto path = directory.file("qmp.sock");
    FakePeer peer(path, [](Connection& c) {
        c.handshake();
        c.readLine();
        // Holds the answer back well past the 50 ms timer below, so that the timer falls due while
        // the call is still waiting.
        std::this_thread::sleep_for(300ms);
        c.write(R"({"error": {"class": "GenericError", "desc": "not now"}})"
                "\r\n");
        c.waitForClose();
    });
    // The main thread's event loop must keep running while the call waits.
    bool ticked = false;
    // Can fire only if the main thread returns to its event loop. If the command blocked that
    // thread, the flag would still be false when it is checked after the call.
    QTimer::singleShot(50ms, [&] { ticked = true; });
    try {
        awaitResult(QMP::command(path, "cont"));
        ADD_FAILURE() << "the error answer was not thrown";
    } catch (const VMError& error) {
        // The message proves that the error crossed from the working thread with its type and text
        // intact.
        EXPECT_EQ(error.message(), "not now");
    }
    EXPECT_TRUE(ticked);

    // A failure to connect, before any exchange, must reach the caller as the same type.
    EXPECT_THROW(awaitResult(QMP::command(directory.file("absent.sock"), "cont")), VMError);
}

// Each engine tells the client's failures in its own words; a program tells
// them apart by kind. QEMU's own descriptions pass unchanged.
TEST(QMP, FailuresHaveAKindAndEachEnginesWords) {
    // One failure with its kind and the sentence expected for each of the two subjects.
    struct Case {
        std::string title;
        Script script;
        VMError::Kind kind;
        std::string windows;
        std::string vm;
    };
    const std::vector<Case> cases = {
        {"peer closes",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write(R"({"return": )");
         },
         VMError::Kind::closed, "The Windows control channel closed or timed out.",
         "The VM control channel closed or timed out."},
        {"error without description",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             c.write(R"({"error": {"class": "GenericError"}})"
                     "\r\n");
             c.waitForClose();
         },
         VMError::Kind::rejected, "Windows rejected the command.", "The VM rejected the command."},
        {"QEMU's description",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             // The text begins with the very word the client uses for one of its subjects. It must
             // come out the same for both, so rewording by plain text replacement would be caught
             // here.
             c.write(R"({"error": {"class": "GenericError", "desc": "Windows is QEMU's word here"}})"
                     "\r\n");
             c.waitForClose();
         },
         VMError::Kind::rejected, "Windows is QEMU's word here", "Windows is QEMU's word here"},
        {"bad greeting",
         [](Connection& c) {
             c.write("{}\r\n");
             c.waitForClose();
         },
         VMError::Kind::failed, "Invalid Windows control handshake.", "Invalid VM control handshake."},
        {"no answer among the messages",
         [](Connection& c) {
             c.handshake();
             c.readLine();
             // A hundred events and nothing else: the client gives up on the count, with a kind
             // different from that of a closed channel.
             c.write(events(100));
             c.waitForClose();
         },
         VMError::Kind::timedOut, "Windows did not acknowledge the control command.",
         "The VM did not acknowledge the control command."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.title);
        SocketDirectory directory;
        const auto path = directory.file("qmp.sock");
        FakePeer peer(path, testCase.script);
        const auto outcome = run(path);
        // Checked before the variant is read, so an unexpected success is reported with the
        // returned text and not as a bad access.
        ASSERT_TRUE(std::holds_alternative<VMError>(outcome)) << describe(outcome);
        const auto& error = std::get<VMError>(outcome);
        EXPECT_EQ(error.kind(), testCase.kind);
        EXPECT_EQ(QMP::describe(error, QMP::Subject::windows).message(), testCase.windows);
        // Rewording must keep the kind, because callers decide by it and not by the sentence.
        EXPECT_EQ(QMP::describe(error, QMP::Subject::windows).kind(), testCase.kind);
        EXPECT_EQ(QMP::describe(error, QMP::Subject::vm).message(), testCase.vm);
        EXPECT_EQ(error.message(), testCase.vm) << "the client's own sentence names no engine";
    }

    SocketDirectory directory;
    // Nothing was created at this path. If the call succeeded all the same, std::get would throw
    // and fail the test.
    const auto notListening = std::get<VMError>(run(directory.file("none.sock")));
    EXPECT_EQ(notListening.kind(), VMError::Kind::notReady);
    EXPECT_EQ(QMP::describe(notListening, QMP::Subject::vm).message(),
              "The VM is not ready for controls yet. Try again in a moment.");
    const auto tooLong = std::get<VMError>(run(directory.fileOfLength(104)));
    // Shares its kind with a socket nobody listens on; only the sentence tells the two apart.
    EXPECT_EQ(tooLong.kind(), VMError::Kind::notReady);
    EXPECT_EQ(QMP::describe(tooLong, QMP::Subject::vm).message(), "The VM control socket path is too long.");
}

TEST(QMPCommands, StatusAnswersBecomeRunStatuses) {
    using QMP::RunStatus;
    // The last four rows show the fallback: an unlisted word, a status that is not a string, an
    // empty object and a reply that is no object all give `other` and do not throw.
    const std::vector<std::pair<std::string, RunStatus>> cases = {
        {R"({"status": "running", "running": true})", RunStatus::running},
        {R"({"status": "paused", "running": false})", RunStatus::paused},
        {R"({"status": "inmigrate"})", RunStatus::inmigrate},
        {R"({"status": "postmigrate"})", RunStatus::postmigrate},
        {R"({"status": "prelaunch"})", RunStatus::prelaunch},
        {R"({"status": "internal-error"})", RunStatus::internalError},
        {R"({"status": "guest-panicked"})", RunStatus::guestPanicked},
        {R"({"status": "colo"})", RunStatus::other},
        {R"({"status": 3})", RunStatus::other},
        {R"({})", RunStatus::other},
        {R"("running")", RunStatus::other},
    };
    for (const auto& [reply, status] : cases) EXPECT_EQ(QMP::decodeStatus(reply), status) << reply;
    EXPECT_TRUE(QMP::isFault(RunStatus::internalError));
    EXPECT_TRUE(QMP::isFault(RunStatus::guestPanicked));
    // A stopped guest is not a faulty one: neither a pause nor a shutdown may be treated as a
    // fault.
    EXPECT_FALSE(QMP::isFault(RunStatus::paused));
    EXPECT_FALSE(QMP::isFault(RunStatus::shutdown));
}

TEST(QMPCommands, MigrationAnswersBecomeProgress) {
    using QMP::MigrationStatus;
    // An empty object is a valid answer and means that there is no migration, so it differs from
    // an unknown status, which gives `other`.
    EXPECT_EQ(QMP::decodeMigration("{}").status, MigrationStatus::none);
    // No memory figures yet, hence no total to divide by; the fraction must be a plain 0.
    EXPECT_EQ(QMP::decodeMigration(R"({"status": "setup"})").fraction(), 0.0);

    // A 4 GiB guest of which a quarter is done: zero pages count as done
    // although they took only a few bytes of the stream.
    const auto active = QMP::decodeMigration(
        R"({"status": "active", "ram": {"transferred": 1048576, "remaining": 3221225472, "total": 4294967296}})");
    EXPECT_EQ(active.status, MigrationStatus::active);
    EXPECT_EQ(active.transferred, 1048576u);
    EXPECT_EQ(active.remaining, 3221225472u);
    EXPECT_EQ(active.total, 4294967296u);
    // (4294967296 - 3221225472) / 4294967296 = 0.25. Computed from the transferred bytes it would
    // be 1048576 / 4294967296, about 0.0002.
    EXPECT_DOUBLE_EQ(active.fraction(), 0.25);
    EXPECT_FALSE(active.finished());

    // `remaining` is left out and the fraction still has to reach 1.
    const auto completed = QMP::decodeMigration(R"({"status": "completed", "ram": {"total": 100}})");
    EXPECT_TRUE(completed.finished());
    EXPECT_DOUBLE_EQ(completed.fraction(), 1.0);

    const auto failed = QMP::decodeMigration(R"({"status": "failed", "error-desc": "No space left on device"})");
    EXPECT_EQ(failed.status, MigrationStatus::failed);
    // Finished means that the migration has ended, not that it succeeded, so a caller has to look
    // at the status as well.
    EXPECT_TRUE(failed.finished());
    EXPECT_EQ(failed.error, "No space left on device");
    const auto cancelled = QMP::decodeMigration(R"({"status": "cancelled", "error-desc": 7})");
    EXPECT_TRUE(cancelled.finished());
    // A description that is not a string is dropped without spoiling the rest of the answer.
    EXPECT_EQ(cancelled.error, std::nullopt);
    EXPECT_EQ(QMP::decodeMigration(R"({"status": "cancelling"})").status, MigrationStatus::other);
}

// What each typed call puts on the wire, and what it makes of the answer.
TEST(QMPCommands, TypedCallsSendTheirRequests) {
    using nlohmann::json;
    // The comma and the space must arrive unchanged: the name travels as a JSON string, where
    // neither needs the escaping used on QEMU's command line.
    const std::string file = "/tmp/a, b/Session.pending";
    // The extra pair of braces makes the value of `channels` an array with one object in it,
    // rather than the object itself.
    const json channels = {
        {"channels",
         {{{"channel-type", "main"}, {"addr", {{"transport", "file"}, {"filename", file}, {"offset", 0}}}}}}};
    // `request` may leave out the arguments; the loop below fills in the empty object that the
    // client sends in that case. `answer` is just the value to put under `return`.
    struct Case {
        std::string title;
        std::function<QCoro::Task<std::string>(QMP::Monitor)> call;
        json request;
        std::string answer;
        std::string result;
    };
    // Gives calls without a result the same type as the others, so that one table can hold both.
    // It captures nothing and takes the task by value, so the coroutine depends on no object
    // outside its frame.
    const auto done = [](QCoro::Task<> task) -> QCoro::Task<std::string> {
        co_await std::move(task);
        co_return "done";
    };
    // The lambdas refer to `done` and `file` by reference, so both must outlive the table.
    const std::vector<Case> cases = {
        {"stop", [&](QMP::Monitor m) { return done(QMP::stop(m)); }, {{"execute", "stop"}}, "{}", "done"},
        {"cont", [&](QMP::Monitor m) { return done(QMP::cont(m)); }, {{"execute", "cont"}}, "{}", "done"},
        {"powerdown",
         [&](QMP::Monitor m) { return done(QMP::systemPowerdown(m)); },
         {{"execute", "system_powerdown"}},
         "{}",
         "done"},
        {"quit", [&](QMP::Monitor m) { return done(QMP::quit(m)); }, {{"execute", "quit"}}, "{}", "done"},
        {"cancel",
         [&](QMP::Monitor m) { return done(QMP::migrateCancel(m)); },
         {{"execute", "migrate_cancel"}},
         "{}",
         "done"},
        {"bandwidth",
         [&](QMP::Monitor m) { return done(QMP::setMaxBandwidth(m, 0)); },
         {{"execute", "migrate-set-parameters"}, {"arguments", {{"max-bandwidth", 0}}}},
         "{}",
         "done"},
        {"migrate",
         [&](QMP::Monitor m) { return done(QMP::migrateToFile(m, file)); },
         {{"execute", "migrate"}, {"arguments", channels}},
         "{}",
         "done"},
        {"incoming",
         [&](QMP::Monitor m) { return done(QMP::migrateIncomingFromFile(m, file)); },
         {{"execute", "migrate-incoming"}, {"arguments", channels}},
         "{}",
         "done"},
        {"status",
         [](QMP::Monitor m) -> QCoro::Task<std::string> {
             const auto status = co_await QMP::queryStatus(m);
             co_return status == QMP::RunStatus::paused ? "paused" : "other";
         },
         {{"execute", "query-status"}},
         R"({"status": "paused", "running": false})",
         "paused"},
        {"migration",
         [](QMP::Monitor m) -> QCoro::Task<std::string> {
             const auto progress = co_await QMP::queryMigrate(m);
             // (2 - 1) / 2 = 0.5, which to_string prints with six decimals.
             co_return std::to_string(progress.fraction());
         },
         {{"execute", "query-migrate"}},
         R"({"status": "active", "ram": {"remaining": 1, "total": 2}})",
         "0.500000"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.title);
        SocketDirectory directory;
        const auto path = directory.file("qmp.sock");
        // The script runs on the worker thread but refers to the current row. That holds because
        // the peer is joined before the row's turn in the loop ends.
        FakePeer peer(path, [&](Connection& c) {
            c.handshake();
            c.readLine();
            c.write(R"({"return": )" + testCase.answer + "}\r\n");
            c.waitForClose();
        });
        EXPECT_EQ(awaitResult(testCase.call(QMP::Monitor{path, QMP::Subject::vm})), testCase.result);
        const auto requests = peer.finish();
        ASSERT_EQ(requests.size(), 2u);
        json expected = testCase.request;
        // The client sends an `arguments` member even for commands that take none, so the expected
        // object needs one too.
        if (!expected.contains("arguments")) expected["arguments"] = json::object();
        // Compared as parsed JSON, so key order plays no part here; entry 0 is the capabilities
        // request.
        EXPECT_EQ(json::parse(requests[1]), expected);
    }
}

TEST(QMPCommands, TypedCallsFailInTheMonitorsWords) {
    // Shared by both rounds because nothing is created in it: the missing socket is what makes the
    // call fail.
    SocketDirectory directory;
    for (const auto& [subject, message] :
         {std::pair{QMP::Subject::windows, "Windows is not ready for controls yet. Try again in a moment."},
          std::pair{QMP::Subject::vm, "The VM is not ready for controls yet. Try again in a moment."}}) {
        try {
            // The monitor is a parameter and not a capture, so it is kept in the coroutine's frame
            // while the call is suspended.
            awaitResult([](QMP::Monitor m) -> QCoro::Task<std::string> {
                co_await QMP::cont(m);
                co_return "";
            }(QMP::Monitor{directory.file("none.sock"), subject}));
            ADD_FAILURE() << "cont succeeded without a peer";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), message);
            EXPECT_EQ(error.kind(), VMError::Kind::notReady);
        }
    }
}

// A QEMU with no machine at all still serves QMP: enough to check the client
// against the real server. Its name and socket path carry commas, escaped the
// way launch plans escape them, to show QEMU reads them back unchanged.
TEST(QMP, TalksToARealQEMU) {
    const QString qemu = QString::fromStdString(QEMUTools{}.intelBinary);
    if (!std::filesystem::exists(qemu.toStdString())) GTEST_SKIP() << "QEMU is not installed";
    SocketDirectory directory;
    const auto folder = directory.file("a,b");
    // The comma sits in a directory name, so that directory has to exist before QEMU can bind its
    // socket in it.
    std::filesystem::create_directory(folder);
    const auto path = folder + "/qmp.sock";
    // Left unescaped, the part after the comma would be read as a separate option of `-name` and
    // the guest would be called just `x`.
    const std::string name = "x,debug-threads=on";
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Even a crashing test must not leave QEMU behind.
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Only the two values go through field(); the commas before `server` and `wait` separate
    // options and must stay single. `wait=off` lets QEMU start without a client being connected.
    process.start(
        qemu, {"-name", QString::fromStdString(QEMUPlan::field(name)), "-machine", "none", "-display", "none",
               "-nodefaults", "-qmp", QString::fromStdString("unix:" + QEMUPlan::field(path) + ",server=on,wait=off")});
    ASSERT_TRUE(process.waitForStarted());

    std::optional<std::string> status;
    // Up to 100 tries with 100 ms between them, so about ten seconds for a slow start, and more if
    // the calls themselves take time.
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
    // The name comes back whole, comma included, which shows that the escaping was undone exactly
    // once.
    EXPECT_EQ(nlohmann::json::parse(awaitResult(QMP::command(path, "query-name"))), (nlohmann::json{{"name", name}}));
    EXPECT_NE(QMP::decodeStatus(*status), QMP::RunStatus::other) << *status;

    // A rejected command carries QEMU's own description.
    try {
        awaitResult(QMP::command(path, "no-such-command"));
        ADD_FAILURE() << "QEMU accepted an unknown command";
    } catch (const VMError& error) {
        // Looks only for the command's name, because the rest of the sentence is QEMU's and may be
        // worded differently elsewhere.
        EXPECT_NE(std::string(error.what()).find("no-such-command"), std::string::npos) << error.what();
    }

    // QEMU answers before it exits, so the call returns normally and the end of the process is
    // awaited separately.
    EXPECT_EQ(awaitResult(QMP::command(path, "quit")), "{}");
    if (!process.waitForFinished(10'000)) {
        // Kills and then waits again, so that the process is gone before the test reports its
        // failure.
        process.kill();
        process.waitForFinished();
        FAIL() << "QEMU did not quit";
    }
}

}  // namespace
}  // namespace kestrel
