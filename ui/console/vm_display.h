#pragma once
// The guest's screen in a widget: it draws the frames of a VNC connection to
// the guest's display and sends the keyboard, an absolute pointer, the wheel
// and the guest's pointer shape's hot spot back.
//
// The guest's frame is always drawn whole. Scaled to the window (the
// default), it is fitted up or down into the widget with its aspect kept and
// centred, the rest in the console's black; once the window has settled the
// guest is asked to take the widget's size, and when it follows, the scale is
// one. A guest that cannot follow (firmware, text consoles, many installers)
// is simply shown fitted. At actual size the widget takes the frame's size,
// one guest pixel per device pixel, for a scrolling parent to hold. The
// pointer maps through the same rectangle as the drawing.
//
// Keys go as QEMU's extended key events: the key's position beside its
// symbol, so the guest's own layout decides what is typed. While system
// shortcuts are captured the widget holds the keyboard grab whenever it has
// focus, so the desktop's own combinations (Alt+Tab, Super) reach the guest;
// pressing and releasing Ctrl+Alt alone gives the keyboard back. Keys still
// held in the guest are released when focus leaves. Ctrl+Alt+F is the
// console's own: its F never reaches the guest.
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "ui/console/send_keys.h"

namespace kestrel::ui {

class ConsoleConnection;

class VMDisplay : public QWidget {
    Q_OBJECT

public:
    enum class Scaling { toWindow, actualSize };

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
    // A copy of the guest's frame at its own resolution; null before the first.
    QImage frameImage() const;
    // The frame's size in the widget's pixels at a scale of one.
    QSize actualSize() const;

    Scaling scaling() const { return scaling_; }
    void setScaling(Scaling scaling);
    QSize sizeHint() const override;

    // Presses the keys in order and releases them in reverse.
    void sendKeys(const std::vector<KeyStroke>& keys);
    // Text for the guest's clipboard; nothing goes while not connected.
    void sendClipboardText(const QString& text);
    ConsoleConnection* connection() const { return connection_.get(); }

    bool capturesSystemKeys() const { return captureKeys_; }
    void setCapturesSystemKeys(bool capture);
    // Whether the keyboard is grabbed right now.
    bool holdsKeyboard() const;

signals:
    // The connection ended; the widget shows it.
    void disconnected(QString reason);
    // The guest's screen took a new size.
    void frameResized(QSize size);
    // Whether typed keys go to the guest now.
    void keyboardCaptureChanged(bool captured);
    // Ctrl+Alt+F was pressed in the guest's screen.
    void fullScreenKeyPressed();
    // The guest copied text.
    void clipboardTextReceived(QString text);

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
    Scaling scaling_ = Scaling::toWindow;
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
