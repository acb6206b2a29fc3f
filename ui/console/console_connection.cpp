/*
 * Connects to a VNC server on a thread started by the constructor; run() greets the server, then
 * alternates between sending queued messages and handling what arrives. Two paths cross the
 * threads. Input goes from the send and request methods into outbox_, and an eventfd wakes the
 * thread to write it. Pixels are decoded into the Client's own buffer, publish() copies the
 * changed part to frame_, and deliverFrame() announces it on the object's thread. Outbox, socket
 * and frame each have their own mutex, and the destructor must join the thread before the members
 * go.
 */
#include "ui/console/console_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <QScopeGuard>
#include <QSysInfo>
#include <QtEndian>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ui/console/vnc_client_library.h"
#include "ui/console/vnc_messages.h"

namespace kestrel::ui {

namespace {

// The client library reports through two global hooks: its chatter is
// dropped, and its last error on each thread is kept as the reason a
// connection ended.
thread_local std::string lastClientError;

void ignoreClientLog(const char*, ...) {}

// Text beyond 511 characters is cut off. Trailing newlines and spaces go, so "refused\n" is kept
// as "refused", and a message with nothing left does not replace the earlier one.
void recordClientError(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (!message.empty()) lastClientError = message;
}

// The hooks are shared by the whole process while each connection has its own thread, so they are
// set under call_once.
void routeClientLogs(const VncClientLibrary& vnc) {
    static std::once_flag once;
    std::call_once(once, [&vnc] {
        *vnc.rfbClientLog = ignoreClientLog;
        *vnc.rfbClientErr = recordClientError;
    });
}

using namespace VNCMessages;

// The message is a 4-byte head, with the count in its last two bytes, and 4 bytes for each
// encoding: 20 bytes for these four.
QByteArray encodings() {
    const std::int32_t wanted[] = {rawEncoding, desktopSizeEncoding, richCursorEncoding, qemuExtendedKeyEncoding};
    QByteArray message;
    put8(message, setEncodings);
    put8(message, 0);
    put16(message, std::size(wanted));
    for (const std::int32_t encoding : wanted) put32(message, static_cast<std::uint32_t>(encoding));
    return message;
}

// A plain cast would wrap: 70000 would become 4464, where this gives 65535, and -3 gives 0.
std::uint16_t clamp16(int value) { return static_cast<std::uint16_t>(std::clamp(value, 0, 0xffff)); }

}  // namespace

// The library's client with the frame buffer it decodes into; only the
// connection's thread touches it. The library calls back only on that
// thread, from within the calls the thread makes.
struct ConsoleConnection::Client {
    const VncClientLibrary& vnc;
    rfbClient* rfb;
    std::vector<std::uint8_t> pixels;
    QRect changed;  // since the last finished update
    ConsoleConnection* owner;

    Client(const VncClientLibrary& library, ConsoleConnection* connection)
        : vnc(library), rfb(library.rfbGetClient(8, 3, 4)), owner(connection) {
        // The callbacks below are plain function pointers and cannot capture this object, so they
        // find it through the thread-local pointer.
        serving = this;
        // Called by run() for the first frame and by the library when the desktop changes size.
        // Assigning may move the pixels, so frameBuffer is set again each time, and the whole area
        // counts as changed. A 1280 by 800 desktop takes 4,096,000 bytes.
        rfb->MallocFrameBuffer = [](rfbClient* client) -> rfbBool {
            auto& self = of(client);
            self.pixels.assign(static_cast<std::size_t>(client->width) * client->height * 4, 0);
            client->frameBuffer = self.pixels.data();
            client->updateRect = {0, 0, client->width, client->height};
            self.changed = QRect(0, 0, client->width, client->height);
            return TRUE;
        };
        // The union is one bounding rectangle: 10 by 10 areas at (0,0) and (20,20) become 30 by 30
        // at (0,0).
        rfb->GotFrameBufferUpdate = [](rfbClient* client, int x, int y, int w, int h) {
            auto& self = of(client);
            self.changed |= QRect(x, y, w, h);
        };
        // One update may hold several rectangles; publishing at its end keeps half-finished
        // updates out of frame_.
        rfb->FinishedFrameBufferUpdate = [](rfbClient* client) {
            auto& self = of(client);
            self.owner->publish(self);
        };
        // Merges colour and mask into one image: where the mask is set, 0x00336699 becomes the
        // opaque 0xff336699, elsewhere the pixel is fully transparent.
        rfb->GotCursorShape = [](rfbClient* client, int xhot, int yhot, int width, int height, int bytesPerPixel) {
            if (bytesPerPixel != 4 || !client->rcSource || !client->rcMask) return;
            QImage shape(width, height, QImage::Format_ARGB32);
            for (int row = 0; row < height; ++row) {
                const auto* source = reinterpret_cast<const std::uint32_t*>(client->rcSource) + row * width;
                const std::uint8_t* mask = client->rcMask + row * width;
                auto* line = reinterpret_cast<std::uint32_t*>(shape.scanLine(row));
                for (int column = 0; column < width; ++column)
                    line[column] = mask[column] ? 0xff000000u | (source[column] & 0xffffffu) : 0u;
            }
            ConsoleConnection* owner = of(client).owner;
            const QPoint hotSpot(xhot, yhot);
            // This runs on the connection's thread, so the signal is queued to the owner's, with
            // copies that do not depend on the library's buffers.
            QMetaObject::invokeMethod(
                owner, [owner, shape, hotSpot] { emit owner->cursorChanged(shape, hotSpot); }, Qt::QueuedConnection);
        };
        rfb->GotXCutText = [](rfbClient* client, const char* text, int length) {
            ConsoleConnection* owner = of(client).owner;
            const QString received = QString::fromLatin1(text, std::max(length, 0));
            QMetaObject::invokeMethod(
                owner, [owner, received] { emit owner->clipboardTextReceived(received); }, Qt::QueuedConnection);
        };
        // The library must not draw the cursor into the frame itself.
        rfb->appData.useRemoteCursor = TRUE;
        rfb->canHandleNewFBSize = TRUE;
        rfb->format.redShift = 16;
        rfb->format.greenShift = 8;
        rfb->format.blueShift = 0;
        rfb->format.bigEndian = QSysInfo::ByteOrder == QSysInfo::BigEndian;
    }
    ~Client() {
        // The pixels are ours; the library must not free them.
        rfb->frameBuffer = nullptr;
        vnc.rfbClientCleanup(rfb);
        serving = nullptr;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The client this thread serves, for the library's callbacks.
    static inline thread_local Client* serving = nullptr;
    static Client& of(rfbClient*) { return *serving; }
};

ConsoleConnection::ConsoleConnection(std::filesystem::path socket, QObject* parent, std::string clientLibrary)
    : QObject(parent),
      socket_(std::move(socket)),
      clientLibrary_(std::move(clientLibrary)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started last, when the members run() uses have been initialised.
    thread_ = std::thread([this] { run(); });
}

ConsoleConnection::~ConsoleConnection() {
    // Set before the socket is looked at: if run() has not stored the socket yet, it finds this
    // flag set when it does, and shuts the socket down itself.
    stopping_ = true;
    {
        // Ends a read or write the thread may be blocked in.
        std::lock_guard lock(socket_lock_);
        if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
    }
    wake();
    thread_.join();
    // Only after the join, since the thread polls this descriptor.
    if (wake_ >= 0) ::close(wake_);
}

void ConsoleConnection::run() {
    // Input that arrives once the thread has ended has nowhere to go.
    const auto closeOutbox = qScopeGuard([this] {
        std::lock_guard lock(outbox_lock_);
        outboxClosed_ = true;
        outbox_.clear();
    });
    // Opened here, off the main thread: the first console waits for it, the
    // window does not.
    const VncClientLibrary* vnc = VncClientLibrary::open(clientLibrary_);
    if (!vnc) {
        const QString advice =
            QStringLiteral("The console needs the libvncclient1 package. Install it and open the console again.");
        finish(advice, advice);
        return;
    }
    routeClientLogs(*vnc);
    Client client(*vnc, this);
    rfbClient* rfb = client.rfb;
    lastClientError.clear();
    const std::string path = socket_.string();
    // Given the path of a socket file as the host, libvncclient connects to that Unix socket, so
    // the port does not matter.
    if (!vnc->ConnectToRFBServer(rfb, path.c_str(), 0)) {
        finish(QStringLiteral("Could not connect to the display: %1").arg(QString::fromStdString(lastClientError)));
        return;
    }
    {
        std::lock_guard lock(socket_lock_);
        socket_fd_ = rfb->sock;
        if (stopping_) ::shutdown(socket_fd_, SHUT_RDWR);
    }
    // Forgets the descriptor before Client's destructor lets the library close it; otherwise the
    // main thread could shut down an unrelated file that had been given the same number.
    const auto closeSocket = [&] {
        std::lock_guard lock(socket_lock_);
        socket_fd_ = -1;
    };

    bool greeted = vnc->InitialiseRFBConnection(rfb);
    if (greeted) {
        rfb->width = rfb->si.framebufferWidth;
        rfb->height = rfb->si.framebufferHeight;
        // The buffer must exist before the first update is requested, because the reply is decoded
        // into it.
        rfb->MallocFrameBuffer(rfb);
        const QByteArray greeting = nativePixelFormat() + encodings();
        greeted = vnc->WriteToRFBServer(rfb, greeting.constData(), greeting.size()) &&
                  vnc->SendFramebufferUpdateRequest(rfb, 0, 0, rfb->width, rfb->height, FALSE);
    }
    // Shows a blank frame of the right size, so frameSize() is valid before the first update
    // arrives.
    if (greeted) publish(client);

    bool running = greeted;
    while (running && !stopping_) {
        // A message queued after this point leaves the eventfd readable, so the poll below returns
        // at once instead of sleeping on it.
        if (!sendQueued(client)) break;
        // Data the library has read ahead is not seen by poll.
        if (rfb->buffered == 0) {
            pollfd watched[2] = {{rfb->sock, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[1].revents) {
                std::uint64_t count;
                // One read resets the counter however many wakes it holds; sendQueued() takes all
                // their messages together.
                [[maybe_unused]] const auto ignored = ::read(wake_, &count, sizeof count);
            }
            // Only input woke the thread; handling a server message now would block until the
            // server sent one.
            if (!watched[0].revents) continue;
        }
        running = vnc->HandleRFBServerMessage(rfb);
    }
    closeSocket();
    // The object is being destroyed, so no end is reported.
    if (stopping_) return;
    finish(lastClientError.empty() ? QStringLiteral("The display closed the connection.")
                                   : QString::fromStdString(lastClientError));
}

bool ConsoleConnection::sendQueued(Client& client) {
    std::vector<QByteArray> messages;
    {
        // The swap keeps the lock short: a slow write to the server does not hold up the main
        // thread in queue().
        std::lock_guard lock(outbox_lock_);
        messages.swap(outbox_);
    }
    for (const QByteArray& message : messages)
        if (!client.vnc.WriteToRFBServer(client.rfb, message.constData(), message.size())) return false;
    return true;
}

void ConsoleConnection::queue(QByteArray message) {
    {
        std::lock_guard lock(outbox_lock_);
        if (outboxClosed_) return;
        outbox_.push_back(std::move(message));
    }
    wake();
}

void ConsoleConnection::wake() {
    const std::uint64_t one = 1;
    // The result can be ignored: the write fails with EAGAIN only if the counter is full, and then
    // the eventfd is readable already.
    [[maybe_unused]] const auto ignored = ::write(wake_, &one, sizeof one);
}

void ConsoleConnection::sendKey(std::uint32_t keysym, std::uint16_t qnum, bool down) {
    QByteArray message;
    // With a scan code the QEMU form carries it beside the symbol, as for sendKey(0x61, 30, true);
    // with 0 the standard key event carries the symbol alone.
    if (qnum) {
        put8(message, qemuMessage);
        put8(message, qemuExtendedKey);
        put16(message, down ? 1 : 0);
        put32(message, keysym);
        put32(message, qnum);
    } else {
        put8(message, keyEvent);
        put8(message, down ? 1 : 0);
        put16(message, 0);
        put32(message, keysym);
    }
    queue(std::move(message));
}

void ConsoleConnection::sendPointer(QPoint position, int buttons) {
    QByteArray message;
    put8(message, pointerEvent);
    // The full set of buttons held, not a change: left and right together are 5.
    put8(message, static_cast<std::uint8_t>(buttons));
    put16(message, clamp16(position.x()));
    put16(message, clamp16(position.y()));
    queue(std::move(message));
}

void ConsoleConnection::requestSize(QSize size) {
    QByteArray message;
    put8(message, setDesktopSize);
    put8(message, 0);
    // The size appears twice, for the desktop and for the one screen that fills it.
    put16(message, clamp16(size.width()));
    put16(message, clamp16(size.height()));
    put8(message, 1);  // one screen
    put8(message, 0);
    put32(message, 0);  // its id
    put16(message, 0);
    put16(message, 0);
    put16(message, clamp16(size.width()));
    put16(message, clamp16(size.height()));
    put32(message, 0);  // flags
    queue(std::move(message));
}

void ConsoleConnection::sendClipboardText(const QString& text) {
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QByteArray latin;
    latin.reserve(plain.size());
    // Works on UTF-16 units: U+00E9 becomes the byte 0xE9, the euro sign one "?", and a character
    // outside the basic plane two.
    for (const QChar character : plain) latin.append(character.unicode() < 0x100 ? char(character.unicode()) : '?');
    QByteArray message;
    put8(message, clientCutText);
    message.append(3, '\0');
    put32(message, static_cast<std::uint32_t>(latin.size()));
    message.append(latin);
    queue(std::move(message));
}

void ConsoleConnection::requestWholeFrame() {
    // Taken from the published frame, as the library's own width and height belong to the
    // connection's thread.
    const QSize size = frameSize();
    QByteArray message;
    put8(message, framebufferUpdateRequest);
    put8(message, 0);  // not incremental
    put16(message, 0);
    put16(message, 0);
    put16(message, clamp16(size.width()));
    put16(message, clamp16(size.height()));
    queue(std::move(message));
}

void ConsoleConnection::publish(Client& client) {
    const QRect bounds(0, 0, client.rfb->width, client.rfb->height);
    const QRect area = client.changed & bounds;
    client.changed = QRect();
    {
        std::lock_guard lock(frame_lock_);
        // A new QImage starts with undefined pixels, so after a size change the whole frame is
        // copied, whatever area was reported.
        if (frame_.size() != bounds.size()) {
            frame_ = QImage(bounds.size(), QImage::Format_RGB32);
            changed_ = bounds;
            // Everything is copied below.
            const std::size_t stride = static_cast<std::size_t>(bounds.width()) * 4;
            for (int row = 0; row < bounds.height(); ++row)
                std::memcpy(frame_.scanLine(row), client.pixels.data() + row * stride, stride);
        } else if (!area.isEmpty()) {
            // For an area at x 100, 50 wide, on an 800 pixel desktop, each row copies 200 bytes
            // from offset 400 of its 3200.
            const std::size_t stride = static_cast<std::size_t>(bounds.width()) * 4;
            const std::size_t offset = static_cast<std::size_t>(area.x()) * 4;
            const std::size_t length = static_cast<std::size_t>(area.width()) * 4;
            for (int row = area.top(); row <= area.bottom(); ++row)
                std::memcpy(frame_.scanLine(row) + offset, client.pixels.data() + row * stride + offset, length);
            changed_ |= area;
        }
    }
    // Only the first publish since the last delivery queues a call; later ones just widen
    // changed_, so a busy guest cannot flood the event loop.
    if (!notified_.exchange(true))
        QMetaObject::invokeMethod(this, &ConsoleConnection::deliverFrame, Qt::QueuedConnection);
}

void ConsoleConnection::deliverFrame() {
    QRect area;
    {
        std::lock_guard lock(frame_lock_);
        area = changed_;
        changed_ = QRect();
        notified_ = false;
    }
    // The area is empty when a delivery already under way took it just before publish() set the
    // flag and queued another.
    if (!area.isEmpty()) emit frameChanged(area);
}

void ConsoleConnection::finish(QString reason, QString advice) {
    QMetaObject::invokeMethod(
        this,
        [this, reason, advice] {
            // Written on the object's own thread, so hasEnded() and advice() need no lock, and
            // before the signal, so its receivers see both.
            ended_ = true;
            advice_ = advice;
            emit ended(reason);
        },
        Qt::QueuedConnection);
}

void ConsoleConnection::drawFrame(const std::function<void(const QImage&)>& draw) const {
    std::lock_guard lock(frame_lock_);
    // The lock is held while draw runs: calling frameSize() or requestWholeFrame() from it would
    // deadlock, and a slow draw holds up publish().
    draw(frame_);
}

QSize ConsoleConnection::frameSize() const {
    std::lock_guard lock(frame_lock_);
    return frame_.size();
}

}  // namespace kestrel::ui
