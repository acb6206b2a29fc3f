// The console's display widget against a scripted VNC server on a Unix
// socket: what it asks of the server, what it draws, how it follows sizes,
// the bytes of its input, and a server that goes away.
#include "ui/console/vm_display.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include "tests/core/temporary_directory.h"
#include "tests/ui/console_vnc_peer.h"
#include "ui/console/console_connection.h"

namespace kestrel::ui {
namespace {

using testing::ClientMessage;
using testing::ScriptedVNCPeer;

constexpr std::uint32_t red = 0xff0000, green = 0x00ff00;

class VMDisplayTest : public ::testing::Test {
public:
    kestrel::testing::TemporaryDirectory directory;
    std::unique_ptr<ScriptedVNCPeer> peer;
    std::unique_ptr<VMDisplay> display;

    void SetUp() override { open(QSize(640, 400), QSize(640, 400)); }
    void TearDown() override {
        display.reset();
        peer.reset();
    }

    void open(QSize screen, QSize widget) {
        display.reset();
        peer = std::make_unique<ScriptedVNCPeer>(directory.path() / "vnc.sock", screen);
        display = std::make_unique<VMDisplay>();
        display->resize(widget);
        display->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(display.get()));
        display->connectTo(peer->path());
        ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
        ASSERT_TRUE(QTest::qWaitFor([&] { return display->frameSize() == screen; }, 10000));
    }
    QRgb shown(QPoint at) const { return display->grab().toImage().pixel(at) & 0xffffff; }
    void key(QEvent::Type type, int key, quint32 scanCode, const QString& text = {}) {
        QKeyEvent event(type, key, Qt::NoModifier, scanCode, 0, 0, text);
        QApplication::sendEvent(display.get(), &event);
    }
};

TEST_F(VMDisplayTest, AsksForTheServersOwnPixelsRawAndDrawsWhatArrives) {
    const auto messages = peer->messages();
    ASSERT_GE(messages.size(), 3u);
    // 32 bits, depth 24, host order, true colour, 255 each, red at 16, green 8, blue 0.
    EXPECT_EQ(messages[0].bytes, QByteArray("\x00\x00\x00\x00\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00"
                                            "\x00\x00\x00",
                                            20));
    ASSERT_EQ(messages[1].type, ScriptedVNCPeer::setEncodings);
    std::vector<std::int32_t> encodings;
    for (int index = 0; index < messages[1].u16(2); ++index)
        encodings.push_back(static_cast<std::int32_t>(messages[1].u32(4 + 4 * index)));
    // Raw, DesktopSize, RichCursor, QEMU extended keys; never ExtendedDesktopSize (-308).
    EXPECT_EQ(encodings, (std::vector<std::int32_t>{0, -223, -239, -258}));
    // A whole, non-incremental first update.
    EXPECT_EQ(messages[2].bytes, QByteArray("\x03\x00\x00\x00\x00\x00\x02\x80\x01\x90", 10));

    peer->forget();
    peer->sendRectangle(QRect(0, 0, 640, 400), red);
    peer->sendRectangle(QRect(100, 100, 50, 50), green);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QPoint(120, 120)) == green; }, 10000));
    EXPECT_EQ(shown(QPoint(10, 10)), red);
    EXPECT_EQ(shown(QPoint(160, 120)), red);
    // The client keeps asking for incremental updates.
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
    EXPECT_EQ(peer->messages(ScriptedVNCPeer::updateRequest).back().bytes[1], 1);
}

TEST_F(VMDisplayTest, AsksTheGuestToTakeTheWidgetsSizeAndFollowsTheServersSize) {
    display->resize(800, 500);
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::setDesktopSize));
    const ClientMessage request = peer->messages(ScriptedVNCPeer::setDesktopSize).front();
    // One screen, id 0, at the origin, of the widget's size.
    EXPECT_EQ(request.bytes, QByteArray("\xfb\x00\x03\x20\x01\xf4\x01\x00"
                                        "\x00\x00\x00\x00\x00\x00\x00\x00\x03\x20\x01\xf4\x00\x00\x00\x00",
                                        24));
    // Until the guest follows, the old frame is scaled to fit, centred.
    EXPECT_EQ(display->frameRect(), QRectF(0, 0, 800, 500));

    peer->sendDesktopSize(QSize(800, 500));
    peer->sendRectangle(QRect(0, 0, 800, 500), green);
    ASSERT_TRUE(QTest::qWaitFor([&] { return display->frameSize() == QSize(800, 500); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QPoint(799, 499)) == green; }, 10000));

    // The guest changes its mode by itself: shown whole, letterboxed.
    peer->forget();
    peer->sendDesktopSize(QSize(1000, 1000));
    peer->sendRectangle(QRect(0, 0, 1000, 1000), red);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QPoint(400, 250)) == red; }, 10000));
    EXPECT_EQ(display->frameRect(), QRectF(150, 0, 500, 500));
    EXPECT_EQ(shown(QPoint(10, 250)), 0u);
}

TEST_F(VMDisplayTest, KeysAndPointerGoOutAsTheServerReadsThem) {
    peer->forget();
    // X11 key code 38 is A: QEMU's extended event with keysym and scan code.
    key(QEvent::KeyPress, Qt::Key_A, 38, QStringLiteral("a"));
    key(QEvent::KeyRelease, Qt::Key_A, 38, QStringLiteral("a"));
    // Without a key code (no X11 keyboard) the plain key event.
    key(QEvent::KeyPress, Qt::Key_Escape, 0);
    key(QEvent::KeyRelease, Qt::Key_Escape, 0);
    // A release without its press is not the guest's business.
    key(QEvent::KeyRelease, Qt::Key_B, 56, QStringLiteral("b"));
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::keyEvent, 2));
    std::vector<QByteArray> keys;
    for (const auto& message : peer->messages())
        if (message.type == ScriptedVNCPeer::keyEvent || message.type == ScriptedVNCPeer::qemuMessage)
            keys.push_back(message.bytes);
    EXPECT_EQ(keys, (std::vector<QByteArray>{
                        QByteArray("\xff\x00\x00\x01\x00\x00\x00\x61\x00\x00\x00\x1e", 12),
                        QByteArray("\xff\x00\x00\x00\x00\x00\x00\x61\x00\x00\x00\x1e", 12),
                        QByteArray("\x04\x01\x00\x00\x00\x00\xff\x1b", 8),
                        QByteArray("\x04\x00\x00\x00\x00\x00\xff\x1b", 8),
                    }));

    peer->forget();
    QTest::mousePress(display.get(), Qt::LeftButton, {}, QPoint(320, 200));
    QTest::mouseRelease(display.get(), Qt::LeftButton, {}, QPoint(639, 399));
    QWheelEvent wheel(QPointF(10, 20), display->mapToGlobal(QPointF(10, 20)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(display.get(), &wheel);
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::pointerEvent, 5));
    std::vector<QByteArray> pointer;
    for (const auto& message : peer->messages(ScriptedVNCPeer::pointerEvent)) pointer.push_back(message.bytes);
    EXPECT_EQ(pointer, (std::vector<QByteArray>{
                           QByteArray("\x05\x01\x01\x40\x00\xc8", 6),  // left down at 320, 200
                           QByteArray("\x05\x00\x02\x7f\x01\x8f", 6),  // up at 639, 399
                           QByteArray("\x05\x00\x00\x0a\x00\x14", 6),  // moved to the wheel
                           QByteArray("\x05\x10\x00\x0a\x00\x14", 6),  // one notch down: button 5
                           QByteArray("\x05\x00\x00\x0a\x00\x14", 6),
                       }));
}

TEST_F(VMDisplayTest, KeysStillHeldAreReleasedWhenFocusLeaves) {
    QWidget other;
    other.setFocusPolicy(Qt::StrongFocus);
    other.show();
    display->activateWindow();
    display->setFocus();
    peer->forget();
    key(QEvent::KeyPress, Qt::Key_Shift, 50);
    key(QEvent::KeyPress, Qt::Key_Control, 37);
    key(QEvent::KeyRelease, Qt::Key_Control, 37);
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::qemuMessage, 3));
    display->clearFocus();
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(display.get(), &out);
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::qemuMessage, 4));
    const auto last = peer->messages(ScriptedVNCPeer::qemuMessage).back();
    EXPECT_EQ(last.bytes, QByteArray("\xff\x00\x00\x00\x00\x00\xff\xe1\x00\x00\x00\x2a", 12));  // Shift up
}

TEST_F(VMDisplayTest, AServerThatGoesAwayIsShownAndAnotherCanBeReached) {
    peer->sendRectangle(QRect(0, 0, 640, 400), green);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QPoint(10, 10)) == green; }, 10000));
    QSignalSpy ended(display.get(), &VMDisplay::disconnected);
    peer->disappear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ended.isEmpty(); }, 10000));
    EXPECT_FALSE(display->isConnected());
    // The last frame stays, dimmed; input goes nowhere and harms nothing.
    EXPECT_NE(shown(QPoint(10, 10)), 0u);
    EXPECT_NE(shown(QPoint(10, 10)), green);
    key(QEvent::KeyPress, Qt::Key_A, 38, QStringLiteral("a"));
    QTest::mouseClick(display.get(), Qt::LeftButton);

    // A socket with no server behind it ends the same way.
    display->connectTo(directory.path() / "nothing.sock");
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.size() == 2; }, 10000));

    peer = std::make_unique<ScriptedVNCPeer>(directory.path() / "again.sock", QSize(640, 400));
    display->connectTo(peer->path());
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
    peer->sendRectangle(QRect(0, 0, 640, 400), red);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(QPoint(10, 10)) == red; }, 10000));
    EXPECT_TRUE(display->isConnected());
}

}  // namespace
}  // namespace kestrel::ui
