// The console windows of native machines on the scripted hv backend: one
// titled window per machine that the library opens, raises and closes, and a
// control bar that follows the machine's state.
#include "ui/console/console_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

#include "engine/session.h"
#include "tests/ui/accessibility.h"
#include "tests/ui/console_vnc_peer.h"
#include "tests/ui/ui_fixture.h"
#include "ui/console/console_windows.h"
#include "ui/console/vm_display.h"
#include "ui/widgets/state_pill.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui {
namespace {

using testing::ScriptedVNCPeer;

// A live guest whose screen is served on a given socket; nothing else of it
// is used here.
class DisplayOnlySession : public Session {
public:
    // The session keeps its own copy of the path, and its coroutines return at once without
    // touching any machine. The socket is the part that the view under test needs.
    explicit DisplayOnlySession(std::filesystem::path socket) : socket_(std::move(socket)) {}
    QCoro::Task<> start(std::optional<std::filesystem::path>) override { co_return; }
    QCoro::Task<> pause() override { co_return; }
    QCoro::Task<> resume() override { co_return; }
    QCoro::Task<> shutdown() override { co_return; }
    QCoro::Task<> restart() override { co_return; }
    QCoro::Task<> forceStop() override { co_return; }
    QCoro::Task<> saveSession(std::filesystem::path) override { co_return; }
    bool canStop() const override { return true; }
    std::filesystem::path displaySocket() const override { return socket_; }

private:
    std::filesystem::path socket_;
};

// The consoles and the library are tied together in SetUp, so running a machine through the
// library opens its window without further help from the test.
class ConsoleViewTest : public testing::UIFixture {
public:
    ConsoleWindows consoles;

    void SetUp() override {
        // The library must exist before attach takes it by reference.
        library = std::make_unique<VMLibrary>(root, settings, backend, host, &consoles);
        consoles.attach(*library);
        consoles.setContext(context());
    }
    void TearDown() override {
        // The windows are closed while the fixture is still whole; the base class tears down after
        // them.
        consoles.closeAll();
        UIFixture::TearDown();
    }

    Machine running(const std::string& name = "Ubuntu") {
        const Machine machine = add(name, GuestOS::linux);
        library->run(machine);
        // An EXPECT, since ASSERT cannot be used in a function that returns a value. The machine
        // is returned even when the wait fails.
        EXPECT_TRUE(reaches(machine, RunState::running));
        return machine;
    }
    template <typename T = QWidget>
    T* part(const Machine& machine, const char* name) const {
        // The window is looked up on each call, so the helper follows a window that was closed and
        // made anew. It gives null when the machine has no window.
        ConsoleWindow* window = consoles.window(machine.id);
        return window ? window->findChild<T*>(QLatin1String(name)) : nullptr;
    }
    QString symbol(const Machine& machine) const {
        // The button names its icon in a dynamic property, which lets the tests compare the icon
        // without looking at pixels.
        return part<QToolButton>(machine, "consolePauseResume")->property("symbol").toString();
    }
};

TEST_F(ConsoleViewTest, OneTitledWindowPerMachineThatARepeatedRequestRaises) {
    const Machine machine = running();
    // Guarded, so the test would notice if the window were destroyed and not just hidden.
    QPointer<ConsoleWindow> window = consoles.window(machine.id);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ubuntu — Kestrel VM"));
    EXPECT_EQ(window->size(), QSize(1200, 790));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(part<QLabel>(machine, "consoleName")->text(), QStringLiteral("Ubuntu"));
    EXPECT_EQ(part<QLabel>(machine, "consoleFooter")->text(),
              QStringLiteral("Ctrl+Alt releases the keyboard · Closing this window keeps the VM running"));

    // Closing the window keeps the machine running; asking again shows the same window.
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(library->state(machine.id), RunState::running);
    // The machine is already running, so this second request must bring back the hidden window and
    // not make another.
    library->run(machine);
    EXPECT_EQ(consoles.window(machine.id), window.data());
    EXPECT_TRUE(window->isVisible());

    const Machine other = running("Fedora");
    ASSERT_NE(consoles.window(other.id), nullptr);
    EXPECT_NE(consoles.window(other.id), window.data());
    EXPECT_EQ(consoles.window(other.id)->windowTitle(), QStringLiteral("Fedora — Kestrel VM"));
}

TEST_F(ConsoleViewTest, TheWindowClosesWhenTheMachineStops) {
    // Three ways for a machine to end: by the library, by the guest itself, and by an error. The
    // lambdas capture nothing and are handed the test. machines.back() is the backend's latest
    // machine, the one started in the current round.
    const std::vector<std::pair<const char*, std::function<void(ConsoleViewTest&, const Machine&)>>> stops{
        {"forced stop", [](ConsoleViewTest& test, const Machine& machine) { test.library->stop(machine, true); }},
        {"guest shut down",
         [](ConsoleViewTest& test, const Machine&) { test.backend->machines.back()->simulateGuestStop(); }},
        {"guest failed",
         [](ConsoleViewTest& test, const Machine&) { test.backend->machines.back()->simulateStopWithError("Boom."); }},
    };
    for (const auto& [how, stop] : stops) {
        SCOPED_TRACE(how);
        // The description also serves as the machine's name, which gives each round a machine of
        // its own.
        const Machine machine = running(how);
        QPointer<ConsoleWindow> window = consoles.window(machine.id);
        ASSERT_TRUE(window);
        stop(*this, machine);
        // The guarded pointer turns null when the window is destroyed; a window that was merely
        // hidden would not pass.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, 10000));
        EXPECT_EQ(consoles.window(machine.id), nullptr);
        EXPECT_FALSE(library->states().contains(machine.id));
    }
}

TEST_F(ConsoleViewTest, PauseAndPowerWorkOnlyWhileTheMachineRunsOrIsPaused) {
    const Machine machine = running();
    auto* pill = part<StatePill>(machine, "consoleState");
    auto* pause = part<QToolButton>(machine, "consolePauseResume");
    auto* power = part<QToolButton>(machine, "consolePower");
    // Checks the library's state and the whole bar in one go. The symbol parameter hides the
    // member function of that name, hence the this-> below.
    const auto expectBar = [&](RunState state, bool enabled, const char* symbol) {
        SCOPED_TRACE(std::string(rawValue(state)));
        EXPECT_EQ(library->state(machine.id), state);
        EXPECT_EQ(pill->state(), state);
        EXPECT_EQ(pause->isEnabled(), enabled);
        EXPECT_EQ(power->isEnabled(), enabled);
        EXPECT_EQ(this->symbol(machine), QLatin1String(symbol));
        // The button's name for assistive tools has to change along with its tooltip when it
        // switches between pause and resume.
        EXPECT_EQ(pause->accessibleName(), pause->toolTip());
        EXPECT_FALSE(part(machine, "consoleProgress")->isVisible());
    };
    expectBar(RunState::running, true, "pause.fill");

    QTest::mouseClick(pause, Qt::LeftButton);
    // The click returns with the pause under way but not finished, so the busy state can be
    // checked before the next wait lets events run.
    expectBar(RunState::busy, false, "pause.fill");
    ASSERT_TRUE(reaches(machine, RunState::paused));
    expectBar(RunState::paused, true, "play.fill");
    QTest::mouseClick(pause, Qt::LeftButton);
    ASSERT_TRUE(reaches(machine, RunState::running));
    expectBar(RunState::running, true, "pause.fill");

    // The guest is asked to shut down and takes its time.
    QTest::mouseClick(power, Qt::LeftButton);
    ASSERT_TRUE(reaches(machine, RunState::stopping));
    // The play symbol belongs to the paused state; while stopping, the button keeps the pause
    // symbol and is disabled.
    expectBar(RunState::stopping, false, "pause.fill");
    // The power button asks the guest to shut down: the last thing the backend recorded is the
    // request, not a forced stop.
    EXPECT_EQ(backend->journal.back(), "requestStop");
}

TEST_F(ConsoleViewTest, APausedGuestIsDimmedUnderPaused) {
    const Machine machine = running();
    // The overlay exists, hidden, from the start, so the pointer can be fetched once and used
    // through both changes of state.
    auto* veil = part(machine, "pausedOverlay");
    ASSERT_NE(veil, nullptr);
    EXPECT_FALSE(veil->isVisible());
    library->pauseOrResume(machine);
    ASSERT_TRUE(reaches(machine, RunState::paused));
    EXPECT_TRUE(veil->isVisible());
    // A widget's geometry is in its parent's coordinates, so this equality puts the overlay at the
    // display's origin with the display's full size.
    EXPECT_EQ(veil->geometry(), part(machine, "consoleDisplay")->rect()) << "it covers the display";
    screenshot(*consoles.window(machine.id), "console-paused");
    // The same call pauses and resumes; the machine's state decides which of the two it does.
    library->pauseOrResume(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    EXPECT_FALSE(veil->isVisible());
}

TEST_F(ConsoleViewTest, FullScreenGivesTheGuestTheScreenUntilThePointerReachesTheTop) {
    const Machine machine = running();
    ConsoleWindow* window = consoles.window(machine.id);
    auto* bar = part(machine, "consoleBar");
    auto* footer = part(machine, "consoleFooter");
    auto* edge = part(machine, "consoleTopEdge");
    window->showFullScreen();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isFullScreen(); }));
    // Lets the layout run after the change of state, so that the heights compared below are the
    // new ones.
    QApplication::processEvents();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(footer->isVisible());
    EXPECT_EQ(part(machine, "consoleDisplay")->height(), window->height()) << "the guest has the whole screen";

    // The pointer's arrival is simulated on the thin strip at the top, one pixel down, without
    // moving the real pointer.
    QEnterEvent enter(QPointF(5, 1), QPointF(5, 1), edge->mapToGlobal(QPointF(5, 1)));
    QApplication::sendEvent(edge, &enter);
    // The bar waits a little after the pointer arrives, so it is polled for and not expected at
    // once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }, 2000)) << "once the pointer rests there";
    EXPECT_EQ(bar->geometry(), QRect(0, 0, window->width(), bar->height())) << "over the display, not above it";
    // The display keeps its full height while the bar is shown. If it shrank, the guest's picture
    // would jump whenever the pointer touched the top.
    EXPECT_EQ(part(machine, "consoleDisplay")->height(), window->height());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(bar, &leave);
    // Leaving hides the bar with no delay, unlike its arrival.
    EXPECT_FALSE(bar->isVisible());

    window->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isFullScreen(); }));
    QApplication::processEvents();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(footer->isVisible());
    // For whole numbers this means at most the window's height less the bar. With a window 790
    // high and a bar of, say, 50, the display may be 740 high at most.
    EXPECT_LT(part(machine, "consoleDisplay")->height(), window->height() - bar->height() + 1);
}

TEST_F(ConsoleViewTest, EveryControlHasAnAccessibleName) {
    const Machine machine = running();
    // Comparing with an empty list makes a failure print the controls that have no name.
    EXPECT_EQ(testing::unnamedControls(*consoles.window(machine.id)), QStringList());
}

TEST_F(ConsoleViewTest, ShowingTheConsoleAgainConnectsADisplayThatWasLost) {
    const Machine machine = running();
    const auto socket = directory.path() / "vnc.sock";
    // Listening before the view is shown, so that its first connection has a server to reach.
    auto peer = std::make_unique<ScriptedVNCPeer>(socket, QSize(640, 400));
    // Declared before the view, which is given a reference to it, so the session is destroyed
    // after the view.
    DisplayOnlySession session(socket);
    ConsoleView view(machine, session, *library, context());
    view.show();
    // No frame is sent in this test; an update request is proof enough that the display is
    // connected.
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));

    peer.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.display().isConnected(); }, 10000));
    // Hidden before the new server listens, so no connection to that server can be made while the
    // view is still in its first showing.
    view.hide();
    peer = std::make_unique<ScriptedVNCPeer>(socket, QSize(640, 400));
    view.show();
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
    EXPECT_TRUE(view.display().isConnected());
}

// Sees a console window at the moment it is shown.
class ShowWatch : public QObject {
public:
    // A filter on the application object sees the events of all widgets, including a window that
    // does not exist yet when the watch is made. Qt drops the filter when the watch is destroyed.
    explicit ShowWatch(std::function<void(ConsoleWindow&)> shown) : shown_(std::move(shown)) {
        qApp->installEventFilter(this);
    }
    // Runs before the window handles its own Show event, and returns false so that the event goes
    // on to it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* window = qobject_cast<ConsoleWindow*>(watched)) shown_(*window);
        return false;
    }

private:
    std::function<void(ConsoleWindow&)> shown_;
};

TEST_F(ConsoleViewTest, TheWindowOpensWhileTheMachineStartsWithItsControlsDisabled) {
    const Machine machine = add("Ubuntu", GuestOS::linux);
    // One entry for each time a console window is shown: the state on its pill, and whether either
    // of the two buttons was enabled.
    std::vector<std::pair<RunState, bool>> shown;
    ShowWatch watch([&](ConsoleWindow& window) {
        auto* pill = window.findChild<StatePill*>(QStringLiteral("consoleState"));
        shown.emplace_back(pill->state(),
                           window.findChild<QWidget*>(QStringLiteral("consolePauseResume"))->isEnabled() ||
                               window.findChild<QWidget*>(QStringLiteral("consolePower"))->isEnabled());
    });
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    // One entry also proves that the window was shown once. False means that both buttons were
    // disabled, since the two are joined by "or".
    EXPECT_EQ(shown, (std::vector<std::pair<RunState, bool>>{{RunState::starting, false}}));
}

TEST_F(ConsoleViewTest, AnInstallationShowsItsProgressAsAPercentage) {
    const auto image = directory.path() / "Restore.ipsw";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // machine refers to it.
    std::ofstream(image) << "ipsw";
    Machine machine = add("Sonoma", GuestOS::macOS, 2, 4, 64);
    machine.installerPath = image.string();
    library->store().save(machine);
    library->reload();
    // The scripted steps of the installation: the start, a fraction that is not a whole
    // percentage, and the end.
    backend->installProgress = {0.0, 0.4267, 1.0};

    QStringList percentages;
    QPointer<ConsoleWindow> window;
    // After the view has seen each change.
    ShowWatch watch([&](ConsoleWindow& shown) {
        window = &shown;
        // Slots run in the order in which they were connected. Connecting when the window is shown
        // puts this one behind those the view made while it was built. The window is the context
        // object, so the connection ends with it.
        QObject::connect(library.get(), &VMLibrary::machineChanged, &shown, [&] {
            if (library->state(machine.id) != RunState::installing) return;
            auto* percent = part<QLabel>(machine, "consolePercent");
            // Asks whether the label would show if the window did, so the answer does not depend
            // on the window itself being on screen yet.
            EXPECT_TRUE(percent->isVisibleTo(window));
            EXPECT_TRUE(part(machine, "consoleProgress")->isVisibleTo(window));
            EXPECT_FALSE(part(machine, "consolePower")->isEnabled());
            // Several changes may arrive with the same percentage, so a repeat is dropped and the
            // list keeps the distinct steps.
            if (percentages.isEmpty() || percentages.back() != percent->text()) percentages << percent->text();
            if (percent->text() == QLatin1String("42%")) screenshot(*window, "console-installing");
        });
    });
    library->run(machine);
    // Waits for some progress and for the machine to leave states. The second alone could hold
    // before the installation had begun.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !percentages.isEmpty() && !library->states().contains(machine.id); }, 10000))
        << library->error().value_or("");
    // 0.4267 is shown as 42%, cut and not rounded up to 43%.
    EXPECT_EQ(percentages, (QStringList{"0%", "42%", "100%"}));
    // The installation ends at rest, and its window with it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, 10000));
}

TEST_F(ConsoleViewTest, PercentagesAreTruncated) {
    // 0.999 must stay at 99%, so that 100% is not shown before the end. 0.07 has no exact binary
    // form and must still come out as 7%.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0%"}, {0.4267, "42%"}, {0.999, "99%"}, {1.0, "100%"}, {0.07, "7%"},
    };
    for (const auto& [fraction, text] : cases) EXPECT_EQ(ConsoleView::percentage(fraction), QLatin1String(text));
}

TEST_F(ConsoleViewTest, SystemShortcutsTakeTheKeyboardAtOnceAndStartOffInANewWindow) {
    Machine machine = running();
    ConsoleWindow* window = consoles.window(machine.id);
    // The keyboard is held while the display has focus, and focus needs an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto& display = window->view().display();
    display.setFocus();
    auto* shortcuts = part<ToggleSwitch>(machine, "consoleShortcuts");
    EXPECT_FALSE(shortcuts->isChecked());
    EXPECT_FALSE(display.holdsKeyboard());

    QTest::mouseClick(shortcuts, Qt::LeftButton);
    // The switch has to reach both the view's setting and the display, and the display takes the
    // keyboard at once because it already has the focus.
    EXPECT_TRUE(window->view().captureKeys());
    EXPECT_TRUE(display.capturesSystemKeys());
    EXPECT_TRUE(display.holdsKeyboard());
    // Focus elsewhere gives the keyboard back; focus again takes it.
    display.clearFocus();
    EXPECT_FALSE(display.holdsKeyboard());
    display.setFocus();
    EXPECT_TRUE(display.holdsKeyboard());
    QTest::mouseClick(shortcuts, Qt::LeftButton);
    // Switching off releases the keyboard even though the display still has the focus.
    EXPECT_FALSE(display.capturesSystemKeys());
    EXPECT_FALSE(display.holdsKeyboard());

    // Switched on again so that the machine stops while the keyboard is held, the case in which a
    // grab could outlive its window.
    QTest::mouseClick(shortcuts, Qt::LeftButton);
    library->stop(machine, true);
    // Both conditions matter: the window is gone, and no widget of the application still holds the
    // keyboard. From here on, window and display refer to destroyed objects, so the checks below
    // look the new window up again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !consoles.window(machine.id) && !QWidget::keyboardGrabber(); }, 10000));
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    // The new window starts with the switch off, although it was on when the previous one closed.
    EXPECT_FALSE(consoles.window(machine.id)->view().captureKeys());
    EXPECT_FALSE(part<ToggleSwitch>(machine, "consoleShortcuts")->isChecked());
}

}  // namespace
}  // namespace kestrel::ui
