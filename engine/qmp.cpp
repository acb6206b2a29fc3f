#include "engine/qmp.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/vm_error.h"

namespace kestrel::QMP {

namespace {

// The path field of the Unix address the protocol was designed around; the
// limit includes the terminating zero byte.
constexpr std::size_t socketPathLimit = 104;
constexpr std::size_t chunkSize = 8192;
constexpr std::size_t pendingLimit = 0x100000;
constexpr int messagesPerAnswer = 100;
constexpr time_t socketTimeoutSeconds = 4;

// A timed receive or send that ran out reports one of these.
bool timedOut(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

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

class Channel {
public:
    explicit Channel(const std::string& path) {
        // Checked before a socket exists, so a long path never reaches connect.
        if (path.size() + 1 > socketPathLimit) throw Error(Fault::pathTooLong, VMError::Kind::notReady);
        socket.value = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket.value < 0) throw Error(Fault::openChannel, VMError::Kind::io);
        const timeval timeout{socketTimeoutSeconds, 0};
        // Without the time-outs a silent peer would block the call forever.
        if (setsockopt(socket.value, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            setsockopt(socket.value, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
            throw Error(Fault::openChannel, VMError::Kind::io);
        // An empty path would name an abstract socket on Linux and an embedded
        // zero byte would silently shorten the path: neither is the caller's file.
        if (path.empty() || path.find('\0') != std::string::npos) throw Error(Fault::notReady, VMError::Kind::notReady);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (connect(socket.value, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw Error(Fault::notReady, VMError::Kind::notReady);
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
            const ssize_t received = receive(chunk);
            if (received < 0 && timedOut(errno)) throw Error(Fault::closedOrTimedOut, VMError::Kind::timedOut);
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
            const ssize_t count = ::send(socket.value, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && timedOut(errno)) throw Error(Fault::send, VMError::Kind::timedOut);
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
    ssize_t receive(char (&chunk)[chunkSize]) {
        for (;;) {
            // A signal handled on this thread interrupts a timed receive even
            // with SA_RESTART; that is not the peer's doing.
            const ssize_t count = recv(socket.value, chunk, chunkSize, 0);
            if (count < 0 && errno == EINTR) continue;
            return count;
        }
    }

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

std::string exchange(const std::string& socket, const std::string& name, const nlohmann::json& arguments) {
    Channel channel(socket);
    if (!channel.message().contains("QMP")) throw Error(Fault::handshake, VMError::Kind::failed);
    channel.send("qmp_capabilities", nlohmann::json::object());
    return channel.send(name, arguments);
}

namespace {
// Kept out of the coroutine: GCC 12 mishandles lambdas that capture a
// coroutine's parameters by copy (the copies are destroyed twice).
QFuture<Outcome> exchangeInBackground(std::string socket, std::string name, nlohmann::json arguments) {
    return QtConcurrent::run(&controlPool(),
                             [socket = std::move(socket), name = std::move(name), arguments = std::move(arguments)] {
                                 try {
                                     return Outcome{exchange(socket, name, arguments), nullptr};
                                 } catch (...) {
                                     return Outcome{{}, std::current_exception()};
                                 }
                             });
}
}  // namespace

QCoro::Task<std::string> command(std::string socket, std::string name, nlohmann::json arguments) {
    const Outcome outcome = co_await exchangeInBackground(std::move(socket), std::move(name), std::move(arguments));
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.value;
}

}  // namespace kestrel::QMP
