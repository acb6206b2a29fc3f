#include "library/control_server.h"

#include <sys/socket.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>

#include "core/vm_error.h"

namespace kestrel {

namespace {

// Bytes of a request read so far, kept on its socket.
constexpr const char* bufferProperty = "kestrelRequest";

std::optional<uid_t> peerUser(QLocalSocket* socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

QByteArray line(const nlohmann::json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

ControlReply::ControlReply(QLocalSocket* socket) : socket_(socket) {}

bool ControlReply::connected() const { return socket_ && socket_->state() == QLocalSocket::ConnectedState; }

void ControlReply::send(const nlohmann::json& value) {
    if (!connected()) return;
    socket_->write(line(value));
    // A client that stops reading is let go rather than buffered for.
    if (socket_->bytesToWrite() > ControlServer::answerBacklog) socket_->abort();
}

void ControlReply::finish(const nlohmann::json& value) {
    send(value);
    if (connected()) socket_->disconnectFromServer();
}

ControlServer::ControlServer(uid_t owner, Handler handler, QObject* parent)
    : QObject(parent), owner_(owner), handler_(std::move(handler)), server_(new QLocalServer(this)) {
    server_->setMaxPendingConnections(connectionLimit);
    connect(server_, &QLocalServer::newConnection, this, &ControlServer::accept);
}

ControlServer::~ControlServer() { close(); }

void ControlServer::listen(const std::filesystem::path& path) {
    const QString name = QString::fromStdString(path.string());
    QLocalServer::removeServer(name);  // a stale socket of an instance that died
    if (!server_->listen(name))
        throw VMError(
            "Could not serve the control socket " + path.string() + ": " + server_->errorString().toStdString(),
            VMError::Kind::io);
}

void ControlServer::close() {
    if (!server_->isListening()) return;
    server_->close();  // removes the socket file
}

void ControlServer::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        ++connections_;
        connect(socket, &QObject::destroyed, this, [this] { --connections_; });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->state() != QLocalSocket::ConnectedState) {  // gone before it was accepted
            socket->deleteLater();
            continue;
        }
        if (connections_ > connectionLimit) {
            refuse(socket, "Too many clients are connected to this Kestrel VM instance. Try again in a moment.");
            continue;
        }
        const auto user = peerUser(socket);
        if (!user || *user != owner_) {
            refuse(socket, "This Kestrel VM instance serves another user.");
            continue;
        }
        socket->setReadBufferSize(requestLimit + 1);
        auto* silence = new QTimer(socket);
        silence->setSingleShot(true);
        connect(silence, &QTimer::timeout, socket, [this, socket] { refuse(socket, "No request arrived in time."); });
        silence->start(requestWait);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { receive(socket); });
        receive(socket);
    }
}

void ControlServer::receive(QLocalSocket* socket) {
    QByteArray buffer = socket->property(bufferProperty).toByteArray();
    buffer += socket->read(requestLimit + 1 - buffer.size());
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0) {
        if (buffer.size() > requestLimit) return refuse(socket, "The request is longer than 64 KiB.");
        socket->setProperty(bufferProperty, buffer);
        return;
    }
    // One request per connection: nothing more is read from it.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    for (auto* timer : socket->findChildren<QTimer*>()) timer->stop();
    socket->setProperty(bufferProperty, QVariant());
    auto request = nlohmann::json::parse(buffer.constData(), buffer.constData() + end, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return refuse(socket, "The request is not a JSON object on one line.");
    handler_(std::move(request), std::make_shared<ControlReply>(socket));
}

void ControlServer::refuse(QLocalSocket* socket, const std::string& message) {
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    for (auto* timer : socket->findChildren<QTimer*>()) timer->stop();
    ControlReply(socket).finish({{"error", message}});
}

}  // namespace kestrel
