// The console window of a running machine against a scripted VNC server
// that paints its corners: the guest's frame is seen whole at every window
// size and in full screen, whether or not the guest takes the size asked
// for, and the pointer lands where the picture shows; the Send key menu,
// the full-screen way out, the clipboard, a lost connection, screenshots and
// a shut down that the guest ignores.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolButton>

#include "tests/fakes/await_task.h"
#include "tests/ui/console_vnc_peer.h"
#include "tests/ui/ui_fixture.h"
#include "ui/console/console_view.h"
#include "ui/console/console_windows.h"
#include "ui/console/send_keys.h"
#include "ui/console/vm_display.h"
#include "ui/machine/machine_actions.h"
#include "ui/machine/machine_detail_banner.h"

namespace kestrel::ui {
namespace {

using testing::ClientMessage;
using testing::ScriptedVNCPeer;

// The size at which the scripted server starts. The screenshot test reads pixel (512, 384) as the
// middle of this frame, so the two have to change together.
constexpr QSize guestScreen{1024, 768};

// A test here calls open first, and may call it again in the same test for a fresh server, machine
// and window. The library holds a pointer to the consoles, and the consoles are attached to the
// library in return.
class ConsoleScreenTest : public testing::UIFixture {
public:
    ConsoleWindows consoles;
    std::unique_ptr<ScriptedVNCPeer> peer;
    Machine machine;
    // A guarded pointer, which turns null when the window is destroyed, so testing it also tells
    // whether the window still exists.
    QPointer<ConsoleWindow> window;

    void SetUp() override {
        // The library comes first because attach takes it by reference, and it is given the
        // address of the consoles so that running a machine can open a window.
        library = std::make_unique<VMLibrary>(root, settings, backend, host, &consoles);
        consoles.attach(*library);
        consoles.setContext(context());
    }
    void TearDown() override {
        // Windows are closed before their server goes away, and both before the base fixture tears
        // down. The fields of this class are also destroyed ahead of those of the base.
        consoles.closeAll();
        peer.reset();
        UIFixture::TearDown();
    }

    // A running machine whose screen the peer serves, its console open and
    // showing the marked frame.
    void open(bool follows, bool shareClipboard = true) {
        // Both servers would use the same socket path. Assigning straight over the old one would
        // construct the new server while the old still exists, so the old one is destroyed first.
        peer.reset();
        peer = std::make_unique<ScriptedVNCPeer>(directory.path() / "vnc.sock", guestScreen);
        // Set before the machine runs, so that it already holds for the first size the console
        // asks for.
        if (follows) peer->followSizeRequests();
        backend->displaySocket = peer->path();
        machine = add("Debian", GuestOS::linux);
        // The switch is changed on this fixture's own copy, so the copy is saved and the library
        // reloaded before the machine runs.
        machine.shareClipboard = shareClipboard;
        library->store().save(machine);
        library->reload();
        library->run(machine);
        // The ASSERT macros return from the function they stand in, which is why open returns
        // nothing and reports through test failures.
        ASSERT_TRUE(reaches(machine, RunState::running));
        window = consoles.window(machine.id);
        ASSERT_TRUE(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // An RFB server sends a frame in answer to an update request, so the marked frame waits
        // for the first one. The request also proves that the display has connected.
        ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
        peer->sendMarkedFrame();
        ASSERT_TRUE(shows(guestScreen));
    }
    VMDisplay& display() const { return window->view().display(); }
    // Finds a descendant of the window by its object name and type, actions included. The result
    // is null when no child matches both.
    template <typename T = QWidget>
    T* part(const char* name) const {
        return window->findChild<T*>(QLatin1String(name));
    }
    // Key presses and releases as the QEMU key message: the down flag stands at byte 2, the keysym
    // at byte 4 and the key position at byte 8.
    std::vector<ClientMessage> keyEvents() const { return peer->messages(ScriptedVNCPeer::qemuMessage); }

    // Waits for the guest's frame to have that size and be drawn.
    bool shows(QSize frame) {
        // Polls until the condition holds. The frame's size and rectangle are looked at before the
        // grab, since rendering the widget is the costly step and an empty rectangle has no pixel
        // to read.
        return QTest::qWaitFor(
            [&] {
                const QRectF rect = display().frameRect();
                if (display().frameSize() != frame || rect.isEmpty()) return false;
                const QImage shown = display().grab().toImage();
                // Four pixels in from the frame's corner, so that a blended edge does not spoil
                // the colour read from the first marker.
                const QPointF topLeft = rect.topLeft() + QPointF(4, 4);
                // The mask drops the alpha byte that QImage puts above red, green and blue.
                return (shown.pixel(topLeft.toPoint()) & 0xffffff) == ScriptedVNCPeer::cornerColours[0];
            },
            10000);
    }

    // The whole frame is on screen, centred, fitted one way, its aspect
    // kept; each corner's marker shows in its colour; a click on a corner's
    // outermost pixel reaches the guest at that pixel.
    void expectWholeFrame(QSize frame) {
        VMDisplay& shown = display();
        // The frame's place in the widget's own coordinates. With a 1000×500 widget and a 1024×768
        // frame, the height decides: the picture is 666.67×500 and starts at x 166.67.
        const QRectF rect = shown.frameRect();
        SCOPED_TRACE(QStringLiteral("frame %1×%2 drawn at %3,%4 %5×%6 in %7×%8")
                         .arg(frame.width())
                         .arg(frame.height())
                         .arg(rect.x())
                         .arg(rect.y())
                         .arg(rect.width())
                         .arg(rect.height())
                         .arg(shown.width())
                         .arg(shown.height())
                         .toStdString());
        // The fitted rectangle may have fractional edges, so half a pixel beyond the widget is
        // allowed on each side.
        EXPECT_TRUE(QRectF(shown.rect()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(rect)) << "inside the widget";
        EXPECT_NEAR(rect.center().x(), shown.width() / 2.0, 1.0);
        EXPECT_NEAR(rect.center().y(), shown.height() / 2.0, 1.0);
        // Fitting with the aspect kept makes one dimension meet the widget, here within a pixel,
        // while the other may leave bars. Either one is accepted, because the window's shape
        // decides which it is.
        EXPECT_TRUE(std::abs(rect.width() - shown.width()) < 1 || std::abs(rect.height() - shown.height()) < 1)
            << "as large as the widget allows";
        EXPECT_NEAR(rect.width() / rect.height(), double(frame.width()) / frame.height(), 0.01);
        // The window's visible part holds the widget whole.
        EXPECT_EQ(shown.visibleRegion().boundingRect(), shown.rect());

        // Widget pixels for one guest pixel. In the 1000×500 example it is 666.67 / 1024, about
        // 0.651.
        const double scale = rect.width() / frame.width();
        // Taken once, before the clicks, so all the marker colours are read from the same picture.
        const QImage picture = shown.grab().toImage();
        const auto corners = ScriptedVNCPeer::corners(frame);
        // Clockwise from the top left, the same order as the peer's corners and cornerColours,
        // because one index is used for all three lists.
        const QPoint outermost[] = {
            {0, 0}, {frame.width() - 1, 0}, {frame.width() - 1, frame.height() - 1}, {0, frame.height() - 1}};
        // A widget pixel covers 1 / scale guest pixels, so a click cannot be more exact than that.
        // At a scale of 0.651 this is ceil(1.54) + 1 = 3 guest pixels; at a scale of one it is 2.
        const int tolerance = static_cast<int>(std::ceil(1 / scale)) + 1;
        for (std::size_t index = 0; index < corners.size(); ++index) {
            SCOPED_TRACE(index);
            // The marker's centre in guest pixels is scaled first and then moved by the frame's
            // offset in the widget.
            const QPointF centre = rect.topLeft() + QPointF(corners[index].center()) * scale;
            EXPECT_EQ(picture.pixel(centre.toPoint()) & 0xffffff, ScriptedVNCPeer::cornerColours[index]);

            // The half aims at the middle of the guest pixel rather than its border. In the
            // 1000×500 example, column 1023 becomes 166.67 + 1023.5 × 0.651 = 833.0, just inside
            // the picture's right edge at 833.3.
            const QPointF at = rect.topLeft() + (QPointF(outermost[index]) + QPointF(0.5, 0.5)) * scale;
            // QTest reads (0, 0) as "the centre"; one pixel in is as good.
            const QPoint click(std::clamp(qFloor(at.x()), 1, shown.width() - 1),
                               std::clamp(qFloor(at.y()), 1, shown.height() - 1));
            // Drops the messages recorded so far, so that the first pointer event found below is
            // the press of this click and not one from the previous corner.
            peer->forget();
            QTest::mouseClick(&shown, Qt::LeftButton, {}, click);
            // A click is a press and a release, hence two events. It is an ASSERT because front()
            // below needs at least one.
            ASSERT_TRUE(peer->receives(ScriptedVNCPeer::pointerEvent, 2));
            // The pointer message holds the button mask at byte 1, then x at byte 2 and y at byte
            // 4, each in 16 bits and in guest pixels.
            const ClientMessage press = peer->messages(ScriptedVNCPeer::pointerEvent).front();
            EXPECT_EQ(press.bytes[1], 1) << "the left button";
            EXPECT_NEAR(press.u16(2), outermost[index].x(), tolerance);
            EXPECT_NEAR(press.u16(4), outermost[index].y(), tolerance);
        }
    }
};

TEST_F(ConsoleScreenTest, TheWholeGuestFrameShowsAtEveryWindowSizeWhetherOrNotTheGuestFollows) {
    // An empty window size stands for full screen, and a null screenshot name means that no
    // picture is saved for that size.
    struct Size {
        const char* name;
        QSize window;
        const char* screenshot;  // of the guest that keeps its size
    };
    // The shapes make different sides decide the scale. By the window's own size, 1500×560 is
    // limited by its height (560 / 768 = 0.73 against 1500 / 1024 = 1.46) and 640×900 by its width
    // (640 / 1024 = 0.63 against 900 / 768 = 1.17).
    const Size sizes[] = {
        {"smaller", {800, 520}, "console-scaled-small"},
        {"larger", {1600, 1000}, "console-scaled-large"},
        {"wide", {1500, 560}, nullptr},
        {"tall", {640, 900}, nullptr},
        {"just over the guest", {1100, 900}, nullptr},
        {"the smallest", {480, 360}, nullptr},
        {"full screen", {}, "console-fullscreen"},
    };
    for (const bool follows : {false, true}) {
        SCOPED_TRACE(follows ? "a guest that takes the size asked for" : "a guest that keeps its size");
        open(follows);
        for (const Size& size : sizes) {
            SCOPED_TRACE(size.name);
            // A default QSize is -1×-1, which counts as empty, so the last entry takes this
            // branch.
            if (size.window.isEmpty()) {
                window->showFullScreen();
                ASSERT_TRUE(QTest::qWaitFor([&] { return window->isFullScreen(); }));
            } else {
                window->resize(size.window);
            }
            // The display's size is read next as the expected frame. Read before the layout has
            // settled, it would be the old size, and the wait after it would be for the wrong
            // frame.
            QTest::qWait(50);
            // A following guest takes the display's size once the window has settled.
            const QSize frame = follows ? display().size() : guestScreen;
            ASSERT_TRUE(shows(frame)) << "the frame is " << display().frameSize().width() << "×"
                                      << display().frameSize().height();
            // In full screen the bar and the footer take no room from the display.
            if (size.window.isEmpty()) {
                EXPECT_EQ(display().size(), window->size()) << "the whole screen";
            }
            if (follows) {
                EXPECT_EQ(display().frameRect(), QRectF(display().rect())) << "at a scale of one";
            }
            expectWholeFrame(frame);
            if (!follows && size.screenshot) screenshot(*window, size.screenshot);
            if (size.window.isEmpty()) {
                // Full screen is left again so that the window is back to normal before its
                // console is closed.
                window->showNormal();
                ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isFullScreen(); }));
            }
        }
        // The next round opens a new server, machine and window, so the console of this one is
        // closed first.
        consoles.closeAll();
    }
}

TEST_F(ConsoleScreenTest, ActualSizeScrollsAndResizeToGuestGivesTheWindowTheGuestsSize) {
    open(false);
    window->resize(800, 520);
    ASSERT_TRUE(shows(guestScreen));
    // Leaves scaling: the display takes the guest's size and the scroll area shows a part of it.
    part<QAction>("actualSizeAction")->trigger();
    auto* scroll = part<QScrollArea>("consoleScroll");
    ASSERT_TRUE(QTest::qWaitFor([&] { return display().size() == guestScreen; }));
    EXPECT_EQ(display().frameRect(), QRectF(QPointF(), QSizeF(guestScreen))) << "one guest pixel per pixel";
    // An 800×520 window is smaller than 1024×768 both ways, so both bars are needed.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return scroll->horizontalScrollBar()->isVisible() && scroll->verticalScrollBar()->isVisible(); }));
    // The bottom right corner is reached by scrolling.
    scroll->horizontalScrollBar()->setValue(scroll->horizontalScrollBar()->maximum());
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    // The viewport is grabbed and not the display, because grabbing the display would render the
    // whole frame, including what is scrolled out of sight.
    const QImage viewport = scroll->viewport()->grab().toImage();
    // Five pixels in from the viewport's corner; index 2 is the bottom right in the clockwise
    // order of the markers.
    EXPECT_EQ(viewport.pixel(viewport.width() - 5, viewport.height() - 5) & 0xffffff,
              ScriptedVNCPeer::cornerColours[2]);
    // Nothing has been forgotten since the server was made, so the zero also covers the resize to
    // 800×520 before actual size was chosen.
    EXPECT_EQ(peer->messages(ScriptedVNCPeer::setDesktopSize).size(), 0u) << "the guest keeps its own size";

    part<QAction>("scaleToWindowAction")->trigger();
    // Scaled again, the display fills the viewport exactly, whatever shape that has; the frame is
    // then fitted inside it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return display().size() == scroll->viewport()->size(); }));
    expectWholeFrame(guestScreen);

    part<QAction>("resizeToGuestAction")->trigger();
    // It is the viewport that gets the guest's size, not the window. With the two equal, the
    // scaled frame is drawn one to one from the origin.
    ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->viewport()->size() == guestScreen; }));
    EXPECT_EQ(display().frameRect(), QRectF(QPointF(), QSizeF(guestScreen)));
}

TEST_F(ConsoleScreenTest, EachSendKeyEntryPressesItsKeysInOrderAndReleasesThemInReverse) {
    open(false);
    auto* menu = part<QMenu>("consoleSendKeyMenu");
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    // A separator is an action too and would add an empty title, so the comparison also shows that
    // the menu has none.
    for (QAction* action : menu->actions()) titles << action->text();
    QStringList expectedTitles{"Ctrl+Alt+Del", "Ctrl+Alt+Backspace"};
    for (int number = 1; number <= 12; ++number) expectedTitles << QStringLiteral("Ctrl+Alt+F%1").arg(number);
    expectedTitles << "Print Screen";
    EXPECT_EQ(titles, expectedTitles);

    // The keysym and PC key position of the last key of each distinct kind.
    using Key = std::pair<std::uint32_t, std::uint32_t>;
    // F1 to F10 run on evenly: F10 is F1 plus nine in both numbers (0xffbe to 0xffc7, 0x3b to
    // 0x44). At F11 the key position jumps to 0x57 while the keysym goes on by one, so both sides
    // of the jump are listed.
    const std::map<QString, Key> lastKey{
        {"Ctrl+Alt+Del", {0xffff, 0xd3}}, {"Ctrl+Alt+Backspace", {0xff08, 0x0e}}, {"Ctrl+Alt+F1", {0xffbe, 0x3b}},
        {"Ctrl+Alt+F2", {0xffbf, 0x3c}},  {"Ctrl+Alt+F10", {0xffc7, 0x44}},       {"Ctrl+Alt+F11", {0xffc8, 0x57}},
        {"Ctrl+Alt+F12", {0xffc9, 0x58}}, {"Print Screen", {0xff61, 0x54}},
    };
    const Key control{0xffe3, 0x1d}, alt{0xffe9, 0x38};
    for (QAction* action : menu->actions()) {
        SCOPED_TRACE(action->text().toStdString());
        // Clears the previous entry's keys, as the count below has to be exact.
        peer->forget();
        action->trigger();
        // Print Screen is a single key; the other entries are two modifiers and a last key. With a
        // press and a release for each, that makes 2 or 6 messages.
        const std::size_t keys = action->text() == QLatin1String("Print Screen") ? 1 : 3;
        ASSERT_TRUE(peer->receives(ScriptedVNCPeer::qemuMessage, 2 * keys));
        std::vector<std::tuple<bool, std::uint32_t, std::uint32_t>> sent;
        for (const ClientMessage& message : keyEvents())
            sent.emplace_back(message.u16(2) == 1, message.u32(4), message.u32(8));
        // Must stop the test on a mismatch, because the loop below indexes up to 2 * keys - 1.
        ASSERT_EQ(sent.size(), 2 * keys);
        // Pairs each press with its release from the outside in: for three keys, message 0 with 5,
        // 1 with 4 and 2 with 3.
        for (std::size_t index = 0; index < keys; ++index) {
            EXPECT_TRUE(std::get<0>(sent[index])) << "pressed first";
            EXPECT_FALSE(std::get<0>(sent[2 * keys - 1 - index])) << "released in reverse";
            EXPECT_EQ(std::get<1>(sent[index]), std::get<1>(sent[2 * keys - 1 - index]));
        }
        if (keys == 3) {
            EXPECT_EQ(Key(std::get<1>(sent[0]), std::get<2>(sent[0])), control);
            EXPECT_EQ(Key(std::get<1>(sent[1]), std::get<2>(sent[1])), alt);
        }
        // The entries missing from the table, F3 to F9, are still checked for their order and
        // modifiers above.
        if (const auto found = lastKey.find(action->text()); found != lastKey.end()) {
            EXPECT_EQ(Key(std::get<1>(sent[keys - 1]), std::get<2>(sent[keys - 1])), found->second);
        }
    }

    // The menu as the bar's keyboard button opens it.
    auto* button = part<QToolButton>("consoleSendKey");
    // popup returns at once, where exec would block the test until the menu closed.
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    // The menu is a window of its own and does not appear in a grab of the console, so it is
    // painted on top at its offset on the screen.
    QPixmap picture = window->grab();
    {
        // The inner scope ends the painter before the pixmap is saved.
        QPainter painter(&picture);
        painter.drawPixmap(menu->mapToGlobal(QPoint()) - window->mapToGlobal(QPoint()), menu->grab());
    }
    const QString folder = QStringLiteral(KESTREL_TEST_BINARY_DIR "/screenshots");
    // Saving a pixmap does not create folders, so the folder is made first.
    QDir().mkpath(folder);
    EXPECT_TRUE(picture.save(folder + QStringLiteral("/console-send-key.png")));
    menu->close();
}

TEST_F(ConsoleScreenTest, FullScreenSaysHowToLeaveAndCtrlAltFLeavesWithoutTheGuestSeeingF) {
    open(false);
    auto* fullScreen = part<QAction>("fullScreenAction");
    EXPECT_EQ(fullScreen->shortcut().toString(), QStringLiteral("Ctrl+Alt+F")) << "shown in the View menu";
    fullScreen->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isFullScreen(); }));
    auto* hint = part<QLabel>("consoleFullScreenHint");
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), QStringLiteral("Press Ctrl+Alt+F to leave full screen"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !hint->isVisible(); }, 6000)) << "for a few seconds only";

    // The bar comes when the pointer rests near the top, not at once.
    auto* bar = part("consoleBar");
    auto* edge = part("consoleTopEdge");
    // The strip has to be tall enough to hit; the pointer position used below, y = 4, lies within
    // these six pixels.
    EXPECT_GE(edge->height(), 6);
    // The event is made by hand, with local, scene and global positions, so the test does not
    // depend on where the real pointer is.
    QEnterEvent enter(QPointF(5, 4), QPointF(5, 4), edge->mapToGlobal(QPointF(5, 4)));
    // sendEvent delivers before it returns, so the next check sees the state straight after the
    // pointer arrives, ahead of the delay.
    QApplication::sendEvent(edge, &enter);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }, 2000));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(bar, &leave);

    display().setFocus();
    peer->forget();
    QTest::keyClick(&display(), Qt::Key_F, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isFullScreen(); }));
    // The shortcut has to go through the action, so that its check mark follows the window.
    EXPECT_FALSE(fullScreen->isChecked());
    // That a key does not arrive cannot be waited for, so a stray one gets a moment to reach the
    // server.
    QTest::qWait(100);
    // 0x66 is the keysym of a lower case f. Both the QEMU message and the plain key event hold the
    // keysym at byte 4, and both kinds are searched.
    for (const ClientMessage& key : keyEvents()) EXPECT_NE(key.u32(4), 0x66u) << "F reached the guest";
    for (const ClientMessage& key : peer->messages(ScriptedVNCPeer::keyEvent)) EXPECT_NE(key.u32(4), 0x66u);
}

TEST_F(ConsoleScreenTest, TheBarSaysWhetherTheKeyboardGoesToTheGuest) {
    open(false);
    auto* capture = part<QLabel>("consoleCapture");
    // A widget gets the keyboard focus when its window is active, so this has to come before
    // setFocus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    display().setFocus();
    EXPECT_EQ(capture->text(), QStringLiteral("Keyboard captured · Ctrl+Alt releases"));
    display().clearFocus();
    EXPECT_EQ(capture->text(), QStringLiteral("Click to type into the machine"));
}

TEST_F(ConsoleScreenTest, TheClipboardCrossesBothWaysOnlyWhileTheSwitchIsOn) {
    for (const bool share : {true, false}) {
        SCOPED_TRACE(share ? "shared" : "not shared");
        open(false, share);
        // Drops whatever was sent while connecting, so the messages looked at below come from the
        // copy made here.
        peer->forget();
        QGuiApplication::clipboard()->setText(QStringLiteral("copied on the desktop\r\nsecond line é"));
        if (share) {
            ASSERT_TRUE(peer->receives(ScriptedVNCPeer::clientCutText));
            const ClientMessage cut = peer->messages(ScriptedVNCPeer::clientCutText).back();
            // The text follows an 8 byte header. The line break shrinks to one byte and é is one
            // byte, so the text is 21 + 1 + 12 + 1 = 35 bytes, and the length at byte 4 must say
            // 35.
            EXPECT_EQ(cut.bytes.mid(8), QByteArray("copied on the desktop\nsecond line \xe9")) << "Latin-1, line feeds";
            EXPECT_EQ(cut.u32(4), static_cast<std::uint32_t>(cut.bytes.size() - 8));
        }
        peer->sendCutText("copied in the guest \xe9");
        // A fixed wait, because in the unshared round nothing should change and there is no event
        // to wait for.
        QTest::qWait(300);
        // One comparison serves both rounds: the guest's text must be on the clipboard exactly
        // when sharing is on.
        EXPECT_EQ(QGuiApplication::clipboard()->text() == QStringLiteral("copied in the guest é"), share);
        if (!share) {
            EXPECT_TRUE(peer->messages(ScriptedVNCPeer::clientCutText).empty()) << "nothing sent";
        }

        // A closed console neither sends nor takes.
        window->close();
        // Forgotten after the close, so that what was sent while the console was open does not
        // count against it.
        peer->forget();
        QGuiApplication::clipboard()->setText(QStringLiteral("while closed"));
        peer->sendCutText("guest while closed");
        QTest::qWait(300);
        EXPECT_TRUE(peer->messages(ScriptedVNCPeer::clientCutText).empty());
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("while closed"));
        consoles.closeAll();
        // Waits for the forced stop before the next round, because open overwrites machine and
        // starts another one.
        kestrel::testing::await(library->stop(machine, true));
    }
}

TEST_F(ConsoleScreenTest, ALostConnectionComesBackByItselfWhileTheMachineRuns) {
    open(false);
    peer.reset();
    // The loss has to be noticed before a new server appears; otherwise the wait for the new
    // connection would not show a recovery.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display().isConnected(); }, 10000));
    EXPECT_EQ(library->state(machine.id), RunState::running);
    // Another server in its place, as QEMU's after a client took it away.
    peer = std::make_unique<ScriptedVNCPeer>(directory.path() / "vnc.sock", guestScreen);
    // The new server has recorded nothing yet, so an update request can only come from a fresh
    // connection.
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest)) << "no click, no show";
    peer->sendMarkedFrame();
    EXPECT_TRUE(shows(guestScreen));
    EXPECT_TRUE(display().isConnected());
}

TEST_F(ConsoleScreenTest, AScreenshotIsThePNGOfTheGuestsFrameAtItsOwnResolution) {
    open(false);
    window->resize(700, 500);  // scaled down on screen; the file is not
    const auto file = directory.path() / "shot.png";
    // The answer is queued before the action runs, because saving asks for a path.
    pick.answers.push_back(file);
    // The spy listens before the action is triggered, so that a quick signal is not missed.
    QSignalSpy saved(&window->view(), &ConsoleView::screenshotSaved);
    part<QAction>("saveScreenshotAction")->trigger();
    ASSERT_TRUE(saved.wait(10000));
    EXPECT_EQ(saved.front().at(1).toString(), QString());
    ASSERT_EQ(pick.suggested.size(), 1u);
    EXPECT_EQ(pick.suggested.front().extension(), ".png");
    // rfind with position 0 tests the start of the name alone: 0 means that it begins with the
    // machine's name and a space.
    EXPECT_EQ(pick.suggested.front().filename().string().rfind("Debian ", 0), 0u);
    const QImage image(QString::fromStdString(file.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), guestScreen);
    EXPECT_EQ(QImageReader(QString::fromStdString(file.string())).format(), "png");
    const auto corners = ScriptedVNCPeer::corners(guestScreen);
    // The markers are read at guest coordinates with no scale applied, which holds only if the
    // file has the frame's own resolution.
    for (std::size_t index = 0; index < corners.size(); ++index)
        EXPECT_EQ(image.pixel(corners[index].center()) & 0xffffff, ScriptedVNCPeer::cornerColours[index]);
    EXPECT_EQ(image.pixel(512, 384) & 0xffffff, ScriptedVNCPeer::field);
    // No temporary file may stay beside the finished picture.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(ConsoleScreenTest, AShutDownTheGuestIgnoresIsSaidAndForceStopOffered) {
    // Shortened before the machine opens, so that the notice comes within the test's waits.
    library->setShutdownPatience(std::chrono::milliseconds(300));
    open(false);
    auto* notice = part("consoleShutdownNotice");
    EXPECT_FALSE(notice->isVisible());
    QTest::mouseClick(part<QToolButton>("consolePower"), Qt::LeftButton);
    ASSERT_TRUE(reaches(machine, RunState::stopping));
    EXPECT_FALSE(notice->isVisible()) << "not at once";
    // The notice appears once the 300 ms have passed with the guest still running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->isVisible(); }, 5000));
    EXPECT_EQ(library->state(machine.id), RunState::stopping) << "still shutting down";
    EXPECT_EQ(part<QLabel>("consoleShutdownText")->text(),
              QStringLiteral("The guest has not answered the shut down request. Force stop ends it at once."));
    auto* forceStop = part<QToolButton>("consoleShutdownForceStop");
    EXPECT_TRUE(forceStop->isEnabled());
    EXPECT_EQ(forceStop->text(), QStringLiteral("Force stop…"));
    // The machine page says the same.
    EXPECT_EQ(MachineDetailBanner::subtitle(machine, RunState::stopping, library->shutdownUnanswered(machine.id)),
              part<QLabel>("consoleShutdownText")->text());
    screenshot(*window, "console-shutdown-waiting");

    QTest::mouseClick(forceStop, Qt::LeftButton);
    QMessageBox* question = nullptr;
    // The lambda stores the box it finds, so question is set once the wait succeeds.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (question = window->findChild<QMessageBox*>(QStringLiteral("forceStopConfirmation"))); }));
    QTest::mouseClick(question->findChild<QAbstractButton*>(QStringLiteral("confirm")), Qt::LeftButton);
    // A stopped machine has no entry in states, so a missing entry means that the forced stop is
    // complete.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !library->states().contains(machine.id); }, 10000));
}

TEST_F(ConsoleScreenTest, RestartAsksFirstThenResetsTheGuest) {
    open(false);
    auto* restart = part<QToolButton>("consoleRestart");
    EXPECT_TRUE(restart->isEnabled());
    QTest::mouseClick(restart, Qt::LeftButton);
    QMessageBox* question = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (question = window->findChild<QMessageBox*>(QStringLiteral("restartConfirmation"))); }));
    EXPECT_EQ(question->text(), QStringLiteral("Restart Debian? The VM starts again at once, as with a reset button; "
                                               "unsaved work inside it may be lost."));
    // Counted while the question is still open, which shows that the click alone resets nothing.
    EXPECT_EQ(std::count(backend->journal.begin(), backend->journal.end(), "reset"), 0) << "not before the answer";
    QTest::mouseClick(question->findChild<QAbstractButton*>(QStringLiteral("confirm")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->journal.back() == "reset"; }));
    ASSERT_TRUE(reaches(machine, RunState::running));

    // Only a running guest restarts.
    kestrel::testing::await(library->pause(machine));
    EXPECT_FALSE(restart->isEnabled());
}

}  // namespace
}  // namespace kestrel::ui
