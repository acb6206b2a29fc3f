/*
 * A background thread accepts one connection, runs the RFB handshake and then parses client
 * messages into a list. The test's thread polls that list and writes its own updates to the same
 * socket. Two locks divide the shared state: lock_ guards the recorded messages and the size,
 * socket_lock_ guards the descriptors and keeps one update from being mixed into another. Sends
 * wait until the handshake is over, and destruction shuts the sockets down first so that the
 * thread can be joined.
 */
#pragma once
// A VNC server that a test scripts, on a real Unix socket: it greets one
// client (no security) with a frame size and QEMU's pixel layout, records
// every message the client sends, and sends the rectangles the test asks for.
// One that follows size requests answers each SetDesktopSize with the new
// size and a frame of that size with its corners marked, as a guest that
// takes the window's size; one that does not ignores them, as firmware and
// text consoles do.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QRect>
#include <QTest>
#include <QtEndian>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel::ui::testing {

struct ClientMessage {
    std::uint8_t type;
    QByteArray bytes;  // the whole message, type included

    // Offsets count from the type byte, so a SetDesktopSize message has its width at u16(2) and
    // its height at u16(4). The caller keeps offset plus 2 within the message.
    std::uint16_t u16(int offset) const { return qFromBigEndian<std::uint16_t>(bytes.constData() + offset); }
    std::uint32_t u32(int offset) const { return qFromBigEndian<std::uint32_t>(bytes.constData() + offset); }
};

class ScriptedVNCPeer {
public:
    static constexpr std::uint8_t setPixelFormat = 0, setEncodings = 2, updateRequest = 3, keyEvent = 4,
                                  pointerEvent = 5, clientCutText = 6, setDesktopSize = 251, qemuMessage = 255;

    // The marked frame: a grey field with a square of its own colour in each
    // corner, clockwise from the top left.
    static constexpr std::uint32_t field = 0x404040;
    // Same order as corners(): markedFrame() pairs the two arrays by index.
    static constexpr std::array<std::uint32_t, 4> cornerColours{0xff0000, 0x00ff00, 0xffff00, 0x0000ff};
    static constexpr int marker = 32;
    // For 640 × 480 the squares start at (0, 0), (608, 0), (608, 448) and (0, 448). They lie
    // inside the frame only if both sides are at least 32.
    static std::array<QRect, 4> corners(QSize size) {
        return {QRect(0, 0, marker, marker), QRect(size.width() - marker, 0, marker, marker),
                QRect(size.width() - marker, size.height() - marker, marker, marker),
                QRect(0, size.height() - marker, marker, marker)};
    }

    ScriptedVNCPeer(std::filesystem::path path, QSize size) : path_(std::move(path)), size_(size) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure is zeroed and its last byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            ADD_FAILURE() << "cannot listen on " << path_;
        // Started once the socket listens: serve() finds listener_ set, and a client can connect
        // as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedVNCPeer() {
        // The thread may be blocked in accept or read. The shutdown makes those calls return;
        // without it the join would wait for ever.
        disappear();
        thread_.join();
        std::filesystem::remove(path_);
    }

    const std::filesystem::path& path() const { return path_; }

    // Returns a copy, so the caller can walk it while the server thread goes on appending.
    std::vector<ClientMessage> messages() const {
        std::lock_guard lock(lock_);
        return messages_;
    }
    std::vector<ClientMessage> messages(std::uint8_t type) const {
        std::vector<ClientMessage> found;
        // Filters a snapshot and takes no lock here, since messages() already locks the
        // non-recursive mutex.
        for (auto& message : messages())
            if (message.type == type) found.push_back(message);
        return found;
    }
    // Runs the event loop until the client has sent that many messages of the type.
    bool receives(std::uint8_t type, std::size_t count = 1) const {
        // The count covers everything since the start or the last forget(). The wait ends with
        // false after ten seconds.
        return QTest::qWaitFor([&] { return messages(type).size() >= count; }, 10000);
    }
    void forget() {
        std::lock_guard lock(lock_);
        messages_.clear();
    }

    // One raw rectangle of one colour (0x00RRGGBB).
    void sendRectangle(QRect area, std::uint32_t colour) {
        QByteArray message = updateHeader(1);
        rectangle(message, area, 0);
        // Raw pixels follow their header directly, four bytes each: a 10 × 4 area adds 160 bytes.
        // On a little-endian host 0xff0000 goes out as 00 00 ff 00, which matches the announced
        // layout.
        for (int pixel = 0; pixel < area.width() * area.height(); ++pixel)
            message.append(reinterpret_cast<const char*>(&colour), 4);  // host order, as asked
        send(message);
    }
    // The whole screen, grey with its corners marked.
    void sendMarkedFrame() { send(markedFrame(size())); }
    // Answer each size request with the new size and a marked frame.
    void followSizeRequests() { follows_ = true; }
    // Text the guest copied: the classic ServerCutText, Latin-1.
    void sendCutText(const QByteArray& text) {
        // Type 3 and three bytes of padding, then the length: "abc" is sent as 03 00 00 00, 00 00
        // 00 03, 61 62 63.
        QByteArray message(4, '\0');
        message[0] = 3;
        put32(message, static_cast<std::uint32_t>(text.size()));
        send(message + text);
    }
    QSize size() const {
        std::lock_guard lock(lock_);
        return size_;
    }
    // The classic DesktopSize pseudo-rectangle: the screen now has this size.
    void sendDesktopSize(QSize size) {
        // The new size travels as the rectangle's width and height, with no pixels after it. size_
        // is not touched, so sendMarkedFrame() keeps using the earlier size.
        QByteArray message = updateHeader(1);
        rectangle(message, QRect(QPoint(), size), -223);
        send(message);
    }
    // Closes the connection and stops listening, as a server that ends.
    void disappear() {
        // Shuts down but does not close: the server thread may still be blocked on these
        // descriptors and closes them itself. A second call, such as the destructor's, does no
        // harm to this order.
        std::lock_guard lock(socket_lock_);
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        gone_ = true;
    }

private:
    // Network order, high byte first: 640 becomes 02 80.
    static void put16(QByteArray& out, std::uint16_t value) {
        out.append(static_cast<char>(value >> 8)).append(static_cast<char>(value & 0xff));
    }
    static void put32(QByteArray& out, std::uint32_t value) {
        put16(out, value >> 16);
        put16(out, value & 0xffff);
    }
    static QByteArray markedFrame(QSize size) {
        // The count must equal the rectangles that follow, here the field and four corners, or the
        // client would misread the stream. The field goes first because the corners are painted
        // over it.
        QByteArray message = updateHeader(5);
        const auto fill = [&](QRect area, std::uint32_t colour) {
            rectangle(message, area, 0);
            for (int pixel = 0; pixel < area.width() * area.height(); ++pixel)
                message.append(reinterpret_cast<const char*>(&colour), 4);
        };
        fill(QRect(QPoint(), size), field);
        const auto marks = corners(size);
        for (std::size_t index = 0; index < marks.size(); ++index) fill(marks[index], cornerColours[index]);
        return message;
    }
    static QByteArray updateHeader(int rectangles) {
        // Type 0 and one byte of padding come before the rectangle count.
        QByteArray message(2, '\0');
        put16(message, static_cast<std::uint16_t>(rectangles));
        return message;
    }
    static void rectangle(QByteArray& message, QRect area, std::int32_t encoding) {
        put16(message, area.x());
        put16(message, area.y());
        put16(message, area.width());
        put16(message, area.height());
        // The cast keeps the bits of a negative encoding: -223 goes out as ff ff ff 21.
        put32(message, static_cast<std::uint32_t>(encoding));
    }

    void send(const QByteArray& bytes) {
        // The wait runs the event loop, so a client on this thread can finish its side of the
        // handshake. It must come before the lock: serve() needs socket_lock_ to store client_,
        // and greeted_ would otherwise never be set.
        ASSERT_TRUE(QTest::qWaitFor([this] { return greeted_.load(); }, 10000));
        std::lock_guard lock(socket_lock_);
        // A stream socket may take only part of the data, so the loop goes on from where the last
        // write stopped.
        for (qsizetype sent = 0; sent < bytes.size();) {
            const auto written = ::write(client_, bytes.constData() + sent, bytes.size() - sent);
            ASSERT_GT(written, 0);
            sent += written;
        }
    }
    // True only once the full length has arrived; end of stream and errors both give false. It
    // runs without socket_lock_, because a blocked read holding it would stall send() and
    // disappear().
    bool read(void* into, std::size_t length) {
        auto* bytes = static_cast<char*>(into);
        while (length > 0) {
            const auto got = ::read(client_, bytes, length);
            if (got <= 0) return false;
            bytes += got;
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // Takes no lock itself: the handshake runs before send() is let through, and readMessage()
    // already holds socket_lock_ when it calls this.
    bool write(const QByteArray& bytes) {
        for (qsizetype sent = 0; sent < bytes.size();) {
            const auto written = ::write(client_, bytes.constData() + sent, bytes.size() - sent);
            if (written <= 0) return false;
            sent += written;
        }
        return true;
    }

    void serve() {
        // Blocks outside the lock, since disappear() needs the lock to end this very wait.
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        {
            std::lock_guard lock(socket_lock_);
            ::close(listener_);
            // The number may be reused once closed, so disappear() must no longer find it here.
            listener_ = -1;
            if (client < 0) return;
            client_ = client;
            // disappear() may have run after the accept but before client_ was stored, and so
            // missed this connection.
            if (gone_) ::shutdown(client_, SHUT_RDWR);
        }
        if (handshake()) {
            // Set only after the last handshake byte, so that no update can land in the middle of
            // the greeting.
            greeted_ = true;
            while (readMessage()) {
            }
        }
        std::lock_guard lock(socket_lock_);
        ::close(client_);
        client_ = -1;
    }

    bool handshake() {
        char version[12];
        // Each step writes, then waits for the client's reply. The replies are consumed to keep
        // the stream in step, but their values are not checked.
        if (!write(QByteArrayLiteral("RFB 003.008\n")) || !read(version, sizeof version)) return false;
        char security;
        // One security type on offer, number 1, which means none.
        if (!write(QByteArray("\x01\x01", 2)) || !read(&security, 1)) return false;
        char shared;
        // Four zero bytes report that security succeeded; the client then sends its shared flag.
        if (!write(QByteArray(4, '\0')) || !read(&shared, 1)) return false;
        QByteArray init;
        // Read without lock_, as only this thread changes size_ after construction.
        put16(init, static_cast<std::uint16_t>(size_.width()));
        put16(init, static_cast<std::uint16_t>(size_.height()));
        // QEMU's own layout: 32 bits, depth 24, little-endian, true colour, RGB at 16, 8, 0.
        init.append(QByteArray("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16));
        // The length of the name that follows; the two must agree.
        put32(init, 4);
        init.append("test");
        return write(init);
    }

    // Each message must be consumed to its exact end, or the next type byte would be taken from
    // its middle. False ends the connection.
    bool readMessage() {
        std::uint8_t type;
        if (!read(&type, 1)) return false;
        QByteArray bytes(1, static_cast<char>(type));
        const auto more = [&](std::size_t length) {
            // The resize can move the buffer, so the start is kept as an offset and the pointer is
            // taken afterwards.
            const qsizetype start = bytes.size();
            bytes.resize(start + static_cast<qsizetype>(length));
            return read(bytes.data() + start, length);
        };
        const auto u16At = [&](int offset) { return qFromBigEndian<std::uint16_t>(bytes.constData() + offset); };
        bool complete = false;
        switch (type) {
            case setPixelFormat:
                complete = more(19);
                break;
            case setEncodings:
                // The count at offset 2 is known only after the first read, hence the order. Five
                // encodings make 4 + 20 = 24 bytes in all.
                complete = more(3) && more(4 * u16At(2));
                break;
            case updateRequest:
                complete = more(9);
                break;
            case keyEvent:
                complete = more(7);
                break;
            case pointerEvent:
                complete = more(5);
                break;
            case setDesktopSize:
                // Byte 6 counts the screens, 16 bytes each: one screen makes a message of 24
                // bytes. The cast keeps a count above 127 from turning negative.
                complete = more(7) && more(16 * static_cast<std::uint8_t>(bytes[6]));
                break;
            case clientCutText:
                complete = more(7) && more(qFromBigEndian<std::uint32_t>(bytes.constData() + 4));
                break;
            case qemuMessage:
                complete = more(11);  // the extended key event
                break;
            default:
                ADD_FAILURE() << "unexpected client message " << int(type);
                return false;
        }
        if (!complete) return false;
        {
            std::lock_guard lock(lock_);
            // Recorded before any answer is made, so receives(setDesktopSize) can return while
            // size() still gives the old value.
            messages_.push_back({type, bytes});
        }
        if (type == setDesktopSize && follows_) {
            const QSize wanted(u16At(2), u16At(4));
            {
                std::lock_guard lock(lock_);
                size_ = wanted;
            }
            QByteArray resize = updateHeader(1);
            rectangle(resize, QRect(QPoint(), wanted), -223);
            std::lock_guard lock(socket_lock_);
            // The resize and its frame go out under one lock, so no rectangle from the test can
            // come between them.
            return write(resize + markedFrame(wanted));
        }
        return true;
    }

    std::filesystem::path path_;
    QSize size_;
    int listener_ = -1;
    int client_ = -1;
    bool gone_ = false;
    std::atomic<bool> greeted_{false};
    std::atomic<bool> follows_{false};
    // Guards listener_, client_ and gone_, and the order of writes after the handshake.
    std::mutex socket_lock_;
    // Guards messages_ and size_; mutable so that the const readers can lock it.
    mutable std::mutex lock_;
    std::vector<ClientMessage> messages_;
    std::thread thread_;
};

}  // namespace kestrel::ui::testing
