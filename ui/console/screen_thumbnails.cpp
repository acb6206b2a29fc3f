/*
 * Keeps small pictures of running machines' screens by speaking the client side of the VNC
 * protocol over Unix sockets. A timer on the object's own thread calls refresh(), which gathers
 * the machines in view, drops the readers of the others and wakes one Reader for each that has a
 * display socket. A Reader blocks on its own thread, assembles a full frame and hands the scaled
 * image back through a queued call, tagged with a serial. The map of screens is touched only on
 * the object's thread; a Reader shares just two atomic flags and an eventfd with it.
 */
#include "ui/console/screen_thumbnails.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QMetaObject>
#include <QSysInfo>
#include <QWidget>
#include <QWindow>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/session.h"
#include "library/vm_library.h"
#include "ui/console/vnc_messages.h"

namespace kestrel::ui {

namespace {

using Clock = std::chrono::steady_clock;

using namespace VNCMessages;

// The message types receive() understands. Any other type ends the connection, because without
// knowing its length the start of the next message cannot be found.
constexpr std::uint8_t frameUpdate = 0, colourMapEntries = 1, bell = 2, cutText = 3;
constexpr std::uint8_t noSecurity = 1;
// Sizes arrive as 16-bit numbers, up to 65535 a side. This limit keeps the frame to 16384 × 16384
// × 4 bytes, which is 1 GiB.
constexpr int largestScreen = 16384;

// The server's own layout, as the console asks for it: 32 bits, 0x00RRGGBB
// in host byte order, which is QImage::Format_RGB32. Then raw rectangles and
// the classic size change, nothing the reader would have to decode.
QByteArray greeting() {
    QByteArray message = nativePixelFormat();
    put8(message, setEncodings);
    put8(message, 0);
    // Must equal the number of encodings put below, or the server would take the wrong number of
    // bytes as this message.
    put16(message, 2);
    put32(message, static_cast<std::uint32_t>(rawEncoding));
    put32(message, static_cast<std::uint32_t>(desktopSizeEncoding));
    return message;
}

}  // namespace

// One screen's reader: a connection to the guest's VNC server on a thread of
// its own. The window's thread only wakes it to ask for the next update.
class ScreenThumbnails::Reader {
public:
    using Publish = std::function<void(QImage)>;
    using Ended = std::function<void()>;

    // Members are initialised in the order they are declared, and thread_ is declared last, so
    // run() starts only when the descriptors, flags and frame all exist.
    Reader(std::filesystem::path socket, Publish publish, Ended ended)
        : socket_(std::move(socket)),
          publish_(std::move(publish)),
          ended_(std::move(ended)),
          fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          thread_(std::make_unique<std::jthread>([this] { run(); })) {}

    ~Reader() {
        // Set before the shutdown, so that a thread whose read fails because of it sees the flag
        // and does not report an end.
        stopping_ = true;
        // Ends a read the thread may be blocked in.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        // Ends a poll that may be waiting without a timeout.
        wake();
        // The join comes before the closes: a thread still running could otherwise use a
        // descriptor number that the process has already given to something else.
        thread_.reset();
        if (fd_ >= 0) ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Asks for the next update, sent once the last one has been answered and
    // a second has passed since it was asked for.
    void want() {
        // Set before the wake, so that the woken thread finds it. Several calls before the next
        // request merge into one.
        wanted_ = true;
        wake();
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        // The result can be ignored: a full counter refuses the write, but then the descriptor is
        // readable already and the thread wakes anyway.
        [[maybe_unused]] const auto ignored = ::write(wake_, &one, sizeof one);
    }

    // Blocks until exactly length bytes are here, however they are split. Returns false on an
    // error or when the server closes; a length of zero succeeds without reading.
    bool read(void* into, std::size_t length) {
        auto* bytes = static_cast<char*>(into);
        while (length > 0) {
            const auto got = ::read(fd_, bytes, length);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            bytes += got;
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }
    bool skip(std::size_t length) {
        // Goes through a fixed buffer, so a length named by the server never decides an
        // allocation: 10000 bytes are read as 4096, 4096 and 1808.
        char discarded[4096];
        while (length > 0) {
            const std::size_t part = std::min(length, sizeof discarded);
            if (!read(discarded, part)) return false;
            length -= part;
        }
        return true;
    }
    template <typename T>
    bool readNumber(T& value) {
        if (!read(&value, sizeof value)) return false;
        // The protocol sends its numbers with the high byte first.
        value = qFromBigEndian(value);
        return true;
    }
    bool write(const QByteArray& bytes) {
        for (qsizetype sent = 0; sent < bytes.size();) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; by default it would
            // raise SIGPIPE, which ends the process.
            const auto written = ::send(fd_, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            sent += written;
        }
        return true;
    }

    bool connectToServer() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket_.string();
        // The path must leave room for its closing null byte. A longer one is refused, since a
        // shortened one would name another socket.
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    // Versions 3.3, 3.7 and 3.8 without security; the desktop is shared, so
    // that the console stays connected.
    bool greet() {
        // The server opens with twelve bytes such as "RFB 003.008\n", without a null byte.
        // Characters 8 to 10 are the minor version, here 8.
        char version[12];
        if (!read(version, sizeof version) || std::memcmp(version, "RFB 003.", 8) != 0) return false;
        const int minor = std::atoi(std::string(version + 8, 3).c_str());
        if (minor < 3) return false;
        // Takes the highest known version that is not above the server's: 9 gives 8, 7 stays 7,
        // and 5 gives 3.
        const int spoken = minor >= 8 ? 8 : minor >= 7 ? 7 : 3;
        if (!write(QByteArray("RFB 003.00") + QByteArray::number(spoken) + '\n')) return false;
        // In 3.3 the server alone names the security type, as a 32-bit number. Later versions send
        // a list from which the client picks.
        if (spoken == 3) {
            std::uint32_t security = 0;
            if (!readNumber(security) || security != noSecurity) return false;
        } else {
            std::uint8_t count = 0;
            if (!read(&count, 1) || count == 0) return false;
            // The count is a single byte, so 255 entries hold the longest list.
            std::uint8_t offered[255];
            if (!read(offered, count) || std::find(offered, offered + count, noSecurity) == offered + count)
                return false;
            if (!write(QByteArray(1, static_cast<char>(noSecurity)))) return false;
            std::uint32_t result = 0;
            // Without security only 3.8 sends a result. Waiting for one in 3.7 would swallow the
            // first four bytes of the screen's description.
            if (spoken == 8 && (!readNumber(result) || result != 0)) return false;
        }
        if (!write(QByteArray(1, '\1'))) return false;  // shared
        std::uint16_t width = 0, height = 0;
        std::uint32_t nameLength = 0;
        // The 16 bytes skipped are the server's own pixel format, which greeting() replaces. The
        // name is skipped too, but must be read past to reach the messages.
        if (!readNumber(width) || !readNumber(height) || !skip(16) || !readNumber(nameLength) || !skip(nameLength))
            return false;
        resize(width, height);
        return write(greeting());
    }

    // Starts an empty frame of the new size. Clearing whole_ makes the next request ask for the
    // full screen and holds back miniatures until it has arrived.
    void resize(int width, int height) {
        width_ = std::min(width, largestScreen);
        height_ = std::min(height, largestScreen);
        frame_.assign(static_cast<std::size_t>(width_) * height_, 0);
        whole_ = false;
    }

    bool request() {
        QByteArray message;
        put8(message, framebufferUpdateRequest);
        put8(message, whole_ ? 1 : 0);  // incremental once the whole frame is here
        put16(message, 0);
        put16(message, 0);
        put16(message, static_cast<std::uint16_t>(width_));
        put16(message, static_cast<std::uint16_t>(height_));
        return write(message);
    }

    // One message from the server; an update's pixels go into the frame.
    struct Received {
        bool update = false;  // a frame update, the answer to a request
        bool pixels = false;  // with pixels in it
    };
    // Blocks until the whole message is read. After false the position in the stream is unknown,
    // so run() gives the connection up.
    bool receive(Received& received) {
        std::uint8_t type = 0;
        if (!read(&type, 1)) return false;
        switch (type) {
            case frameUpdate: {
                std::uint16_t count = 0;
                if (!skip(1) || !readNumber(count)) return false;
                bool resized = false;
                for (int rectangle = 0; rectangle < count; ++rectangle) {
                    std::uint16_t x = 0, y = 0, w = 0, h = 0;
                    std::int32_t encoding = 0;
                    if (!readNumber(x) || !readNumber(y) || !readNumber(w) || !readNumber(h) || !readNumber(encoding))
                        return false;
                    // This rectangle carries no pixels: its width and height are the new screen
                    // size, and the rectangles after it are checked against that.
                    if (encoding == desktopSizeEncoding) {
                        resize(w, h);
                        resized = true;
                        continue;
                    }
                    // The 16-bit values are added as int and cannot wrap. On a screen 1920 wide, x
                    // 1900 with w 100 is refused; without this check the rows below would be
                    // written outside frame_.
                    if (encoding != rawEncoding || x + w > width_ || y + h > height_) return false;
                    for (int row = y; row < y + h; ++row)
                        if (!read(frame_.data() + static_cast<std::size_t>(row) * width_ + x, std::size_t{w} * 4))
                            return false;
                    // Rectangles without area do not count, so they cause no new miniature.
                    received.pixels = received.pixels || (w && h);
                }
                received.update = true;
                // The answer to a request for the whole screen holds all of
                // it, unless the screen changed its size meanwhile: then the
                // next request asks for the whole new one.
                if (askedWhole_ && !resized) whole_ = true;
                askedWhole_ = false;
                return true;
            }
            case colourMapEntries: {
                std::uint16_t first = 0, count = 0;
                // Each entry is three 16-bit colour values, 6 bytes. They have no use with
                // true-colour pixels but must be read past.
                return skip(1) && readNumber(first) && readNumber(count) && skip(std::size_t{count} * 6);
            }
            case bell:
                return true;
            case cutText: {
                std::uint32_t length = 0;
                return skip(3) && readNumber(length) && skip(length);
            }
            default:
                return false;
        }
    }

    QImage miniature() const {
        const QImage frame(reinterpret_cast<const uchar*>(frame_.data()), width_, height_, width_ * 4,
                           QImage::Format_RGB32);
        // Keeps the proportions within the bound: 1920 × 1080 becomes 320 × 180, and a screen
        // smaller than the bound is scaled up.
        return frame.scaled(bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    // The thread's body: connect, greet, then loop between sending a due request and sleeping in
    // poll. Leaving the loop unasked reports through ended_, so that the owner can drop this
    // reader.
    void run() {
        if (fd_ < 0 || wake_ < 0 || !connectToServer() || !greet()) {
            if (!stopping_) ended_();
            return;
        }
        bool outstanding = false;
        // One interval in the past, so the first request goes out at once.
        Clock::time_point asked = Clock::now() - interval;
        while (!stopping_) {
            int timeout = -1;
            // While an answer is pending, wanted_ just stays set and is served after it, so
            // requests never pile up at the server.
            if (wanted_ && !outstanding) {
                // Rounded up, because 0.4 ms left would otherwise become 0 and the request would
                // go out early.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(asked + interval - Clock::now());
                if (wait.count() <= 0) {
                    // Cleared before sending, so that a want() arriving meanwhile counts for the
                    // next request.
                    wanted_ = false;
                    askedWhole_ = !whole_;
                    if (!request()) break;
                    outstanding = true;
                    asked = Clock::now();
                    continue;
                }
                timeout = static_cast<int>(wait.count());
            }
            // With nothing due the timeout is -1, and the thread sleeps until the server sends or
            // wake() is called.
            pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(watched, 2, timeout) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[1].revents) {
                // Reading sets the eventfd back to zero; left unread, it would make every later
                // poll return at once.
                std::uint64_t count;
                [[maybe_unused]] const auto ignored = ::read(wake_, &count, sizeof count);
            }
            if (!watched[0].revents) continue;
            Received received;
            if (!receive(received)) break;
            // A bell, clipboard text or colour map is not the answer to a request, so the request
            // stays outstanding.
            if (!received.update) continue;
            outstanding = false;
            // A frame with parts still missing is not shown, nor is an update that brought no
            // pixels.
            if (received.pixels && whole_) publish_(miniature());
        }
        if (!stopping_) ended_();
    }

    const std::filesystem::path socket_;
    const Publish publish_;
    const Ended ended_;
    const int fd_;
    const int wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> wanted_{false};
    // Touched by the thread only.
    std::vector<std::uint32_t> frame_;
    int width_ = 0, height_ = 0;
    bool whole_ = false;                    // the frame holds the whole screen
    bool askedWhole_ = false;               // the request outstanding asked for the whole screen
    std::unique_ptr<std::jthread> thread_;  // joined when reset
};

ScreenThumbnails::ScreenThumbnails(VMLibrary& library, QObject* parent) : QObject(parent), library_(library) {
    timer_.setInterval(interval);
    // Never early: a reader asks at most once a second in any case.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &ScreenThumbnails::refresh);
    connect(&library_, &VMLibrary::machineChanged, this, &ScreenThumbnails::machineChanged);
    // Covers machines that were already running before the signals were connected.
    tickWhileRunning();
    connect(&library_, &VMLibrary::listChanged, this, [this] {
        // Gathered first, because forget() erases from the map this loop walks.
        std::vector<UUID> gone;
        for (const auto& [id, screen] : screens_)
            if (!library_.machine(id)) gone.push_back(id);
        for (const UUID& id : gone) forget(id);
    });
}

// Defined here, where Reader is a complete type, as its unique_ptr needs. The members go before
// the QObject base, so the reader threads are joined while the object they post to still exists.
ScreenThumbnails::~ScreenThumbnails() = default;

void ScreenThumbnails::addViewer(QObject* view, Shown shown) {
    viewers_.emplace_back(view, std::move(shown));
    // Drops the view's callback before a later refresh() could call it. The pointer is only
    // compared here, not followed.
    connect(view, &QObject::destroyed, this,
            [this, view] { std::erase_if(viewers_, [view](const auto& viewer) { return viewer.first == view; }); });
}

bool ScreenThumbnails::onScreen(const QWidget& widget, const QRect& area) {
    if (!widget.isVisible()) return false;
    // There is no handle until the window has been created natively, which counts as not on
    // screen.
    const QWindow* window = widget.window()->windowHandle();
    if (!window || !window->isExposed() || widget.window()->isMinimized()) return false;
    // visibleRegion() is already clipped by the ancestors, so an area scrolled out of sight does
    // not intersect it. The area is in the widget's own coordinates.
    return widget.visibleRegion().intersects(area);
}

QImage ScreenThumbnails::thumbnail(const UUID& id) const {
    const auto found = screens_.find(id);
    return found == screens_.end() ? QImage() : found->second.thumbnail;
}

bool ScreenThumbnails::isReading(const UUID& id) const {
    const auto found = screens_.find(id);
    return found != screens_.end() && found->second.reader;
}

// An empty path, for a machine that is not running or has no session, makes refresh() pass over
// it.
std::filesystem::path ScreenThumbnails::displayOf(const UUID& id) const {
    if (library_.state(id) != RunState::running) return {};
    const Session* session = library_.session(id);
    return session ? session->displaySocket() : std::filesystem::path();
}

void ScreenThumbnails::refresh() {
    // Each machine enters once, so two views showing the same one share a single reader.
    std::vector<UUID> shown;
    for (const auto& [view, ids] : viewers_)
        for (const UUID& id : ids())
            if (std::find(shown.begin(), shown.end(), id) == shown.end()) shown.push_back(id);
    // Machines out of sight keep their last miniature, but are not read.
    for (auto& [id, screen] : screens_)
        if (std::find(shown.begin(), shown.end(), id) == shown.end()) screen.reader.reset();
    for (const UUID& id : shown) {
        const std::filesystem::path socket = displayOf(id);
        if (socket.empty()) continue;
        Screen& screen = screens_[id];
        if (!screen.reader) {
            // Every new reader gets a fresh number. If reader 4 is replaced by 5, an image of 4
            // still waiting in the event queue no longer matches.
            const std::uint64_t serial = screen.serial = ++serials_;
            screen.reader = std::make_unique<Reader>(
                socket,
                [this, id, serial](QImage image) {
                    // Called on the reader's thread, so the image is queued to this object's
                    // thread, where screens_ may be touched.
                    QMetaObject::invokeMethod(
                        this, [this, id, serial, image] { received(id, serial, image); }, Qt::QueuedConnection);
                },
                [this, id, serial] {
                    // Queueing is essential here: readerEnded() destroys the reader, which joins
                    // its thread, and a direct call would have that thread wait for itself.
                    QMetaObject::invokeMethod(
                        this, [this, id, serial] { readerEnded(id, serial); }, Qt::QueuedConnection);
                });
        }
        screen.reader->want();
    }
}

void ScreenThumbnails::received(const UUID& id, std::uint64_t serial, QImage thumbnail) {
    const auto found = screens_.find(id);
    // The machine may have been forgotten, or its reader replaced or stopped, while the image
    // waited in the queue.
    if (found == screens_.end() || found->second.serial != serial || !found->second.reader) return;
    found->second.thumbnail = std::move(thumbnail);
    emit thumbnailChanged(id);
}

// The server closed the connection or refused it; the next second tries
// again while the machine runs and is in view.
void ScreenThumbnails::readerEnded(const UUID& id, std::uint64_t serial) {
    const auto found = screens_.find(id);
    // Only the reader goes; the last miniature stays until a new one replaces it.
    if (found != screens_.end() && found->second.serial == serial) found->second.reader.reset();
}

void ScreenThumbnails::machineChanged(const UUID& id) {
    if (library_.state(id) != RunState::running) forget(id);
    tickWhileRunning();
}

// With no machine running there is nothing to read, and the window is not
// woken each second to find that out.
void ScreenThumbnails::tickWhileRunning() {
    const auto& states = library_.states();
    const bool running =
        std::any_of(states.begin(), states.end(), [](const auto& entry) { return entry.second == RunState::running; });
    // Starting an active timer would begin its interval anew, so frequent state changes could keep
    // putting off the tick.
    if (running && !timer_.isActive()) timer_.start();
    if (!running) timer_.stop();
}

void ScreenThumbnails::forget(const UUID& id) {
    const auto found = screens_.find(id);
    if (found == screens_.end()) return;
    // Read before the entry goes. The signal follows the erase, so a listener that asks for the
    // thumbnail gets a null image.
    const bool hadThumbnail = !found->second.thumbnail.isNull();
    screens_.erase(found);
    if (hadThumbnail) emit thumbnailChanged(id);
}

}  // namespace kestrel::ui
