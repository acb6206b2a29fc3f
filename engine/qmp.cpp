#include "engine/qmp.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "core/vm_error.h"

namespace kestrel::QMP {

namespace {

// The path field of the Unix address the protocol was designed around; the
// limit includes the terminating zero byte.
constexpr std::size_t socketPathLimit = 104;
constexpr std::size_t chunkSize = 8192;
constexpr std::size_t pendingLimit = 0x100000;
constexpr int messagesPerAnswer = 100;
// A listener whose backlog is full (a QEMU that accepts nothing) is asked again
// this often until the exchange's deadline.
constexpr auto connectRetry = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Closes the socket on every way out, a throwing constructor included.
struct Descriptor {
    int value = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (value >= 0) close(value);
    }
};

// The socket is non-blocking and every wait is a poll bounded by the time
// left to the exchange's deadline, so no peer can hold a call longer than its
// bound, whatever it sends or withholds.
class Channel {
public:
    Channel(const std::string& path, std::chrono::milliseconds bound) : deadline(Clock::now() + bound) {
        // Checked before a socket exists, so a long path never reaches connect.
        if (path.size() + 1 > socketPathLimit) throw Error(Fault::pathTooLong, VMError::Kind::notReady);
        socket.value = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (socket.value < 0) throw Error(Fault::openChannel, VMError::Kind::io);
        // An empty path would name an abstract socket on Linux and an embedded
        // zero byte would silently shorten the path: neither is the caller's file.
        if (path.empty() || path.find('\0') != std::string::npos) throw Error(Fault::notReady, VMError::Kind::notReady);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        for (;;) {
            if (connect(socket.value, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
            if (errno == EINTR) continue;
            // A Unix socket refuses at once when its listener's backlog is full.
            if (!wouldBlock(errno)) throw Error(Fault::notReady, VMError::Kind::notReady);
            if (Clock::now() + connectRetry >= deadline) throw Error(Fault::closedOrTimedOut, VMError::Kind::timedOut);
            std::this_thread::sleep_for(connectRetry);
        }
    }

    // The next line that holds a JSON object; other JSON values are skipped.
    nlohmann::json message() {
        for (;;) {
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                auto value = nlohmann::json::parse(line);  // a trailing "\r" is white space
                if (value.is_object()) return value;
            }
            char chunk[chunkSize] = {};
            if (!ready(POLLIN)) throw Error(Fault::closedOrTimedOut, VMError::Kind::timedOut);
            const ssize_t received = receive(chunk);
            if (received < 0 && wouldBlock(errno)) continue;
            // A peer that floods the channel without framing is as good as gone.
            if (received <= 0 || buffer.size() >= pendingLimit)
                throw Error(Fault::closedOrTimedOut, VMError::Kind::closed);
            buffer.append(chunk, static_cast<std::size_t>(received));
        }
    }

    // Writes one request and returns the compact JSON of its "return" value.
    std::string send(const std::string& name, const nlohmann::json& arguments) {
        const nlohmann::json request = {{"execute", name},
                                        {"arguments", arguments.is_null() ? nlohmann::json::object() : arguments}};
        const std::string bytes = request.dump() + "\r\n";
        std::size_t written = 0;
        while (written < bytes.size()) {
            if (!ready(POLLOUT)) throw Error(Fault::send, VMError::Kind::timedOut);
            const ssize_t count = ::send(socket.value, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (count < 0 && (errno == EINTR || wouldBlock(errno))) continue;
            if (count <= 0) throw Error(Fault::send, VMError::Kind::closed);
            written += static_cast<std::size_t>(count);
        }
        for (int read = 0; read < messagesPerAnswer; ++read) {
            const nlohmann::json reply = message();
            if (const auto error = reply.find("error"); error != reply.end() && error->is_object()) {
                const auto description = error->find("desc");
                if (description != error->end() && description->is_string())
                    throw VMError(description->get<std::string>(), VMError::Kind::rejected);
                throw Error(Fault::refused, VMError::Kind::rejected);
            }
            if (const auto result = reply.find("return"); result != reply.end()) return result->dump();
            // Anything else is an event; the answer is still to come.
        }
        throw Error(Fault::unacknowledged, VMError::Kind::timedOut);
    }

private:
    // Whether the socket became ready for events before the peer was silent
    // for too long and before the exchange's deadline. A closed or failed
    // peer counts as ready: the next read or write tells.
    bool ready(short events) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const auto wait = std::min(left, silenceBound);
            if (wait.count() <= 0) return false;
            pollfd entry{socket.value, events, 0};
            const int count = ::poll(&entry, 1, static_cast<int>(wait.count()));
            // A signal handled on this thread interrupts the wait; that is not
            // the peer's doing.
            if (count < 0 && errno == EINTR) continue;
            if (count == 0) return false;
            return true;
        }
    }

    ssize_t receive(char (&chunk)[chunkSize]) {
        for (;;) {
            const ssize_t count = recv(socket.value, chunk, chunkSize, 0);
            if (count < 0 && errno == EINTR) continue;
            return count;
        }
    }

    Clock::time_point deadline;
    Descriptor socket;
    std::string buffer;
};

// QMP calls block on sockets for up to seconds; a pool of their own keeps them
// from queueing behind (or starving) CPU work in the global pool.
QThreadPool& controlPool() {
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(16);
        created->setExpiryTimeout(30'000);
        return created;
    }();
    return *pool;
}

// Exceptions that cross QFuture lose their type (QUnhandledException), so
// the outcome travels as a value and is rethrown on the awaiting thread.
struct Outcome {
    std::string value;
    std::exception_ptr error;
};

}  // namespace

std::string sentence(Fault fault, Subject subject) {
    const bool windows = subject == Subject::windows;
    switch (fault) {
        case Fault::openChannel:
            return windows ? "Could not open the Windows control channel." : "Could not open the VM control channel.";
        case Fault::pathTooLong:
            return windows ? "The Windows control socket path is too long." : "The VM control socket path is too long.";
        case Fault::notReady:
            return windows ? "Windows is not ready for controls yet. Try again in a moment."
                           : "The VM is not ready for controls yet. Try again in a moment.";
        case Fault::handshake:
            return windows ? "Invalid Windows control handshake." : "Invalid VM control handshake.";
        case Fault::send:
            return windows ? "Could not send the Windows control command." : "Could not send the VM control command.";
        case Fault::closedOrTimedOut:
            return windows ? "The Windows control channel closed or timed out."
                           : "The VM control channel closed or timed out.";
        case Fault::refused:
            break;
        case Fault::unacknowledged:
            return windows ? "Windows did not acknowledge the control command."
                           : "The VM did not acknowledge the control command.";
    }
    return windows ? "Windows rejected the command." : "The VM rejected the command.";
}

VMError describe(const VMError& error, Subject subject) {
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return VMError(sentence(own->fault(), subject), own->kind());
    // A copy kept as a plain VMError still carries the client's sentence.
    for (const Fault fault : {Fault::openChannel, Fault::pathTooLong, Fault::notReady, Fault::handshake, Fault::send,
                              Fault::closedOrTimedOut, Fault::refused, Fault::unacknowledged})
        if (error.message() == sentence(fault, Subject::vm)) return VMError(sentence(fault, subject), error.kind());
    return error;
}

std::string exchange(const std::string& socket, const std::string& name, const nlohmann::json& arguments,
                     std::chrono::milliseconds bound) {
    Channel channel(socket, bound);
    if (!channel.message().contains("QMP")) throw Error(Fault::handshake, VMError::Kind::failed);
    channel.send("qmp_capabilities", nlohmann::json::object());
    return channel.send(name, arguments);
}

namespace {
// Kept out of the coroutine: GCC 12 mishandles lambdas that capture a
// coroutine's parameters by copy (the copies are destroyed twice).
QFuture<Outcome> exchangeInBackground(std::string socket, std::string name, nlohmann::json arguments,
                                      std::chrono::milliseconds bound) {
    return QtConcurrent::run(
        &controlPool(), [socket = std::move(socket), name = std::move(name), arguments = std::move(arguments), bound] {
            try {
                return Outcome{exchange(socket, name, arguments, bound), nullptr};
            } catch (...) {
                return Outcome{{}, std::current_exception()};
            }
        });
}
}  // namespace

QCoro::Task<std::string> command(std::string socket, std::string name, nlohmann::json arguments,
                                 std::chrono::milliseconds bound) {
    const Outcome outcome =
        co_await exchangeInBackground(std::move(socket), std::move(name), std::move(arguments), bound);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.value;
}

}  // namespace kestrel::QMP
