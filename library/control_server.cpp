#include "library/control_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "core/vm_error.h"
#include "library/unix_address.h"

namespace kestrel {

namespace {
const std::string keepAliveLine = "{\"alive\":true}\n";
}  // namespace

// One client: reads its request line, then writes its answer lines, without
// ever blocking. Goes away (closing the socket) once the answer is out or the
// client is gone.
class ControlConnection : public QObject {
public:
    ControlConnection(int descriptor, ControlServer* server)
        : QObject(server),
          descriptor_(descriptor),
          reading_(new QSocketNotifier(descriptor, QSocketNotifier::Read, this)),
          writing_(new QSocketNotifier(descriptor, QSocketNotifier::Write, this)),
          silence_(new QTimer(this)),
          alive_(new QTimer(this)) {
        writing_->setEnabled(false);
        // While its command is under way, the client hears that the instance
        // lives: a client that hears nothing for long knows it does not.
        alive_->setInterval(ControlServer::keepAliveInterval);
        connect(alive_, &QTimer::timeout, this, [this] { send(keepAliveLine); });
        connect(reading_, &QSocketNotifier::activated, this, [this, server] { read(server); });
        connect(writing_, &QSocketNotifier::activated, this, &ControlConnection::flush);
        silence_->setSingleShot(true);
        connect(silence_, &QTimer::timeout, this, [this] { refuse("No request arrived in time."); });
        silence_->start(ControlServer::requestWait);
    }
    ~ControlConnection() override { ::close(descriptor_); }

    bool open() const { return !closed_; }
    // Connected and still to send its request.
    bool waiting() const { return !closed_ && reading_->isEnabled(); }

    void send(const std::string& line) {
        if (closed_ || closing_) return;
        pending_ += line;
        if (pending_.size() > ControlServer::answerBacklog) return drop();  // a client that stopped reading
        flush();
    }
    // Writes what is pending, then closes.
    void finish() {
        if (closed_) return;
        alive_->stop();
        closing_ = true;
        flush();
    }
    void refuse(const std::string& message) {
        stopReading();
        send(nlohmann::json({{"error", message}}).dump() + "\n");
        finish();
    }
    void stopReading() {
        reading_->setEnabled(false);
        silence_->stop();
    }

private:
    // Reads what has arrived, up to the bound; the line's end is looked for
    // only in the new bytes.
    void read(ControlServer* server) {
        char chunk[65536];
        for (;;) {
            const std::size_t room = ControlServer::requestLimit + 1 - request_.size();
            const ssize_t received = ::recv(descriptor_, chunk, std::min(room, sizeof chunk), 0);
            if (received < 0 && errno == EINTR) continue;
            if (received < 0 && errno == EAGAIN) return;
            if (received <= 0) return drop();  // gone before asking anything
            const std::size_t searched = request_.size();
            request_.append(chunk, static_cast<std::size_t>(received));
            const auto end = request_.find('\n', searched);
            if (end != std::string::npos) {
                // One request per connection: nothing more is read from it.
                stopReading();
                alive_->start();
                request_.resize(end);
                return server->received(this, std::move(request_));
            }
            if (request_.size() > ControlServer::requestLimit) return refuse("The request is longer than 8 MiB.");
        }
    }

    void flush() {
        while (!pending_.empty()) {
            const ssize_t written = ::send(descriptor_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno == EAGAIN) break;
            if (written <= 0) return drop();
            pending_.erase(0, static_cast<std::size_t>(written));
        }
        writing_->setEnabled(!pending_.empty());
        if (pending_.empty() && closing_) drop();
    }

    void drop() {
        if (closed_) return;
        closed_ = true;
        reading_->setEnabled(false);
        writing_->setEnabled(false);
        silence_->stop();
        alive_->stop();
        deleteLater();
    }

    int descriptor_;
    QSocketNotifier* reading_;
    QSocketNotifier* writing_;
    QTimer* silence_;
    QTimer* alive_;
    std::string request_;
    std::string pending_;
    bool closing_ = false;
    bool closed_ = false;
};

namespace {

std::optional<uid_t> peerUser(int descriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials.uid;
}

std::string line(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

ControlReply::ControlReply(ControlConnection* connection) : connection_(connection) {}

bool ControlReply::connected() const { return connection_ && connection_->open(); }

void ControlReply::send(const nlohmann::json& value) {
    if (connected()) connection_->send(line(value));
}

void ControlReply::finish(const nlohmann::json& value) {
    if (!connected()) return;
    connection_->send(line(value));
    connection_->finish();
}

ControlServer::ControlServer(uid_t owner, Handler handler, QObject* parent)
    : QObject(parent), owner_(owner), handler_(std::move(handler)) {}

ControlServer::~ControlServer() { close(); }

void ControlServer::listen(const std::filesystem::path& path) {
    const std::string name = path.string();
    const UnixAddress address(path);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(name.c_str());  // a stale socket of an instance that died
    if (descriptor < 0 || ::bind(descriptor, address.get(), address.size()) != 0 ||
        ::listen(descriptor, SOMAXCONN) != 0) {
        const std::string reason = std::strerror(errno);
        if (descriptor >= 0) ::close(descriptor);
        throw VMError("Could not serve the control socket " + name + ": " + reason, VMError::Kind::io);
    }
    listening_ = descriptor;
    path_ = path;
    notifier_ = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ControlServer::accept);
}

void ControlServer::close() {
    if (listening_ < 0) return;
    delete notifier_;
    notifier_ = nullptr;
    ::close(listening_);
    listening_ = -1;
    ::unlink(path_.c_str());
}

void ControlServer::accept() {
    for (;;) {
        const int descriptor = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) return;  // none left (or a client that gave up already)
        auto* connection = new ControlConnection(descriptor, this);
        const auto user = peerUser(descriptor);
        if (!user || *user != owner_) {
            connection->refuse("This Kestrel VM instance serves another user.");
            continue;
        }
        // Only commands under way count against the limit: connections that
        // wait for their request, and those refused (which go as soon as
        // their refusal is written), never do. The oldest waiting one goes
        // when too many wait.
        std::erase_if(waiting_, [](const auto& entry) { return !entry || !entry->waiting(); });
        if (waiting_.size() >= idleLimit) {
            waiting_.front()->refuse("No request arrived before newer clients needed the room. Try again.");
            waiting_.pop_front();
        }
        if (underWay_ >= connectionLimit) {
            connection->refuse("Too many commands are under way in this Kestrel VM instance. Try again in a moment.");
            continue;
        }
        waiting_.emplace_back(connection);
    }
}

void ControlServer::received(ControlConnection* connection, std::string request) {
    auto parsed = nlohmann::json::parse(request, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return connection->refuse("The request is not a JSON object on one line.");
    ++underWay_;
    connect(connection, &QObject::destroyed, this, [this] { --underWay_; });
    handler_(std::move(parsed), std::make_shared<ControlReply>(connection));
}

}  // namespace kestrel
