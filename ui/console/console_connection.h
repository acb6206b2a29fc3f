#pragma once
// One VNC connection to a guest's display on a Unix socket, run by
// libvncclient (opened on first use) on a thread of its own: the client
// blocks while it reads, and every message to the server is sent from that
// thread, so input is queued here and the thread is woken to send it. The
// thread copies each finished update into a frame that the main thread draws
// from under a lock, and tells the main thread what changed, at most once per
// drawing.
//
// The server is asked for its own pixel layout (32 bits, 0x00RRGGBB in host
// byte order), which is QImage::Format_RGB32, and for raw rectangles: QEMU then
// copies its rows as they are, far faster than any conversion or compression
// over a local socket. Desktop size changes use the classic DesktopSize
// rectangle; the extended form is never announced.
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::ui {

class ConsoleConnection : public QObject {
    Q_OBJECT

public:
    // VNC pointer button bits.
    enum Button : int {
        left = 1,
        middle = 2,
        right = 4,
        wheelUp = 8,
        wheelDown = 16,
        wheelLeft = 32,
        wheelRight = 64,
    };

    // Starts connecting at once; the outcome arrives as frameChanged or ended.
    // The client library is opened by that file name.
    explicit ConsoleConnection(std::filesystem::path socket, QObject* parent = nullptr,
                               std::string clientLibrary = "libvncclient.so.1");
    // Closes the connection and waits for its thread.
    ~ConsoleConnection() override;

    // Callable from the main thread at any time; sent in order.
    void sendKey(std::uint32_t keysym, std::uint16_t qnum, bool down);
    void sendPointer(QPoint position, int buttons);
    // Asks the server for a desktop of this size (one screen).
    void requestSize(QSize size);
    // Hands text to the guest's clipboard as the protocol's cut text, which
    // carries Latin-1 with line feeds: other characters become "?".
    void sendClipboardText(const QString& text);

    // Calls draw with the current frame; the connection does not change it
    // meanwhile. The frame is null until the server has been greeted.
    void drawFrame(const std::function<void(const QImage&)>& draw) const;
    QSize frameSize() const;
    bool hasEnded() const { return ended_; }
    // Once ended for a reason the user can remedy, such as a missing client
    // library: the sentence that says what to do. Empty otherwise.
    const QString& advice() const { return advice_; }
    // Asks the server for the whole screen, not only what changed since the
    // last update.
    void requestWholeFrame();

signals:
    // Part of the frame changed (its size too, perhaps); on the main thread.
    void frameChanged(QRect area);
    // The guest's pointer shape, ARGB with its hot spot.
    void cursorChanged(QImage shape, QPoint hotSpot);
    // The connection ended or could not be made, with the client's reason.
    void ended(QString reason);
    // The guest's clipboard took this text.
    void clipboardTextReceived(QString text);

private:
    struct Client;

    void run();
    bool sendQueued(Client& client);
    void queue(QByteArray message);
    void wake();
    void publish(Client& client);
    void deliverFrame();
    void finish(QString reason, QString advice = {});

    const std::filesystem::path socket_;
    const std::string clientLibrary_;
    int wake_ = -1;  // an eventfd the thread polls beside the socket
    std::atomic<bool> stopping_{false};
    std::atomic<bool> notified_{false};
    bool ended_ = false;
    QString advice_;

    std::mutex outbox_lock_;
    std::vector<QByteArray> outbox_;
    bool outboxClosed_ = false;  // the thread has ended

    // The server socket, closed by the thread; shut down from the main
    // thread to end a blocking read.
    std::mutex socket_lock_;
    int socket_fd_ = -1;

    mutable std::mutex frame_lock_;
    QImage frame_;
    QRect changed_;

    std::thread thread_;
};

}  // namespace kestrel::ui
