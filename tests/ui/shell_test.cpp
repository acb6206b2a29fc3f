// The application shell: the main window, its menu commands, the About
// panel and the quit policy.
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>

#include "library/session_end.h"
#include "tests/ui/ui_fixture.h"
#include "ui/sheets/about_dialog.h"
#include "ui/shell/quit_policy.h"
#include "ui/shell/web_addresses.h"

namespace kestrel::ui::testing {
namespace {

// Adds to the fixture what the quit tests share: a close request whose answer can be read, and a
// lookup of the quit alert by its object name.
class ShellTest : public UIFixture {
public:
    // Asks the window to close, as quitting does; true when it agreed.
    bool quits() {
        // A close event starts out accepted, so a refusal shows only if the window calls ignore()
        // on it. sendEvent() delivers it synchronously, and the answer is final when it returns.
        // Qt hides a widget in close(), not on this bare event, so tests of the window really
        // going away use quitAction() instead.
        QCloseEvent event;
        QApplication::sendEvent(window.get(), &event);
        return event.isAccepted();
    }
    QMessageBox* alert() const {
        // Null also when another message box is the first visible one, since only that one is
        // compared with the name.
        auto* box = shown<QMessageBox>();
        return box && box->objectName() == "quitAlert" ? box : nullptr;
    }
    void dismissAlert() {
        ASSERT_NE(alert(), nullptr);
        // The first button is "Return to machines" even when "Save all and quit" is offered too,
        // so dismissing never starts a save.
        QTest::mouseClick(alert()->buttons().front(), Qt::LeftButton);
        // The alert is looked up afresh on each poll, so no pointer to a closed box is kept.
        EXPECT_TRUE(QTest::qWaitFor([&] { return alert() == nullptr; }));
    }
};

TEST_F(ShellTest, TheMainWindow) {
    open();
    EXPECT_EQ(window->windowTitle(), "Kestrel VM");
    EXPECT_EQ(window->objectName(), "library");
    EXPECT_EQ(window->size(), QSize(1240, 820));
    EXPECT_EQ(window->minimumSize(), QSize(1000, 680));
    EXPECT_TRUE(window->foldsTitleBar());
    EXPECT_NE(find("closeWindow"), nullptr);
    EXPECT_EQ(window->newMachineAction().text(), "New virtual machine\u2026");
    EXPECT_EQ(window->newMachineAction().shortcut(), QKeySequence(QKeySequence::New));
    EXPECT_EQ(window->aboutAction().text(), "About Kestrel VM");
}

TEST_F(ShellTest, CtrlNRequestsANewMachineEvenWhenAlreadyRequested) {
    open();
    int changes = 0;
    QObject::connect(&window->libraryView(), &LibraryView::creatingChanged, [&] { ++changes; });
    QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_TRUE(window->libraryView().creating());
    EXPECT_EQ(changes, 1);
    // The sheet now holds the keyboard; the menu command still asks again.
    window->newMachineAction().trigger();
    // creating() was already true, yet the count goes from 1 to 2: the signal reports each
    // request, not only a change of value.
    EXPECT_TRUE(window->libraryView().creating());
    EXPECT_EQ(changes, 2);
}

TEST_F(ShellTest, AboutShowsNameVersionAndCredits) {
    open();
    window->aboutAction().trigger();
    auto* about = shown<AboutDialog>();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->findChild<QLabel*>("aboutName")->text(), "Kestrel VM");
    EXPECT_EQ(about->findChild<QLabel*>("aboutVersion")->text(), "Version 0.1.0");
    QStringList credits;
    // The credit lines share one object name, so the comparison below checks their number and
    // order as well as their text.
    for (auto* line : about->findChildren<QLabel*>("aboutCredits")) credits << line->text();
    EXPECT_EQ(credits, (QStringList{"Your systems. Your space.", "Linux \u00B7 x86_64 and ARM64"}));
    EXPECT_EQ(about->findChild<QLabel*>("aboutLicence")->text(), QStringLiteral("Licence: ") + AboutDialog::license);
    click("aboutWebsite");
    // The scripted pick records the address, so the click on the link starts no browser.
    ASSERT_EQ(pick.opened.size(), 1u);
    EXPECT_EQ(pick.opened.back(), QUrl(QString::fromUtf8(WebAddresses::homepage)));
    screenshot(*about, "about");
}

TEST_F(ShellTest, QuitsAtOnceWhenNothingIsActiveEvenWithSavedSessions) {
    // The session file is written before the window opens. A saved machine holds no quit, unlike a
    // paused one in the next test.
    giveSavedSession(add("Windows 11", GuestOS::windows));
    open();
    EXPECT_TRUE(quits());
    EXPECT_EQ(alert(), nullptr);
}

TEST_F(ShellTest, RefusesToQuitWhileAMachineIsActiveAndLeavesItAlone) {
    // A guest that ignores the stop request keeps the machine in the stopping state long enough to
    // try a quit there. Only the stop with true, after the loop, ends it.
    backend->guestObeysStopRequest = false;
    const auto machine = add("Ubuntu", GuestOS::linux);
    open();
    // Each operation's first state is set before it returns.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"starting", [&] { library->run(machine); }},
        {"running", [&] { ASSERT_TRUE(reaches(machine, RunState::running)); }},
        {"busy", [&] { library->pauseOrResume(machine); }},
        {"paused", [&] { ASSERT_TRUE(reaches(machine, RunState::paused)); }},
        {"stopping",
         [&] {
             // The step before left the machine paused, so it is resumed first; the stop request
             // is then made from the running state.
             library->pauseOrResume(machine);
             ASSERT_TRUE(reaches(machine, RunState::running));
             library->stop(machine, false);
             ASSERT_TRUE(reaches(machine, RunState::stopping));
         }},
    };
    // The steps build on one another and must keep their order: each begins in the state the last
    // one left. "starting" and "busy" do not wait, so that the quit is tried while the operation
    // is still under way.
    for (const auto& [name, step] : steps) {
        step();
        // Read just before the request and compared after the alert is dismissed, which shows that
        // refusing neither stops nor resumes the machine.
        const RunState before = library->state(machine.id);
        EXPECT_FALSE(quits()) << name;
        ASSERT_NE(alert(), nullptr) << name;
        EXPECT_EQ(alert()->text(), "Your virtual machines are still active");
        EXPECT_EQ(alert()->informativeText(),
                  "Shut down your VMs and wait for current operations to finish before quitting Kestrel VM. Closing a "
                  "console window keeps its VM running.");
        ASSERT_EQ(alert()->buttons().size(), 1);
        EXPECT_EQ(alert()->buttons().front()->text(), "Return to machines");
        // Asking again while the alert shows does not stack alerts.
        EXPECT_FALSE(quits());
        int alerts = 0;
        // Boxes dismissed in earlier rounds may still be children of the window, so only visible
        // ones are counted; each adds 0 or 1.
        for (auto* box : window->findChildren<QMessageBox*>("quitAlert")) alerts += box->isVisible();
        EXPECT_EQ(alerts, 1);
        dismissAlert();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(library->state(machine.id), before) << name;
    }
    library->stop(machine, true);
    // The stop may finish after the call returns, so the count is polled for up to ten seconds
    // before the quit is tried again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->activeCount() == 0; }, 10000));
    EXPECT_TRUE(quits());
}

TEST_F(ShellTest, TheQuitCommandAsksThePolicyToo) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    open();
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    window->quitAction().trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(alert(), nullptr);
    dismissAlert();
    library->stop(machine, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->activeCount() == 0; }, 10000));
    // With nothing active the same command must now hide the window, not merely have its close
    // event accepted.
    window->quitAction().trigger();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(ShellTest, SaveAllAndQuitSavesEveryRunningMachineThenQuits) {
    const auto first = add("Ubuntu", GuestOS::linux);
    const auto second = add("Fedora", GuestOS::linux);
    open();
    SessionEnd end(*library, {});
    // With a session end set, the alert gains its second button. Without one, as in the refusal
    // test above, "Return to machines" is the only choice.
    window->setSessionEnd(&end);
    library->run(first);
    library->run(second);
    ASSERT_TRUE(reaches(first, RunState::running));
    ASSERT_TRUE(reaches(second, RunState::running));
    // One machine is paused and the other left running, so saving is tried from both states, and
    // both must end as saved.
    library->pauseOrResume(second);
    ASSERT_TRUE(reaches(second, RunState::paused));

    EXPECT_FALSE(quits());
    ASSERT_NE(alert(), nullptr);
    QStringList texts;
    for (auto* button : alert()->buttons()) texts << button->text();
    EXPECT_EQ(texts, (QStringList{"Return to machines", "Save all and quit"}));
    auto* saveAll = alert()->findChild<QAbstractButton*>("saveAllAndQuit");
    ASSERT_NE(saveAll, nullptr);
    QTest::mouseClick(saveAll, Qt::LeftButton);
    // The saves go on after the click. The states are read only once the window is hidden, so a
    // window that closed before the saves were done would fail the checks below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 10000)) << "the window closes once all rest";
    EXPECT_EQ(library->state(first.id), RunState::saved);
    EXPECT_EQ(library->state(second.id), RunState::saved);
}

TEST_F(ShellTest, SaveAllAndQuitStaysWithWhatCouldNotBeSaved) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    open();
    SessionEnd end(*library, {});
    window->setSessionEnd(&end);
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    // Set only once the machine runs, so the failure meets the save and nothing earlier. The same
    // text must reach the user unchanged.
    backend->failures[hv::testing::Operation::save] = "The memory could not be written.";
    EXPECT_FALSE(quits());
    ASSERT_NE(alert(), nullptr);
    QTest::mouseClick(alert()->findChild<QAbstractButton*>("saveAllAndQuit"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // Any visible box will do here, whatever its name, since alert() would see only one named
        // as the quit alert. The poll goes on until the first visible box carries the error.
        auto* box = shown<QMessageBox>();
        return box && box->text() == "The memory could not be written.";
    }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(library->state(machine.id), RunState::running) << "neither saved nor shut down";
    // Cleared so that the final stop, which lets the test end with nothing active, meets no
    // scripted error.
    backend->failures.clear();
    library->stop(machine, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->activeCount() == 0; }, 10000));
}

TEST_F(ShellTest, BeforeTheWindowIsShownNothingHoldsTheQuit) {
    QuitPolicy policy;
    // Null stands for the window that does not exist yet; the policy must accept it and agree to
    // quit.
    EXPECT_TRUE(policy.shouldTerminate(nullptr));
}

}  // namespace
}  // namespace kestrel::ui::testing
