#pragma once
// The instance's control socket: a Unix socket in the private runtime folder
// that speaks one JSON object per line. A client sends one request line and
// reads answer lines until the last; then the connection closes. Only peers
// of the owning user are served (SO_PEERCRED). Every request is bounded; bad
// input is answered with {"error": ...} and the connection closed; a client
// that says nothing is let go after a while, and sooner when newer clients
// are waiting: idle connections never keep a new request out. Sockets are
// non-blocking and watched by the event loop, so no client can hold up the
// instance or another client.
#include <sys/types.h>

#include <QObject>
#include <QPointer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

class QSocketNotifier;

namespace kestrel {

class ControlConnection;

// Where the answer to one request goes. Lines sent after the client has gone
// are dropped.
class ControlReply {
public:
    explicit ControlReply(ControlConnection* connection);
    void send(const nlohmann::json& line);
    // The last line; the connection closes once it has been written.
    void finish(const nlohmann::json& line);
    bool connected() const;

private:
    QPointer<ControlConnection> connection_;
};

class ControlServer : public QObject {
    Q_OBJECT

public:
    // Bytes of one request line: room for the longest command the command
    // line accepts (commandLimit), even with every byte escaped in JSON.
    static constexpr std::size_t requestLimit = 8 * 1024 * 1024;
    static constexpr std::size_t answerBacklog = 64 * 1024 * 1024;  // unread answer bytes before a client is dropped
    // Connections that have not sent their request yet; a new one beyond
    // these lets the oldest go.
    static constexpr std::size_t idleLimit = 16;
    // Connections whose commands are under way; a new one beyond these is
    // refused.
    static constexpr int connectionLimit = 256;
    static constexpr std::chrono::milliseconds requestWait{10000};
    // How often a client whose command is under way hears that the instance
    // lives ({"alive": true}); a client gives up after several times this.
    static constexpr std::chrono::milliseconds keepAliveInterval{3000};

    using Handler = std::function<void(nlohmann::json request, std::shared_ptr<ControlReply> reply)>;

    // Serves peers whose user is owner; every well-formed request goes to
    // handler, on this thread.
    ControlServer(uid_t owner, Handler handler, QObject* parent = nullptr);
    ~ControlServer() override;

    // Replaces whatever is at path (only the holder of the instance lock
    // calls this) and listens. Throws VMError.
    void listen(const std::filesystem::path& path);
    // Stops accepting and removes the socket; connections already served go on.
    void close();

private:
    friend class ControlConnection;
    void accept();
    void received(ControlConnection* connection, std::string request);

    uid_t owner_;
    Handler handler_;
    int listening_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::filesystem::path path_;
    int underWay_ = 0;  // connections whose request was handed on and not yet answered in full
    std::deque<QPointer<ControlConnection>> waiting_;  // oldest first
};

}  // namespace kestrel
