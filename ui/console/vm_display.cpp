/*
 * Shows a guest's screen in a widget and passes keyboard, pointer and clipboard to it through one
 * ConsoleConnection. Frames come in by frameChanged(), which schedules a repaint; frameRect()
 * decides where the picture lies, and both painting and pointer mapping go by it. In window
 * scaling, a size change restarts a timer whose end asks the guest to take the widget's size. Keys
 * sent as pressed are remembered until their release, so losing focus can let them all go. An
 * ended connection leaves its last picture, dimmed, until another one draws.
 */
#include "ui/console/vm_display.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QtMath>
#include <algorithm>

#include "ui/console/console_connection.h"
#include "ui/console/console_key_map.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

using namespace std::chrono_literals;

// How long the window must keep its size before the guest is asked to follow.
constexpr auto settleTime = 300ms;
constexpr int wheelStep = 120;  // one notch, in eighths of a degree

// Only these platforms report X11 key codes and keysyms with key events.
bool reportsX11Keys() {
    static const bool reports = [] {
        const QString platform = QGuiApplication::platformName();
        return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
    }();
    return reports;
}

// Other buttons give 0, which leaves the mask of held buttons as it is.
int buttonBit(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return ConsoleConnection::left;
        case Qt::MiddleButton:
            return ConsoleConnection::middle;
        case Qt::RightButton:
            return ConsoleConnection::right;
        default:
            return 0;
    }
}

bool isReleaseChordKey(int key) { return key == Qt::Key_Control || key == Qt::Key_Alt; }

}  // namespace

VMDisplay::VMDisplay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("consoleDisplay"));
    // Qt does not clear the background first, so paintEvent() has to fill every pixel it is asked
    // for.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, moves would arrive only while a button is held, and the guest's pointer
    // would stand still.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(320, 200);
    // Each start() begins the wait again, so dragging a window edge leads to one request at the
    // end.
    settle_.setSingleShot(true);
    settle_.setInterval(settleTime);
    connect(&settle_, &QTimer::timeout, this, &VMDisplay::requestGuestSize);
}

VMDisplay::~VMDisplay() = default;

void VMDisplay::connectTo(const std::filesystem::path& socket) {
    // A live connection is kept; only one that has ended is replaced.
    if (isConnected() || socket.empty()) return;
    auto connection = std::make_unique<ConsoleConnection>(socket);
    connect(connection.get(), &ConsoleConnection::frameChanged, this, &VMDisplay::frameChanged);
    connect(connection.get(), &ConsoleConnection::ended, this, &VMDisplay::ended);
    connect(connection.get(), &ConsoleConnection::cursorChanged, this, [this](QImage shape, QPoint hotSpot) {
        setCursor(QCursor(QPixmap::fromImage(shape), hotSpot.x(), hotSpot.y()));
    });
    connect(connection.get(), &ConsoleConnection::clipboardTextReceived, this, &VMDisplay::clipboardTextReceived);
    // The last frame of an ended connection stays until the new one draws.
    if (connection_) connection_->drawFrame([this](const QImage& frame) { lastFrame_ = frame.copy(); });
    connection_ = std::move(connection);
    // Forgetting both sizes makes the first frame count as new, and lets the same size be asked of
    // the new connection.
    requestedSize_ = QSize();
    shownSize_ = QSize();
}

bool VMDisplay::isConnected() const { return connection_ && !connection_->hasEnded(); }

QSize VMDisplay::frameSize() const {
    if (!connection_) return {};
    return connection_->frameSize();
}

QRectF VMDisplay::frameRect() const {
    QSize frame = frameSize();
    if (frame.isEmpty()) frame = lastFrame_.size();
    if (frame.isEmpty()) return {};
    // Frame pixels are device pixels: 2560 × 1600 at a scale of two takes 1280 × 800 here. Fitted
    // into a widget of 1000 × 800, that becomes 1000 × 625, starting 87.5 below the top.
    QSizeF fitted = QSizeF(frame) / devicePixelRatioF();
    // Up or down, whichever way the window differs; at actual size the
    // widget has the frame's size, and a larger one centres it.
    if (scaling_ == Scaling::toWindow && fitted != QSizeF(size())) fitted.scale(QSizeF(size()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

QImage VMDisplay::frameImage() const {
    QImage copy;
    if (connection_) connection_->drawFrame([&copy](const QImage& frame) { copy = frame.copy(); });
    // With no frame from the current connection, the picture kept from the one before is used.
    return copy.isNull() ? lastFrame_ : copy;
}

QSize VMDisplay::actualSize() const {
    QSize frame = frameSize();
    if (frame.isEmpty()) frame = lastFrame_.size();
    return (QSizeF(frame) / devicePixelRatioF()).toSize();
}

void VMDisplay::setScaling(Scaling scaling) {
    if (scaling == scaling_) return;
    scaling_ = scaling;
    // At actual size the guest keeps its own size: the scroll bars show the rest.
    if (scaling_ == Scaling::toWindow && isConnected()) settle_.start();
    // The size hint follows the frame, so the layout has to ask for it again.
    updateGeometry();
    update();
}

QSize VMDisplay::sizeHint() const {
    const QSize actual = actualSize();
    return actual.isEmpty() ? QSize(640, 400) : actual;
}

void VMDisplay::setCapturesSystemKeys(bool capture) {
    captureKeys_ = capture;
    applyCapture();
}

bool VMDisplay::holdsKeyboard() const { return QWidget::keyboardGrabber() == this; }

// Brings the grab in line with the setting, focus and visibility, and may be called at any time.
// Releasing only its own grab leaves another widget's alone.
void VMDisplay::applyCapture() {
    const bool wanted = captureKeys_ && hasFocus() && isVisible();
    if (wanted && !holdsKeyboard()) grabKeyboard();
    if (!wanted && holdsKeyboard()) releaseKeyboard();
}

void VMDisplay::frameChanged(QRect area) {
    const QSize frame = frameSize();
    // The timer starts for the first frame or when the guest picked a size by itself. A frame of
    // the requested size is the guest's answer and needs no further request.
    if (frame != shownSize_) {
        // A new size (or the first frame): the guest may follow the widget.
        if (shownSize_.isEmpty() || frame != requestedSize_) settle_.start();
        shownSize_ = frame;
        // A live frame has arrived, so the kept picture and the notice of the ended connection are
        // no longer needed.
        lastFrame_ = QImage();
        endReason_.clear();
        updateGeometry();
        update();
        emit frameResized(frame);
        return;
    }
    const QRectF target = frameRect();
    const double scaleX = target.width() / frame.width(), scaleY = target.height() / frame.height();
    // Maps the changed area into the widget. At half size, x 100 and width 10 become 50 and 5. The
    // extra pixel on each side covers neighbours that smooth scaling blends with the changed ones.
    update(QRectF(target.x() + area.x() * scaleX, target.y() + area.y() * scaleY, area.width() * scaleX,
                  area.height() * scaleY)
               .toAlignedRect()
               .adjusted(-1, -1, 1, 1));
}

void VMDisplay::ended(const QString& reason) {
    endReason_ = reason;
    // Forgets the held keys, so that none is taken as still down on a later connection.
    releaseHeldKeys();
    update();
    emit disconnected(reason);
}

void VMDisplay::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRectF target = frameRect();
    bool painted = false;
    const auto draw = [&](const QImage& frame) {
        if (frame.isNull() || target.isEmpty()) return;
        // Black only around the frame: under it every pixel would be written
        // twice on each of the guest's updates.
        const QRect covered(QPoint(qCeil(target.left()), qCeil(target.top())),
                            QPoint(qFloor(target.right()) - 1, qFloor(target.bottom()) - 1));
        // The covered area is rounded inward: a top edge at 87.5 counts from 88, so row 87 is
        // black before the frame's edge blends over it. The 1 taken off above is for QRect, whose
        // right and bottom belong to it.
        for (const QRect& band : QRegion(event->rect()).subtracted(covered)) painter.fillRect(band, Qt::black);
        // Smoothing is left out when one frame pixel falls on one device pixel, where it would
        // only cost time.
        painter.setRenderHint(QPainter::SmoothPixmapTransform,
                              target.size() != QSizeF(frame.size()) / devicePixelRatioF());
        painter.drawImage(target, frame);
        painted = true;
    };
    if (connection_) connection_->drawFrame(draw);
    // Runs when there is no connection or its frame was null, so the old picture stays up during a
    // reconnect.
    if (!painted) draw(lastFrame_);
    if (!painted) painter.fillRect(rect(), Qt::black);
    if (!endReason_.isEmpty()) {
        painter.fillRect(rect(), QColor(0, 0, 0, 170));
        painter.setPen(Theme::muted);
        painter.setFont(Theme::font(12));
        const QString advice = connection_ ? connection_->advice() : QString();
        painter.drawText(rect().adjusted(24, 0, -24, 0), Qt::AlignCenter | Qt::TextWordWrap,
                         advice.isEmpty() ? QStringLiteral("The display is not connected.") : advice);
    }
}

void VMDisplay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isConnected()) settle_.start();
}

void VMDisplay::requestGuestSize() {
    if (!isConnected() || frameSize().isEmpty() || scaling_ != Scaling::toWindow) return;
    // The guest is asked in device pixels: 1000 × 800 at a scale of two asks for 2000 × 1600.
    const QSize wanted = (QSizeF(size()) * devicePixelRatioF()).toSize();
    // A size already asked for is not repeated, so a guest that does not follow is not asked for
    // it over and over.
    if (wanted.isEmpty() || wanted == frameSize() || wanted == requestedSize_) return;
    requestedSize_ = wanted;
    connection_->requestSize(wanted);
}

bool VMDisplay::event(QEvent* event) {
    // While the guest has the keyboard, no application shortcut takes a key.
    if (event->type() == QEvent::ShortcutOverride && isConnected()) {
        // Accepting makes Qt deliver the key as an ordinary press instead of triggering the
        // shortcut.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

// Tab and Backtab belong to the guest, not to focus moves.
bool VMDisplay::focusNextPrevChild(bool) { return false; }

void VMDisplay::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const auto chord = Qt::ControlModifier | Qt::AltModifier;
    // Tested before the connection, so Ctrl+Alt+F works on an ended display too. Ctrl and Alt were
    // sent when pressed, and their releases still reach the guest.
    if (key == Qt::Key_F && (event->modifiers() & chord) == chord) {
        // Not sent, so its release finds nothing held and is not sent either.
        releaseChord_ = false;
        if (!event->isAutoRepeat()) emit fullScreenKeyPressed();
        return;
    }
    if (!isConnected()) return QWidget::keyPressEvent(event);
    if (key == Qt::Key_Control) ctrlDown_ = true;
    if (key == Qt::Key_Alt) altDown_ = true;
    // Ctrl and Alt held together arm the chord, and any other key disarms it. Ctrl+Alt+Del
    // therefore does not give up the keyboard, but pressing and letting go of just the two does.
    if (isReleaseChordKey(key))
        releaseChord_ = releaseChord_ || (ctrlDown_ && altDown_);
    else
        releaseChord_ = false;
    sendKey(event, true);
}

void VMDisplay::keyReleaseEvent(QKeyEvent* event) {
    if (!isConnected()) return QWidget::keyReleaseEvent(event);
    // A held key repeats as presses only.
    if (event->isAutoRepeat()) return;
    const int key = event->key();
    // Sent before the focus can go, while the key is still in held_.
    sendKey(event, false);
    if (key == Qt::Key_Control) ctrlDown_ = false;
    if (key == Qt::Key_Alt) altDown_ = false;
    // Letting go of either key is enough. The loss of focus runs focusOutEvent(), which releases
    // the other one in the guest.
    if (releaseChord_ && isReleaseChordKey(key)) {
        releaseChord_ = false;
        // Keys go back to the application until the display is clicked.
        clearFocus();
    }
}

void VMDisplay::sendKey(QKeyEvent* event, bool down) {
    const quint32 code = event->nativeScanCode();
    // Keys without a scan code are told apart by their Qt key, with the top bit set to keep them
    // clear of scan codes: Key_A, 0x41, becomes 0x80000041.
    const quint32 identity = code ? code : 0x80000000u | static_cast<quint32>(event->key());
    if (!down) {
        // A release repeats the codes sent with the press instead of working them out anew: if
        // Shift goes up first, the same key would now give "a" where "A" was pressed. An unknown
        // key was never sent and is ignored.
        const auto found = held_.find(identity);
        if (found == held_.end()) return;
        connection_->sendKey(found->second.keysym, found->second.qnum, false);
        held_.erase(found);
        return;
    }
    std::uint32_t keysym = reportsX11Keys() ? event->nativeVirtualKey() : 0;
    // The fallback for other platforms, and for events that carry no keysym.
    if (!keysym) keysym = ConsoleKeyMap::keysym(event->key(), event->text());
    const std::uint16_t qnum = ConsoleKeyMap::qnum(code);
    // The key is not remembered either, so its release is dropped as well.
    if (!keysym && !qnum) return;
    // A repeating key overwrites its own entry, so many presses still end in one release.
    held_.insert_or_assign(identity, HeldKey{keysym, qnum});
    connection_->sendKey(keysym, qnum, true);
}

void VMDisplay::sendKeys(const std::vector<KeyStroke>& keys) {
    if (!isConnected()) return;
    for (const KeyStroke& key : keys) connection_->sendKey(key.keysym, key.qnum, true);
    // Ctrl+Alt+Del goes down in that order and comes up as Del, Alt, Ctrl. These strokes bypass
    // held_, because they are complete when this returns.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) connection_->sendKey(key->keysym, key->qnum, false);
}

void VMDisplay::sendClipboardText(const QString& text) {
    if (isConnected()) connection_->sendClipboardText(text);
}

// Once the focus is gone the real release events go elsewhere, and the guest would take the keys
// as held for good.
void VMDisplay::releaseHeldKeys() {
    if (isConnected())
        for (const auto& [identity, key] : held_) connection_->sendKey(key.keysym, key.qnum, false);
    held_.clear();
    ctrlDown_ = altDown_ = releaseChord_ = false;
}

void VMDisplay::sendPointer(QPointF position, int buttons) {
    const QRectF target = frameRect();
    const QSize frame = frameSize();
    if (!isConnected() || target.isEmpty() || frame.isEmpty()) return;
    // With a 1280 × 800 frame shown at 1000 × 625 from y 87.5, the point (500, 400) becomes (640,
    // 400).
    const int x = static_cast<int>((position.x() - target.x()) * frame.width() / target.width());
    const int y = static_cast<int>((position.y() - target.y()) * frame.height() / target.height());
    // Points on the black border land on the nearest frame edge, at most 1279 for a width of 1280.
    // The result is kept for the wheel's clicks.
    lastPosition_ = QPoint(std::clamp(x, 0, frame.width() - 1), std::clamp(y, 0, frame.height() - 1));
    connection_->sendPointer(lastPosition_, buttons);
}

void VMDisplay::mousePressEvent(QMouseEvent* event) {
    // The mask is kept up even while nothing can be sent, so it is right when a connection comes.
    buttons_ |= buttonBit(event->button());
    sendPointer(event->position(), buttons_);
}

void VMDisplay::mouseReleaseEvent(QMouseEvent* event) {
    buttons_ &= ~buttonBit(event->button());
    sendPointer(event->position(), buttons_);
}

void VMDisplay::mouseMoveEvent(QMouseEvent* event) { sendPointer(event->position(), buttons_); }

void VMDisplay::wheelEvent(QWheelEvent* event) {
    if (!isConnected()) return;
    // Moves the guest's pointer first, so that the clicks below happen at the current position.
    sendPointer(event->position(), buttons_);
    // Touchpads send small angles, which add up here: four events of 30 make one notch.
    wheel_ += event->angleDelta();
    // Each notch is a click of a wheel button: pressed, then released.
    const auto clicks = [this](int& angle, int forward, int backward) {
        // An angle of -250 gives two backward clicks and leaves -10 for the next event.
        while (std::abs(angle) >= wheelStep) {
            const int bit = angle > 0 ? forward : backward;
            angle -= angle > 0 ? wheelStep : -wheelStep;
            // Buttons already held stay in the mask, so scrolling during a drag does not drop it.
            connection_->sendPointer(lastPosition_, buttons_ | bit);
            connection_->sendPointer(lastPosition_, buttons_);
        }
    };
    clicks(wheel_.ry(), ConsoleConnection::wheelUp, ConsoleConnection::wheelDown);
    clicks(wheel_.rx(), ConsoleConnection::wheelLeft, ConsoleConnection::wheelRight);
    event->accept();
}

void VMDisplay::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    applyCapture();
    emit keyboardCaptureChanged(true);
}

void VMDisplay::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // The guest gets its releases before the grab is given up.
    releaseHeldKeys();
    applyCapture();
    emit keyboardCaptureChanged(false);
}

}  // namespace kestrel::ui
