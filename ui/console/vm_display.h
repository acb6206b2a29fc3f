#pragma once
// The guest's screen in a widget: it draws the frames of a VNC connection to
// the guest's display, scaled to fit until the guest has taken the widget's
// size (asked for once the window has settled), and sends the keyboard, an
// absolute pointer, the wheel and the guest's pointer shape's hot spot back.
//
// Keys go as QEMU's extended key events: the key's position beside its
// symbol, so the guest's own layout decides what is typed. While system
// shortcuts are captured the widget holds the keyboard grab whenever it has
// focus, so the desktop's own combinations (Alt+Tab, Super) reach the guest;
// pressing and releasing Ctrl+Alt alone gives the keyboard back. Keys still
// held in the guest are released when focus leaves.
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>

namespace kestrel::ui {

class ConsoleConnection;

class VMDisplay : public QWidget {
    Q_OBJECT

public:
    explicit VMDisplay(QWidget* parent = nullptr);
    ~VMDisplay() override;

    // Connects to the display socket unless a connection is live. Until the
    // new connection draws, the last frame stays.
    void connectTo(const std::filesystem::path& socket);
    bool isConnected() const;
    // The guest's screen size in pixels; empty before the first frame.
    QSize frameSize() const;
    // Where the frame is drawn in the widget.
    QRectF frameRect() const;
    ConsoleConnection* connection() const { return connection_.get(); }

    bool capturesSystemKeys() const { return captureKeys_; }
    void setCapturesSystemKeys(bool capture);
    // Whether the keyboard is grabbed right now.
    bool holdsKeyboard() const;

signals:
    // The connection ended; the widget shows it.
    void disconnected(QString reason);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    struct HeldKey {
        std::uint32_t keysym;
        std::uint16_t qnum;
    };

    void sendKey(QKeyEvent* event, bool down);
    void sendPointer(QPointF position, int buttons);
    void releaseHeldKeys();
    void applyCapture();
    void requestGuestSize();
    void frameChanged(QRect area);
    void ended(const QString& reason);

    std::unique_ptr<ConsoleConnection> connection_;
    QSize shownSize_;      // frame size at the last layout
    QSize requestedSize_;  // the last size asked of the guest
    QTimer settle_;        // waits for the window to stop resizing
    bool captureKeys_ = false;
    bool ctrlDown_ = false, altDown_ = false;
    bool releaseChord_ = false;  // Ctrl and Alt went down and nothing else was pressed
    int buttons_ = 0;
    QPoint lastPosition_;
    QPoint wheel_;      // angle not yet sent as wheel clicks
    QImage lastFrame_;  // of the previous connection, until the next one draws
    QString endReason_;
    std::map<quint32, HeldKey> held_;  // by the host's key code
};

}  // namespace kestrel::ui
