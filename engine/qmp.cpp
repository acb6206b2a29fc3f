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

const char* const closedOrTimedOut = "The Windows control channel closed or timed out.";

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
        if (path.size() + 1 > socketPathLimit) throw VMError("The Windows control socket path is too long.");
        socket.value = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket.value < 0) throw VMError("Could not open the Windows control channel.");
        const timeval timeout{socketTimeoutSeconds, 0};
        // Without the time-outs a silent peer would block the call forever.
        if (setsockopt(socket.value, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            setsockopt(socket.value, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
            throw VMError("Could not open the Windows control channel.");
        // An empty path would name an abstract socket on Linux and an embedded
        // zero byte would silently shorten the path: neither is the caller's file.
        if (path.empty() || path.find('\0') != std::string::npos)
            throw VMError("Windows is not ready for controls yet. Try again in a moment.");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (connect(socket.value, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw VMError("Windows is not ready for controls yet. Try again in a moment.");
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
            if (received <= 0 || buffer.size() >= pendingLimit) throw VMError(closedOrTimedOut);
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
            if (count <= 0) throw VMError("Could not send the Windows control command.");
            written += static_cast<std::size_t>(count);
        }
        for (int read = 0; read < messagesPerAnswer; ++read) {
            const nlohmann::json reply = message();
            if (const auto error = reply.find("error"); error != reply.end() && error->is_object()) {
                const auto description = error->find("desc");
                if (description != error->end() && description->is_string())
                    throw VMError(description->get<std::string>());
                throw VMError("Windows rejected the command.");
            }
            if (const auto result = reply.find("return"); result != reply.end()) return result->dump();
            // Anything else is an event; the answer is still to come.
        }
        throw VMError("Windows did not acknowledge the control command.");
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

std::string exchange(const std::string& socket, const std::string& name, const nlohmann::json& arguments) {
    Channel channel(socket);
    if (!channel.message().contains("QMP")) throw VMError("Invalid Windows control handshake.");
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
