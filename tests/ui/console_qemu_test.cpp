// The console of a Linux machine on the real QEMU (EDK2 firmware, no operating
// system, software emulation): the window shows the firmware's screen through
// QEMU's VNC server, takes input, follows pause and closes when the machine
// stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QToolButton>

#include "tests/ui/real_qemu_consoles.h"
#include "ui/console/console_connection.h"
#include "ui/console/console_view.h"
#include "ui/console/console_windows.h"
#include "ui/console/vm_display.h"
#include "ui/machine/machine_actions.h"
#include "ui/widgets/state_pill.h"

namespace kestrel::ui {
namespace {

class ConsoleQEMUTest : public testing::RealQEMUConsoles {
public:
    static bool yellow(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) < 120; }
    static bool lit(QRgb pixel) { return (pixel & 0xffffff) != 0; }

    // The firmware shell's last line with yellow text (its prompt, once it
    // is there): the line's lowest pixel row, and how many lit pixels stand
    // after the yellow text, where typed characters appear.
    struct PromptLine {
        int bottom = -1;
        int typed = 0;
        bool yellowAbove = false;  // the shell's first yellow line has none
    };
    static PromptLine promptLine(VMDisplay& display) {
        PromptLine line;
        display.connection()->drawFrame([&](const QImage& frame) {
            for (int y = frame.height() - 1; y >= 0 && line.bottom < 0; --y) {
                const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
                for (int x = 0; x < frame.width() && line.bottom < 0; ++x)
                    if (yellow(row[x])) line.bottom = y;
            }
            if (line.bottom < 0) return;
            // The line's yellow rows run up without a gap from its lowest one.
            const auto hasYellow = [&](int y) {
                const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
                return std::any_of(row, row + frame.width(), yellow);
            };
            int top = line.bottom;
            while (top > 0 && hasYellow(top - 1)) --top;
            const int bottom = std::min(frame.height() - 1, line.bottom + 4);
            for (int y = 0; y + 1 < top && !line.yellowAbove; ++y) line.yellowAbove = hasYellow(y);
            int end = 0;
            for (int y = top; y <= bottom; ++y) {
                const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
                for (int x = 0; x < frame.width(); ++x)
                    if (yellow(row[x])) end = std::max(end, x);
            }
            for (int y = top; y <= bottom; ++y) {
                const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
                for (int x = end + 1; x < frame.width(); ++x) line.typed += lit(row[x]);
            }
        });
        return line;
    }
    void type(VMDisplay& display, Qt::Key key, quint32 x11Code, quint32 keysym, const QString& text) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, x11Code, keysym, 0, text);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, x11Code, keysym, 0, text);
        QApplication::sendEvent(&display, &press);
        QApplication::sendEvent(&display, &release);
    }
};

TEST_F(ConsoleQEMUTest, ShowsTheFirmwareScreenTakesInputFollowsPauseAndClosesWithTheMachine) {
    Machine machine;
    QPointer<ConsoleWindow> window = runMachine("Firmware", GuestArchitecture::arm64, machine);
    ASSERT_TRUE(window);
    VMDisplay& display = window->view().display();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.frameSize().isEmpty(); }, 30000));
    EXPECT_TRUE(display.isConnected());
    // QEMU greets with its grey placeholder; the guest follows the window's
    // size, and the firmware's shell prints in yellow.
    ASSERT_TRUE(QTest::qWaitFor([&] { return promptLine(display).bottom >= 0; }, 180000));
    EXPECT_EQ(display.frameSize(), (QSizeF(display.size()) * display.devicePixelRatioF()).toSize());
    EXPECT_EQ(display.frameRect(), QRectF(display.rect()));
    screenshot(*window, "console-firmware");

    // Escape (X11 code 9) skips the start-up script's countdown. The prompt
    // is a yellow line with nothing after it, below other yellow lines; what
    // is typed then (v, e, r) shows after it.
    type(display, Qt::Key_Escape, 9, 0xff1b, {});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const PromptLine line = promptLine(display);
            return line.yellowAbove && line.typed < 40;
        },
        60000));
    const int empty = promptLine(display).typed;
    type(display, Qt::Key_V, 55, 0x76, QStringLiteral("v"));
    type(display, Qt::Key_E, 26, 0x65, QStringLiteral("e"));
    type(display, Qt::Key_R, 27, 0x72, QStringLiteral("r"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return promptLine(display).typed > empty + 40; }, 60000));
    QTest::mouseMove(&display, display.rect().center());
    QTest::mouseClick(&display, Qt::LeftButton, {}, display.rect().center());

    library->pauseOrResume(machine);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->state(machine.id) == RunState::paused; }, 30000));
    EXPECT_EQ(window->findChild<StatePill*>(QStringLiteral("consoleState"))->state(), RunState::paused);
    EXPECT_EQ(window->findChild<QToolButton*>(QStringLiteral("consolePauseResume"))->property("symbol").toString(),
              QStringLiteral("play.fill"));
    EXPECT_TRUE(display.isConnected());

    library->stop(machine, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, 30000));
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
}

// QEMU takes every key combination of the Send key menu (it drops the
// connection of a client that sends what it cannot read), started with its
// display shared by force; its firmware ignores the power button, which the
// console says after a while.
TEST_F(ConsoleQEMUTest, TakesTheSendKeyCombinationsAndSaysWhenTheFirmwareIgnoresAShutDown) {
    library->setShutdownPatience(std::chrono::seconds(2));
    Machine machine;
    QPointer<ConsoleWindow> window = runMachine("Firmware keys", GuestArchitecture::arm64, machine);
    ASSERT_TRUE(window);
    EXPECT_TRUE(machine.shareClipboard);
    VMDisplay& display = window->view().display();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.frameSize().isEmpty(); }, 30000));
    for (QAction* key : window->view().sendKeyMenu().actions()) {
        // The firmware would reset on it; its reading is the same as the others'.
        if (key->text() == QLatin1String("Ctrl+Alt+Del")) continue;
        ASSERT_TRUE(key->isEnabled()) << key->text().toStdString();
        key->trigger();
    }
    QTest::qWait(1000);
    EXPECT_TRUE(display.isConnected());
    EXPECT_EQ(library->state(machine.id), RunState::running);

    window->view().actions().action(MachineAction::shutDown)->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->state(machine.id) == RunState::stopping; }, 30000));
    auto* notice = window->findChild<QWidget*>(QStringLiteral("consoleShutdownNotice"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->isVisible(); }, 30000));
    EXPECT_EQ(library->state(machine.id), RunState::stopping);

    library->stop(machine, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, 30000));
}

// An Intel 64-bit guest's firmware reaches the console through its display
// adapter: a frame the guest drew, not QEMU's 640x480 placeholder.
TEST_F(ConsoleQEMUTest, ShowsAnIntelGuestsFirmwareScreen) {
    if (::access(QEMUTools().intelBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    Machine machine;
    QPointer<ConsoleWindow> window = runMachine("Intel", GuestArchitecture::x86_64, machine);
    ASSERT_TRUE(window);
    VMDisplay& display = window->view().display();
    const auto drawnByTheGuest = [&] {
        bool drawn = false;
        if (!display.connection()) return false;
        display.connection()->drawFrame([&](const QImage& frame) {
            if (frame.isNull() || frame.size() == QSize(640, 480)) return;
            for (int y = 0; y < frame.height() && !drawn; y += 4) {
                const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
                for (int x = 0; x < frame.width() && !drawn; ++x) drawn = lit(row[x]);
            }
        });
        return drawn;
    };
    ASSERT_TRUE(QTest::qWaitFor(drawnByTheGuest, 180000))
        << "frame " << display.frameSize().width() << "x" << display.frameSize().height();
    EXPECT_TRUE(display.isConnected());
    screenshot(*window, "console-firmware-intel");

    library->stop(machine, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, 30000));
}

}  // namespace
}  // namespace kestrel::ui
