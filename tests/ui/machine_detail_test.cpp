// The machine detail on the scripted native engine: what it offers in each
// run state, the banner, its progress, the four questions it asks before
// destructive work, the tabs' contents, and screenshots of each tab.
#include <sys/stat.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QTimer>
#include <fstream>
#include <map>

#include "core/bundle_files.h"
#include "library/date_text.h"
#include "tests/fakes/await_task.h"
#include "tests/ui/machine_detail_fixture.h"
#include "ui/machine/machine_detail_banner.h"
#include "ui/sheets/snapshot_sheet.h"
#include "ui/widgets/stat_view.h"
#include "ui/widgets/state_pill.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"

namespace kestrel::ui::testing {
namespace {

namespace fs = std::filesystem;

// Adds ways to sum up the page and to prepare machines. look() turns the page into one line of
// text, and recordLooks() collects those lines for each run state, so a test can compare
// everything offered at once.
class MachineDetailTest : public MachineDetailFixture {
public:
    // What the detail offers right now, as words: the banner's headline and
    // action, then every offered action-row button, then every enabled
    // button among those that change hardware, disk or snapshots.
    QString look() const {
        // The words come in a fixed order with two bars between the groups. A page that offers
        // nothing therefore reads "One moment… | |".
        QStringList words{text("bannerHeadline")};
        if (offered("startButton")) words << QStringLiteral("start:") + button("startButton")->text();
        if (offered("consoleButton"))
            words << QStringLiteral("console:") + button("consoleButton")->text() +
                         (button("consoleButton")->isEnabled() ? QString() : QStringLiteral("(disabled)"));
        words << QStringLiteral("|");
        // For the action row being shown is what counts, so a button hidden in the current state
        // adds no word.
        for (const char* name : {"pauseButton", "saveSessionButton", "shutDownButton", "forceStopButton"})
            if (offered(name)) words << button(name)->text();
        words << QStringLiteral("|");
        // These buttons are asked whether they are enabled, not whether they are shown, because
        // most sit on tabs that may not be in front. All of them must exist in every state, as the
        // result of button() is used unchecked.
        for (const char* name : {"editButton", "configureDevices", "takeSnapshot", "clearSession", "removeMachine"})
            if (button(name)->isEnabled()) words << QLatin1String(name);
        // The name of a restore button ends in its snapshot's ID, which differs from run to run.
        // One word stands for all of them and is added if at least one is enabled.
        bool restorable = false;
        for (auto* restore : detail()->findChildren<QPushButton*>())
            if (restore->objectName().startsWith(QLatin1String("restore-"))) restorable |= restore->isEnabled();
        if (restorable) words << QStringLiteral("restore");
        return words.join(QLatin1Char(' '));
    }

    // Records what the detail offers at every change, by run state.
    std::map<RunState, std::set<QString>> looks;
    // Call this with the window open, since the connection is tied to it. Each change adds the
    // current look to the set of its state, so a look that appears only for a moment is kept too
    // and can fail the comparison.
    void recordLooks() {
        const auto record = [this] {
            // The state is read from the library when the signal arrives, for the machine then on
            // show. Without a detail in front nothing is recorded.
            if (auto* shown = detail()) looks[library->state(shown->machineID())].insert(look());
        };
        // A newly selected machine is looked at by the test once its
        // snapshots are listed, not at the moment of selection.
        QObject::connect(library.get(), &VMLibrary::machineChanged, window.get(), record);
    }

    fs::path restoreImage() const {
        const auto image = directory.path() / "Restore.ipsw";
        std::ofstream(image) << "ipsw";
        return image;
    }
    // A macOS machine whose next start installs it from the image.
    Machine addUninstalledMac(const fs::path& image) {
        // The image is set after the machine was added, so the record is saved again and the
        // library reloaded. The returned copy carries the path as well.
        auto machine = add("Sonoma", GuestOS::macOS, 2, 4, 64);
        machine.installerPath = image.string();
        library->store().save(machine);
        library->reload();
        return machine;
    }

    // The snapshots tab reads the bundle off the main thread; its rows come
    // a moment after the machine is shown.
    bool listsSnapshots() const {
        // Waits until at least one restore button exists and returns false if none comes in time.
        // It is meant for machines that have a snapshot; one without would use up the whole wait.
        return QTest::qWaitFor([this] {
            for (auto* row : detail()->findChildren<QPushButton*>())
                if (row->objectName().startsWith(QLatin1String("restore-"))) return true;
            return false;
        });
    }

    // Takes and returns the machine by value, so it can be wrapped around add(). It returns only
    // when the snapshot is finished and the machine is at rest again.
    Machine withSnapshot(Machine machine) {
        library->snapshot(machine);
        EXPECT_TRUE(rests(machine)) << error();
        return machine;
    }
};

TEST_F(MachineDetailTest, EveryButtonFollowsTheRunState) {
    const auto image = restoreImage();
    // Both machines get a snapshot before recording starts. Without one the word "restore" could
    // not appear, and the work of taking it would be mixed into the looks.
    const auto ubuntu = withSnapshot(add("Ubuntu", GuestOS::linux));
    auto sonoma = addUninstalledMac(image);
    sonoma = withSnapshot(sonoma);

    select(ubuntu);
    ASSERT_TRUE(listsSnapshots());
    recordLooks();
    // Nothing has changed since recording began, so no signal has come; the first look is entered
    // by hand.
    looks[RunState::stopped].insert(look());
    // Every transition is made by the detail's own buttons.
    press("startButton");
    ASSERT_TRUE(reaches(ubuntu, RunState::running)) << error();
    press("pauseButton");
    ASSERT_TRUE(reaches(ubuntu, RunState::paused)) << error();
    press("saveSessionButton");
    ASSERT_TRUE(rests(ubuntu)) << error();
    // rests() only says that no work is under way. The saved session shows in state(), which is
    // checked separately.
    ASSERT_EQ(library->state(ubuntu.id), RunState::saved);
    press("startButton");
    ASSERT_TRUE(reaches(ubuntu, RunState::running)) << error();
    press("shutDownButton");
    // Shut down leaves the machine in stopping, where Force stop is the only action left, and that
    // button then ends it.
    ASSERT_TRUE(reaches(ubuntu, RunState::stopping)) << error();
    press("forceStopButton");
    answer(*question("forceStopConfirmation"), "confirm");
    ASSERT_TRUE(rests(ubuntu)) << error();
    // The second machine supplies what Ubuntu cannot: the installing state and a stopped look
    // whose start button says "Install macOS".
    select(sonoma);
    ASSERT_TRUE(listsSnapshots());
    looks[RunState::stopped].insert(look());
    press("startButton");
    ASSERT_TRUE(rests(sonoma)) << error();
    EXPECT_EQ(error(), "");

    // The text begins with both bars because a machine at rest has no action-row buttons. Clear
    // session is missing, as there is none to clear.
    const QString atRest = " | | editButton configureDevices takeSnapshot removeMachine restore";
    const std::map<RunState, std::set<QString>> expected{
        {RunState::stopped,
         {"Ready when you are. start:Start machine" + atRest, "Ready when you are. start:Install macOS" + atRest}},
        {RunState::saved,
         {"Right where you left it. start:Resume session | | editButton configureDevices takeSnapshot clearSession "
          "removeMachine restore"}},
        {RunState::starting, {"One moment\u2026 | |"}},
        {RunState::running,
         {"Your machine is running. console:Open console | Pause Save session Shut down Force stop\u2026 |"}},
        {RunState::paused,
         {"Taking a breather. console:Open console | Resume Save session Shut down Force stop\u2026 |"}},
        {RunState::installing, {"Making a new Mac. | |"}},
        {RunState::busy, {"One moment\u2026 | |"}},
        {RunState::stopping, {"One moment\u2026 | Force stop\u2026 |"}},
    };
    // The loop below asks only about the states listed. This count catches a look recorded under a
    // state that is not among them.
    EXPECT_EQ(looks.size(), 8u);
    for (const auto& [state, look] : expected) {
        SCOPED_TRACE(std::string(rawValue(state)));
        // Whole sets are compared, so one wrong look in passing fails. A state that was never
        // reached gives an empty set and fails as well.
        EXPECT_EQ(looks[state], look);
    }
}

// A machine that would run with KVM here but cannot says so once, under its
// system line; one of the other architecture is emulated by choice.
TEST_F(MachineDetailTest, AMachineThatCannotBeAcceleratedSaysWhy) {
    host.kvmPresent = true;  // but this user may not open it
    // Built again because the host has changed. The presenter is passed once more, as in the
    // fixture's SetUp.
    library = std::make_unique<VMLibrary>(root, settings, backend, host, &presenter);
    const auto native = add("Native", GuestOS::linux);
    auto other = add("Other", GuestOS::linux);
    // With the other architecture the missing KVM access makes no difference to this machine, so
    // the note has to stay away.
    other.architecture = GuestArchitecture::x86_64;
    library->store().save(other);
    library->reload();

    select(native);
    const QString note = QStringLiteral(
        "Runs emulated, without hardware acceleration. You may not use hardware virtualization (KVM) yet. Ask an "
        "administrator to add you to the kvm group, then log in again.");
    EXPECT_EQ(text("emulationNote"), note);
    EXPECT_TRUE(detail()->findChild<QLabel*>("emulationNote")->isVisibleTo(detail()));
    // Goes through every label on the page and counts the visible ones with the advice, so a
    // second copy elsewhere would be noticed. Each match adds 1.
    int mentions = 0;
    for (auto* label : detail()->findChildren<QLabel*>())
        mentions += label->isVisibleTo(detail()) && label->text().contains(QStringLiteral("kvm group"));
    EXPECT_EQ(mentions, 1);
    screenshot(*window, "detail-without-kvm");

    select(other);
    // The label is still there but hidden, so it is visibility that is checked, not existence.
    EXPECT_FALSE(detail()->findChild<QLabel*>("emulationNote")->isVisibleTo(detail()));
}

TEST_F(MachineDetailTest, BannerTellsWhereTheMachineIsAndOffersWhatFits) {
    // One row of the table: the machine and state to show, then what the banner has to say and
    // offer. Only the row for a machine without a console window sets headless.
    struct Case {
        GuestOS os;
        bool installed;
        RunState state;
        const char* headline;
        const char* subtitle;
        const char* action;  // "start:…", "console:…", "progress" or nothing
        bool headless = false;
    };
    const char* native = "A dedicated virtual display, keyboard, and pointer. Your computer stays yours.";
    const char* windows = "Windows runs in its own QEMU console. Your disk and settings stay with this machine.";
    const char* saved = "RAM is saved on disk. Resume your session, or clear it for a fresh boot.";
    const Case cases[] = {
        {GuestOS::linux, false, RunState::stopped, "Ready when you are.", native, "start:Start machine"},
        {GuestOS::macOS, false, RunState::stopped, "Ready when you are.", native, "start:Install macOS"},
        {GuestOS::macOS, true, RunState::stopped, "Ready when you are.", native, "start:Start machine"},
        {GuestOS::windows, false, RunState::stopped, "Ready when you are.", windows, "start:Start machine"},
        {GuestOS::macOS, false, RunState::saved, "Right where you left it.", saved, "start:Resume session"},
        {GuestOS::windows, true, RunState::saved, "Right where you left it.", saved, "start:Resume session"},
        {GuestOS::linux, false, RunState::running, "Your machine is running.", native, "console:Open console"},
        {GuestOS::windows, true, RunState::running, "Your machine is running.", windows,
         "console:Windows console is open(disabled)"},
        {GuestOS::windows, true, RunState::paused, "Taking a breather.", windows,
         "console:Windows console is open(disabled)"},
        {GuestOS::windows, true, RunState::running, "Your machine is running.", windows,
         "console:Running headless \u00b7 no console window(disabled)", true},
        {GuestOS::macOS, false, RunState::installing, "Making a new Mac.", native, "progress"},
        // An express installation: its installer shows in the console.
        {GuestOS::linux, false, RunState::installing, "Installing\u2026",
         "The system installs itself and restarts from its disk when it is done.", "console:Open console"},
        {GuestOS::linux, false, RunState::starting, "One moment\u2026", native, ""},
        {GuestOS::linux, false, RunState::busy, "One moment\u2026", native, ""},
        {GuestOS::windows, true, RunState::stopping, "One moment\u2026", windows, ""},
    };
    // The banner stands alone, without a window or a library, so each state can be shown directly.
    // One banner serves all rows, so something left over from the row before shows up as a wrong
    // text or action.
    MachineDetailBanner banner;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.os)) + " " + std::string(rawValue(c.state)));
        auto machine = Machine::make(UUID::random(), "M", c.os, GuestArchitecture::arm64, 2);
        machine.installed = c.installed;
        // The last argument is true only for a Windows machine that is not headless. It decides
        // between "Windows console is open" and "Running headless", and both leave the button
        // disabled.
        banner.show(machine, c.state, std::nullopt, c.os == GuestOS::windows && !c.headless);
        EXPECT_EQ(banner.findChild<QLabel*>("bannerHeadline")->text(), c.headline);
        EXPECT_EQ(banner.findChild<QLabel*>("bannerSubtitle")->text(), c.subtitle);
        // Stays empty if neither a button nor the bar is shown, which is what the last three rows
        // expect.
        QString action;
        auto* start = banner.findChild<QPushButton*>("startButton");
        auto* console = banner.findChild<QPushButton*>("consoleButton");
        // The banner itself is never shown, so isVisible() would be false throughout.
        // isVisibleTo() tells whether the banner has hidden the button.
        if (start->isVisibleTo(&banner)) action = QStringLiteral("start:") + start->text();
        if (console->isVisibleTo(&banner))
            action = QStringLiteral("console:") + console->text() +
                     (console->isEnabled() ? QString() : QStringLiteral("(disabled)"));
        if (banner.findChild<QProgressBar*>("bannerProgress")->isVisibleTo(&banner)) action = "progress";
        EXPECT_EQ(action, c.action);
    }
    // Symbols are asked for by name in a string, so a missing one is noticed only at run time. The
    // name is printed with the failure.
    for (const char* symbol :
         {"moon.zzz", "play.fill", "pause", "play", "moon", "power", "folder", "slider.horizontal.3", "cpu",
          "memorychip", "internaldrive", "display", "camera", "clock.arrow.circlepath"})
        EXPECT_TRUE(Symbols::available(symbol)) << symbol;
}

TEST_F(MachineDetailTest, BannerActionsStartAndBringTheConsoleForward) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    select(machine);
    press("startButton");
    ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    // Drops what the start itself wrote, so only the button's request is left. It reads "front"
    // whether the page asks to raise the console or to open one that is open already.
    presenter.journal.clear();
    press("consoleButton");
    EXPECT_EQ(presenter.journal, std::vector<std::string>{"front"});
}

// While a memory save, a snapshot, a restore or an installation runs, the
// banner shows how far it is; at rest the bar goes.
TEST_F(MachineDetailTest, BannerShowsTheProgressOfWorkUnderWay) {
    const auto image = restoreImage();
    const auto ubuntu = add("Ubuntu", GuestOS::linux);
    auto sonoma = addUninstalledMac(image);
    select(ubuntu);
    // The bar's values for each run state, noted at every change while the bar is shown.
    std::map<RunState, std::set<int>> seen;
    QObject::connect(library.get(), &VMLibrary::machineChanged, window.get(), [&] {
        auto* bar = detail()->findChild<QProgressBar*>("bannerProgress");
        if (bar->isVisibleTo(detail())) seen[library->state(detail()->machineID())].insert(bar->value());
    });
    // Clears the values, does the work, waits until the machine rests and checks that the bar is
    // gone. It returns a copy, so seen still holds the last run's values afterwards. The machine
    // must be the one on show, because the values are read from the page in front.
    const auto progressOf = [&](auto&& work, const Machine& machine) {
        seen.clear();
        work();
        EXPECT_TRUE(rests(machine)) << error();
        EXPECT_FALSE(detail()->findChild<QProgressBar*>("bannerProgress")->isVisibleTo(detail()));
        return seen;
    };

    library->run(ubuntu);
    ASSERT_TRUE(reaches(ubuntu, RunState::running));
    // Saving has to show exactly these two values. For the snapshot and the restore below it is
    // enough that 1000 is among them.
    EXPECT_EQ(progressOf([&] { press("saveSessionButton"); }, ubuntu)[RunState::busy], (std::set<int>{500, 1000}));
    // The save left a session behind; clearing it lets the snapshot begin from a plainly stopped
    // machine.
    library->clearSession(ubuntu);
    EXPECT_TRUE(progressOf([&] { library->snapshot(ubuntu); }, ubuntu)[RunState::busy].contains(1000));
    // The only snapshot so far. at() throws on an empty list, where an index would read past its
    // end.
    const auto snapshot = library->store().snapshots(ubuntu.id).at(0);
    EXPECT_TRUE(progressOf([&] { library->restore(snapshot, ubuntu); }, ubuntu)[RunState::busy].contains(1000));
    // Has to come before the installation, as the recording follows the machine that is selected.
    select(sonoma);
    EXPECT_EQ(progressOf([&] { press("startButton"); }, sonoma)[RunState::installing],
              (std::set<int>{0, 250, 500, 1000}));
    // Still holds the installation's values, and installing is the only state in which the bar was
    // seen.
    EXPECT_EQ(seen.size(), 1u) << "only the installation shows a bar while installing";
}

// Each question: its text and buttons, that Cancel changes nothing, and that
// the confirming button does what it says.
TEST_F(MachineDetailTest, DestructiveWorkIsConfirmedFirst) {
    // One question from start to end. prepare makes the machine, tab is shown first unless it is
    // null, and opener names the button to press. unchanged is checked after Cancel and done after
    // the confirming button.
    struct Case {
        const char* name;
        std::function<Machine()> prepare;
        const char* tab;
        // A function and not a fixed name, because a restore button is named after a snapshot that
        // exists only once prepare has run.
        std::function<QString(const Machine&)> opener;
        QString message;
        const char* confirmTitle;
        QMessageBox::ButtonRole role;
        std::function<void(const Machine&)> unchanged;
        std::function<void(const Machine&)> done;
    };
    const auto running = [&] {
        const auto machine = add("Ubuntu", GuestOS::linux);
        library->run(machine);
        EXPECT_TRUE(reaches(machine, RunState::running));
        return machine;
    };
    const auto saved = [&] {
        const auto machine = add("Ubuntu", GuestOS::linux);
        giveSavedSession(machine);
        return machine;
    };
    const auto snapshotted = [&] {
        const auto machine = add("Ubuntu", GuestOS::linux);
        library->snapshot(machine);
        EXPECT_TRUE(rests(machine));
        return machine;
    };
    // Builds a check that the machine is still in the given state. The state is captured by value,
    // since the returned function is called long after stays() has returned.
    const auto stays = [&](RunState state) {
        return [this, state](const Machine& machine) { EXPECT_EQ(library->state(machine.id), state); };
    };
    const std::vector<Case> cases{
        {"forceStopConfirmation", running, nullptr, [](const Machine&) { return QStringLiteral("forceStopButton"); },
         "Force stop Ubuntu? Unsaved work inside the VM may be lost.", "Force stop", QMessageBox::DestructiveRole,
         stays(RunState::running),
         [&](const Machine& machine) {
             EXPECT_TRUE(rests(machine));
             EXPECT_EQ(library->state(machine.id), RunState::stopped);
         }},
        {"clearSessionConfirmation", saved, "persistenceTabButton",
         [](const Machine&) { return QStringLiteral("clearSession"); },
         "Clear the saved session? Open apps and unsaved RAM will be discarded. Installed software and files on the "
         "VM disk stay intact.",
         "Clear saved session", QMessageBox::DestructiveRole, stays(RunState::saved),
         [&](const Machine& machine) {
             // Both the library and the text on the page have to show that the session is gone.
             EXPECT_EQ(library->state(machine.id), RunState::stopped);
             EXPECT_EQ(text("infoSavedSession"), "No saved session");
         }},
        {"deleteConfirmation", snapshotted, "persistenceTabButton",
         [](const Machine&) { return QStringLiteral("removeMachine"); },
         "Move this machine, its disk, saved memory, and all snapshots to the Trash?", "Move machine to Trash",
         QMessageBox::DestructiveRole,
         [&](const Machine& machine) {
             EXPECT_TRUE(library->machine(machine.id));
             EXPECT_TRUE(trashed().empty());
         },
         [&](const Machine& machine) {
             // Moving to the Trash goes on after the question is closed, so the machine's
             // disappearance is waited for before the selection and the Trash are looked at.
             EXPECT_TRUE(QTest::qWaitFor([&] { return !library->machine(machine.id); }));
             EXPECT_FALSE(window->libraryView().selected());
             // Two entries, the one with the bare ID and the bundle. trashed() sorts its names,
             // and the bare ID comes first because it is the beginning of the other name.
             EXPECT_EQ(trashed(), (std::vector<std::string>{machine.id.text(), machine.id.text() + ".kestrelvm"}));
         }},
        {"restoreConfirmation", snapshotted, "snapshotsTabButton",
         [&](const Machine& machine) {
             return QStringLiteral("restore-") +
                    QString::fromStdString(library->store().snapshots(machine.id).at(0).id.text());
         },
         "Restore snapshot? A safety snapshot of the current disk will be created first.", "Restore",
         QMessageBox::AcceptRole,
         [&](const Machine& machine) {
             // A restore makes a safety snapshot first, so a second one here would mean that
             // Cancel had started it.
             EXPECT_EQ(library->store().snapshots(machine.id).size(), 1u);
             EXPECT_FALSE(detail()->restoring());
         },
         [&](const Machine& machine) {
             EXPECT_TRUE(rests(machine));
             EXPECT_FALSE(detail()->restoring());
             const auto snapshots = library->store().snapshots(machine.id);
             // The snapshot that was restored and the safety snapshot taken before it.
             ASSERT_EQ(snapshots.size(), 2u);
             // Counts the rows on the page by their restore buttons, since the store could be
             // right while the page still shows the old list.
             int rows = 0;
             for (auto* restore : detail()->findChildren<QPushButton*>())
                 rows += restore->objectName().startsWith(QLatin1String("restore-"));
             EXPECT_EQ(rows, 2) << "the list is read again after the restore";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto machine = c.prepare();
        select(machine);
        if (c.tab) showTab(c.tab);
        // Cancel comes first: it has to leave everything as it was, so the same machine can then
        // be used for the confirming button.
        for (const char* reply : {"cancel", "confirm"}) {
            press(c.opener(machine));
            auto* box = question(c.name);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text(), c.message);
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            auto* confirm = box->findChild<QAbstractButton*>("confirm");
            EXPECT_EQ(confirm->text(), c.confirmTitle);
            EXPECT_EQ(box->buttonRole(confirm), c.role);
            // With the reject role, Escape and closing the box count as Cancel.
            EXPECT_EQ(box->buttonRole(box->findChild<QAbstractButton*>("cancel")), QMessageBox::RejectRole);
            answer(*box, reply);
            // The box goes through the event loop. The results are checked once it is gone, and
            // the next press cannot find the old one.
            ASSERT_TRUE(closed(c.name));
            (std::string(reply) == "cancel" ? c.unchanged : c.done)(machine);
        }
        // Leaves no machine running or saved for the next case. The first test passes over one
        // that is already in the Trash, whose state is not worth asking for.
        if (library->machine(machine.id) && library->state(machine.id) != RunState::stopped) {
            library->stop(machine, true);
            EXPECT_TRUE(rests(machine));
        }
    }
}

// A machine row's context menu (right click or the Menu key) and the
// window's Machine menu offer what the machine's state allows; Return starts
// the machine, Delete asks before moving it to the Trash, as the menu does.
TEST_F(MachineDetailTest, MenusAndKeysOfferWhatTheStateAllows) {
    const auto ubuntu = add("Ubuntu", GuestOS::linux);
    select(ubuntu);
    auto* list = window->findChild<QListView*>("machineList");
    auto* machineMenu = window->findChild<QMenu*>("machineActionsMenu");
    ASSERT_NE(machineMenu, nullptr);
    // Opens the context menu of the first row as Qt would: a right click goes to the viewport, the
    // Menu key to the list itself. The row is made current first, as a key press carries no choice
    // of row. Returns null if no menu came up.
    const auto menuOn = [&](bool byKey) {
        const QModelIndex row = list->model()->index(0, 0);
        list->setCurrentIndex(row);
        const QPoint at = list->visualRect(row).center();
        QContextMenuEvent event(byKey ? QContextMenuEvent::Keyboard : QContextMenuEvent::Mouse, at,
                                list->viewport()->mapToGlobal(at));
        // sendEvent returns only when the event is handled, so the menu has to open without
        // blocking. It is then the active popup.
        QApplication::sendEvent(byKey ? static_cast<QWidget*>(list) : list->viewport(), &event);
        return qobject_cast<QMenu*>(QApplication::activePopupWidget());
    };
    // Titles of the actions that can be chosen now, in the order of the menu. Separators are left
    // out, and the comparison below depends on the order too.
    const auto enabled = [](const QMenu& menu) {
        QStringList titles;
        for (auto* action : menu.actions())
            if (!action->isSeparator() && action->isEnabled()) titles << action->text();
        return titles;
    };
    const QStringList atRest{"Start",      "Snapshot\u2026", "Duplicate\u2026",
                             "Show files", "Edit\u2026",     "Move to Trash\u2026"};
    const QStringList live{"Pause", "Save session", "Shut down", "Restart\u2026", "Force stop\u2026", "Show files"};

    // The key goes to the window, not to the list, so it works on the selected machine.
    QTest::keyClick(window.get(), Qt::Key_Return);
    ASSERT_TRUE(reaches(ubuntu, RunState::running)) << error();
    // Return on a running machine opens its console.
    presenter.journal.clear();
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !presenter.journal.empty(); })) << "the console came forward";
    EXPECT_EQ(library->state(ubuntu.id), RunState::running);
    // Waits for the stop itself, and then for the machine and its snapshots tab to come to rest.
    // Delete is only tried after that.
    kestrel::testing::await(library->stop(ubuntu, true));
    ASSERT_TRUE(rests(ubuntu));
    QTest::keyClick(window.get(), Qt::Key_Delete);
    auto* asked = question("deleteConfirmation");
    ASSERT_NE(asked, nullptr);
    // Cancelled here, because the same machine is needed for the menus that follow.
    answer(*asked, "cancel");
    ASSERT_TRUE(closed("deleteConfirmation"));
    EXPECT_TRUE(library->machine(ubuntu.id));

    QMenu* menu = menuOn(false);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), "machineMenu");
    // The context menu and the Machine menu have to agree with each other, at rest here and with
    // the machine running below.
    EXPECT_EQ(enabled(*menu), atRest);
    EXPECT_EQ(enabled(*machineMenu), atRest);
    auto* start = menu->findChild<QAction*>("startAction");
    ASSERT_NE(start, nullptr);
    start->trigger();
    // trigger() runs the action without a click, so the popup stays open. It is closed by hand, or
    // the next lookup could return this old menu.
    menu->close();
    ASSERT_TRUE(reaches(ubuntu, RunState::running)) << error();
    // Opened by the Menu key this time, so both ways are covered, each in another state.
    menu = menuOn(true);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(enabled(*menu), live);
    EXPECT_EQ(enabled(*machineMenu), live);
    menu->close();

    kestrel::testing::await(library->stop(ubuntu, true));
    ASSERT_TRUE(rests(ubuntu));

    // Snapshot from the menu asks for its name as the snapshots tab does.
    menu = menuOn(false);
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>("snapshotAction")->trigger();
    menu->close();
    auto* naming = shown<SnapshotSheet>();
    ASSERT_NE(naming, nullptr);
    QTest::keyClicks(naming->findChild<QLineEdit*>("snapshotNameField"), "From the menu");
    QTest::mouseClick(naming->findChild<QPushButton*>("confirm"), Qt::LeftButton);
    // First the record has to appear in the store, then the machine has to finish the work.
    // Checking the name earlier could meet a snapshot still being made.
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->store().snapshots(ubuntu.id).size() == 1; })) << error();
    ASSERT_TRUE(rests(ubuntu));
    EXPECT_EQ(library->store().snapshots(ubuntu.id).front().name, "From the menu");

    menu = menuOn(false);
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>("moveToTrashAction")->trigger();
    menu->close();
    auto* box = question("deleteConfirmation");
    ASSERT_NE(box, nullptr);
    answer(*box, "confirm");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !library->machine(ubuntu.id); })) << error();
    // Its snapshots go with it.
    EXPECT_EQ(trashed(), (std::vector<std::string>{ubuntu.id.text(), ubuntu.id.text() + ".kestrelvm"}));
    // A selection left on the removed machine would name one that no longer exists.
    EXPECT_FALSE(window->libraryView().selected());
}

TEST_F(MachineDetailTest, RestoreAsksAboutTheSnapshotPressedEachTime) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    // Two snapshots are needed to tell which one a question is about. Each is waited for before
    // the next is asked for.
    library->snapshot(machine);
    ASSERT_TRUE(rests(machine));
    library->snapshot(machine);
    ASSERT_TRUE(rests(machine));
    const auto snapshots = library->store().snapshots(machine.id);
    ASSERT_EQ(snapshots.size(), 2u);
    auto& view = select(machine);
    showTab("snapshotsTabButton");
    EXPECT_EQ(view.findChildren<QLabel*>("snapshotName").size(), 2);

    const auto restoreButton = [](const MachineSnapshot& snapshot) {
        return QStringLiteral("restore-") + QString::fromStdString(snapshot.id.text());
    };
    press(restoreButton(snapshots[0]));
    // The view remembers which snapshot was pressed until the question is answered, and both ways
    // of dismissing it have to forget that again.
    EXPECT_EQ(view.restoring(), snapshots[0]);
    // Escape dismisses as Cancel does.
    QTest::keyClick(question("restoreConfirmation"), Qt::Key_Escape);
    ASSERT_TRUE(closed("restoreConfirmation"));
    EXPECT_FALSE(view.restoring());
    press(restoreButton(snapshots[1]));
    // A question that kept the snapshot of the first press would fail here.
    EXPECT_EQ(view.restoring(), snapshots[1]);
    answer(*question("restoreConfirmation"), "cancel");
    ASSERT_TRUE(closed("restoreConfirmation"));
    EXPECT_FALSE(view.restoring());
    // Neither dismissal restored anything, as a restore would have added a safety snapshot and
    // made it 3.
    EXPECT_EQ(library->store().snapshots(machine.id).size(), 2u);
}

// "Take snapshot" asks for a name (none gives the dated one); each row
// shows its date as every date is shown, its size on disk and "Delete…",
// which asks before moving that one snapshot to the Trash.
TEST_F(MachineDetailTest, SnapshotsAreNamedSizedAndDeletedFromTheTab) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    // Data in the sparse disk: what the size on disk counts.
    {
        // Opening for reading and writing keeps the existing file; for writing only it would be
        // cut to nothing. The block closes the stream, so the data is written out before a
        // snapshot is taken.
        std::fstream disk(library->store().file(machine.id, BundleFiles::disk), std::ios::in | std::ios::out);
        // Starts 1 MiB into the disk and writes 3 MiB, which leaves the rest of the sparse file a
        // hole.
        disk.seekp(1 << 20);
        disk << std::string(3 << 20, 'd');
    }
    auto& view = select(machine);
    showTab("snapshotsTabButton");
    // Without a snapshot there is nothing to add up, so the total is hidden.
    EXPECT_FALSE(detail()->findChild<QLabel*>("snapshotsTotal")->isVisibleTo(detail()));
    // Takes one snapshot through the sheet and waits until it is finished. An ASSERT that fails in
    // here leaves only the lambda, not the test.
    const auto take = [&](const QString& typed) {
        press("takeSnapshot");
        auto* sheet = shown<SnapshotSheet>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_TRUE(view.namingSnapshot());
        auto* field = sheet->findChild<QLineEdit*>("snapshotNameField");
        EXPECT_FALSE(field->placeholderText().isEmpty()) << "the dated name it gets without one";
        QTest::keyClicks(field, typed);
        QTest::mouseClick(sheet->findChild<QPushButton*>("confirm"), Qt::LeftButton);
        ASSERT_TRUE(rests(machine)) << error();
    };
    // A name of spaces only is refused in place; Cancel takes nothing.
    press("takeSnapshot");
    auto* sheet = shown<SnapshotSheet>();
    ASSERT_NE(sheet, nullptr);
    QTest::keyClicks(sheet->findChild<QLineEdit*>("snapshotNameField"), "   ");
    QTest::mouseClick(sheet->findChild<QPushButton*>("confirm"), Qt::LeftButton);
    // The sheet stays open with the reason in it, so the person can correct the name.
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->findChild<QLabel*>("snapshotNameError")->text(),
              "Give your snapshot a name of 1\u2013100 characters.");
    screenshot(*sheet, "snapshot-name-sheet");
    QTest::mouseClick(sheet->findChild<QPushButton*>("cancel"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view.namingSnapshot(); }));
    // Neither the refused name nor Cancel left a snapshot behind.
    EXPECT_TRUE(library->store().snapshots(machine.id).empty());

    take(QStringLiteral("Fresh install"));
    take(QStringLiteral("Before the driver update"));
    // Types nothing, so the name is made from the date.
    take(QString());
    const auto snapshots = library->store().snapshots(machine.id);
    ASSERT_EQ(snapshots.size(), 3u);
    // The store lists the newest first. The order taken was "Fresh install", "Before the driver
    // update" and the unnamed one, so they stand at 2, 1 and 0.
    EXPECT_EQ(snapshots[1].name, "Before the driver update");
    EXPECT_EQ(snapshots[2].name, "Fresh install");
    EXPECT_EQ(snapshots[0].name, abbreviatedDateTime(snapshots[0].createdAt)) << "the dated name";

    // Collected from the labels in the rows, so their order on the page is compared with the
    // store's as well.
    QStringList names, dates, sizes;
    for (auto* label : view.findChildren<QLabel*>("snapshotName")) names << label->text();
    for (auto* label : view.findChildren<QLabel*>("snapshotDate")) dates << label->text();
    for (auto* label : view.findChildren<QLabel*>("snapshotSize")) sizes << label->text();
    EXPECT_EQ(names, (QStringList{toQString(snapshots[0].name), "Before the driver update", "Fresh install"}));
    EXPECT_EQ(dates.at(1), toQString(abbreviatedDateTime(snapshots[1].createdAt)));
    EXPECT_EQ(text("infoInstalled"), toQString(abbreviatedDateTime(machine.createdAt))) << "one date format";
    // The 3 MB written, not the 64 MB the disk is long.
    EXPECT_EQ(sizes, (QStringList{"3 MB", "3 MB", "3 MB"}));
    // The sum of the three rows: 3 + 3 + 3.
    EXPECT_EQ(text("snapshotsTotal"), "Snapshots use 9 MB on disk.");

    // Two named ones for the picture.
    const auto deleteButton = [](const MachineSnapshot& snapshot) {
        return QStringLiteral("delete-") + toQString(snapshot.id.text());
    };
    press(deleteButton(snapshots[0]));
    // The box is used at once, without a wait, so the question has to be open when press()
    // returns.
    answer(*question("deleteSnapshotConfirmation"), "confirm");
    ASSERT_TRUE(closed("deleteSnapshotConfirmation"));
    ASSERT_TRUE(rests(machine)) << error();
    window->resize(1100, 760);
    // The new size has to be laid out first, because scrolling to the total uses the positions of
    // the widgets.
    QCoreApplication::processEvents();
    view.ensureWidgetVisible(view.findChild<QLabel*>("snapshotsTotal"));
    screenshot(*window, "snapshots-named");

    for (const char* reply : {"cancel", "confirm"}) {
        SCOPED_TRACE(reply);
        // The same snapshot both times, so its row has to survive Cancel.
        press(deleteButton(snapshots[1]));
        EXPECT_EQ(view.deletingSnapshot(), snapshots[1]);
        auto* box = question("deleteSnapshotConfirmation");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(),
                  "Move the snapshot \u201cBefore the driver update\u201d to the Trash? Its copy of the disk, "
                  "settings, and any saved session goes with it. You control when the Trash is emptied.");
        auto* confirm = box->findChild<QAbstractButton*>("confirm");
        EXPECT_EQ(confirm->text(), "Move snapshot to Trash");
        EXPECT_EQ(box->buttonRole(confirm), QMessageBox::DestructiveRole);
        answer(*box, reply);
        ASSERT_TRUE(closed("deleteSnapshotConfirmation"));
        ASSERT_TRUE(rests(machine)) << error();
        // Forgotten after both answers, so the next question cannot pick up an old snapshot.
        EXPECT_FALSE(view.deletingSnapshot());
    }
    EXPECT_EQ(error(), "");
    // Only "Fresh install" is left: the dated one went before the loop, and this one with the
    // confirming turn.
    EXPECT_EQ(library->store().snapshots(machine.id), std::vector<MachineSnapshot>{snapshots[2]});
    std::vector<std::string> moved{snapshots[0].id.text() + ".snapshot", snapshots[1].id.text() + ".snapshot"};
    // The IDs are random, so the expected names are sorted the way trashed() sorts its own.
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(trashed(), moved);
    EXPECT_EQ(view.findChildren<QLabel*>("snapshotName").size(), 1) << "the list is read again";
    EXPECT_EQ(text("snapshotsTotal"), "Snapshots use 3 MB on disk.");

    // Running, nothing on the tab changes the disk or the snapshots.
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    // The buttons are looked up again, since the rows were rebuilt when the list was read after
    // the deletion.
    EXPECT_FALSE(button(deleteButton(snapshots[2]))->isEnabled());
    EXPECT_FALSE(button("takeSnapshot")->isEnabled());
    library->stop(machine, true);
    ASSERT_TRUE(rests(machine));
}

TEST_F(MachineDetailTest, ASavedSessionIsResumedOrClearedAndLocksOnlyWhatItMust) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    giveSavedSession(machine);
    auto& view = select(machine);
    EXPECT_EQ(button("startButton")->text(), "Resume session");
    EXPECT_EQ(text("infoSavedSession"), "RAM saved on disk");
    // The start button, the text on the persistence tab and the pill have to tell the same state.
    EXPECT_EQ(view.findChild<StatePill*>("machineState")->state(), RunState::saved);
    // At rest with a saved session: snapshots and the editor stay open (the
    // editor itself refuses to save until the session is cleared).
    EXPECT_TRUE(button("takeSnapshot")->isEnabled());
    press("editButton");
    EXPECT_TRUE(view.editing());
    ASSERT_NE(shown<QDialog>(), nullptr);
    // Closes the editor without saving; the view then leaves its editing state through the event
    // loop, hence the wait.
    shown<QDialog>()->reject();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view.editing(); }));

    showTab("persistenceTabButton");
    press("clearSession");
    answer(*question("clearSessionConfirmation"), "confirm");
    ASSERT_TRUE(closed("clearSessionConfirmation"));
    // The page has to follow without a new selection: the start button, the text and the clear
    // button all change, and the file with the saved session is gone from the bundle.
    EXPECT_EQ(button("startButton")->text(), "Start machine");
    EXPECT_EQ(text("infoSavedSession"), "No saved session");
    EXPECT_FALSE(button("clearSession")->isEnabled());
    EXPECT_FALSE(fs::exists(library->store().file(machine.id, BundleFiles::sessionState)));

    // Running, the editor cannot be reached by either of its buttons.
    press("startButton");
    ASSERT_TRUE(reaches(machine, RunState::running));
    EXPECT_FALSE(button("editButton")->isEnabled());
    EXPECT_FALSE(button("configureDevices")->isEnabled());
}

TEST_F(MachineDetailTest, TabsShowTheMachine) {
    // The Windows machine has every optional field filled in, the Linux one below almost none, so
    // each line of the page is seen with a value and with its text for nothing. It is saved to the
    // store directly, because its architecture is not the one add() gives.
    auto windows = Machine::make(UUID::random(), "Windows 11", GuestOS::windows, GuestArchitecture::x86_64, 4, 8, 64);
    windows.network = VMNetwork::bridgedSocket;
    windows.networkSocket = "/run/vde2/lab.ctl";
    windows.forwards = {PortForward::make(8080, 80), PortForward::make(2222, 22)};
    windows.usbDevices = {{0x1234, 0x0001, "Audio Interface"}, {0x1234, 0x0002, "Dongle"}};
    windows.driversPath = "/media/drivers/virtio-win.iso";
    windows.installerPath = "/media/images/Win11_ARM64.iso";
    windows.lastOpened = Date{800000000};
    windows.notes = "Compass runs here.";
    windows.kestrelURL = "https://kestrel.example.test/desk";
    fs::create_directories(library->store().bundle(windows.id));
    library->store().save(windows);
    auto linux = add("Ubuntu", GuestOS::linux, 2, 4, 32);
    linux.sharedFolder = "/home/me/Shared";
    library->store().save(linux);
    // Both records were written past the library, which learns of them only by this reload.
    library->reload();

    select(windows);
    EXPECT_EQ(text("machineName"), "Windows 11");
    EXPECT_EQ(text("machineSystemLine"), "Windows \u00B7 x86_64 \u00B7 QEMU");
    EXPECT_EQ(detail()->findChild<StatView*>("detailProcessors")->value(), "4");
    EXPECT_EQ(detail()->findChild<StatView*>("detailMemory")->value(), "8 GB");
    EXPECT_EQ(detail()->findChild<StatView*>("detailDisk")->subtitle(), "Sparse \u00B7 grows with use");
    EXPECT_EQ(text("infoInstaller"), "Win11_ARM64.iso");
    // Checks only that the text for a machine never started is gone, so the test does not depend
    // on how the date is written.
    EXPECT_NE(text("infoLastOpened"), "Not started yet");
    EXPECT_EQ(text("machineNotes"), "Compass runs here.");
    press("connectKestrel");
    // The test's picker notes what would be opened, so no browser or file manager starts. The link
    // must have been passed on exactly once.
    ASSERT_EQ(pick.opened.size(), 1u);
    EXPECT_EQ(pick.opened[0], QUrl("https://kestrel.example.test/desk"));
    press("showFilesButton");
    EXPECT_EQ(pick.opened.back(),
              QUrl::fromLocalFile(QString::fromStdString(library->store().bundle(windows.id).string())));

    showTab("devicesTabButton");
    // isVisible() here, because the point is which tab is in front. isVisibleTo() is used where a
    // field may be hidden for lack of content.
    EXPECT_TRUE(detail()->findChild<QWidget*>("devicesTab")->isVisible());
    EXPECT_FALSE(detail()->findChild<QWidget*>("overviewTab")->isVisible());
    EXPECT_EQ(text("infoNetwork"), "Equipment LAN \u00B7 VDE bridge");
    EXPECT_EQ(text("infoVirtualMAC"), QString::fromStdString(windows.macAddress()));
    EXPECT_TRUE(detail()->findChild<QLabel*>("infoBridgeSocket")->isVisible());
    EXPECT_EQ(text("infoBridgeSocket"), "/run/vde2/lab.ctl");
    EXPECT_TRUE(detail()->findChild<QLabel*>("bridgeCaption")->isVisible());
    EXPECT_EQ(text("infoDriverISO"), "virtio-win.iso");
    EXPECT_EQ(text("infoUSB"), "Audio Interface, Dongle");
    // Each forward reads as host address and port, then guest port, in the order in which they
    // were set.
    EXPECT_EQ(text("infoForwards"), "127.0.0.1:8080 \u2192 guest:80 \u00B7 127.0.0.1:2222 \u2192 guest:22");
    EXPECT_EQ(text("infoFolderSharing"), "Off");
    EXPECT_TRUE(text("devicesCaption")
                    .startsWith("USB assignment takes effect at boot and may disconnect the device "
                                "from your computer."));
    screenshot(*window, "detail-windows-devices");

    // The Devices tab was in front for the other machine. The page is made afresh, so it has to
    // begin with the overview again.
    select(linux);
    EXPECT_EQ(detail()->tab(), "Overview") << "a fresh view for another machine";
    EXPECT_EQ(text("machineSystemLine"), "Linux \u00B7 arm64 \u00B7 Native engine");
    EXPECT_EQ(text("infoLastOpened"), "Not started yet");
    EXPECT_EQ(text("infoInstaller"), "No installation media attached");
    // Without a link there is nothing to connect to, and without notes nothing to show, so both
    // widgets are hidden.
    EXPECT_FALSE(button("connectKestrel")->isVisibleTo(detail()));
    EXPECT_FALSE(detail()->findChild<QLabel*>("machineNotes")->isVisibleTo(detail()));
    showTab("devicesTabButton");
    EXPECT_EQ(text("infoNetwork"), "Shared internet (NAT)");
    // The socket and its caption belong to the bridged network only and disappear for NAT.
    EXPECT_FALSE(detail()->findChild<QLabel*>("infoBridgeSocket")->isVisible());
    EXPECT_FALSE(detail()->findChild<QLabel*>("bridgeCaption")->isVisible());
    EXPECT_EQ(text("infoDriverISO"), "None attached");
    EXPECT_EQ(text("infoUSB"), "No physical USB devices assigned");
    EXPECT_EQ(text("infoForwards"), "None");
    EXPECT_EQ(text("infoFolderSharing"), "/home/me/Shared");
    EXPECT_EQ(text("devicesCaption"),
              "Physical USB passthrough is not included for native guests in this build. Linux supports a read-only "
              "host folder mounted with the KestrelShare 9p tag.");
    showTab("snapshotsTabButton");
    EXPECT_TRUE(detail()->findChild<QLabel*>("noSnapshots")->isVisible());
    showTab("persistenceTabButton");
    EXPECT_EQ(text("infoDisk"), "Always persistent \u00B7 OS, apps, files, settings");
    EXPECT_EQ(text("infoSavedSession"), "No saved session");
}

TEST_F(MachineDetailTest, AnInvalidKestrelLinkRaisesTheAlertAndOpensNothing) {
    auto machine = add("Ubuntu", GuestOS::linux);
    // Plain http, where TabsShowTheMachine uses https. The link is written into the record
    // directly, so it is first judged here when the button is pressed.
    machine.kestrelURL = "http://kestrel.example.test";
    library->store().save(machine);
    library->reload();
    select(machine);
    press("connectKestrel");
    EXPECT_TRUE(pick.opened.empty());
    // The expected text comes from the validator itself, so its wording can change without
    // touching this test. If it stopped throwing, "accepted" would not match the alert's text and
    // the test would fail.
    EXPECT_EQ(error(), [&] {
        try {
            Machine::validatedKestrelURL(*machine.kestrelURL);
        } catch (const std::exception& expected) {
            return std::string(expected.what());
        }
        return std::string("accepted");
    }());
    ASSERT_NE(shown<QMessageBox>(), nullptr);
    EXPECT_EQ(shown<QMessageBox>()->objectName(), "errorAlert");
}

// "Duplicate…" asks for the copy's name and makes a new machine of it.
TEST_F(MachineDetailTest, DuplicateMakesANamedCopy) {
    const auto original = add("Ubuntu", GuestOS::linux);
    select(original);
    auto* duplicate = window->findChild<QAction*>("duplicateAction");
    ASSERT_NE(duplicate, nullptr);
    duplicate->trigger();
    auto* sheet = shown<QDialog>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->objectName(), "duplicateSheet");
    auto* name = sheet->findChild<QLineEdit*>("duplicateNameField");
    // The sheet proposes a name, and the test confirms it as it stands.
    EXPECT_EQ(name->text(), "Ubuntu copy");
    screenshot(*sheet, "duplicate-sheet");
    QTest::mouseClick(sheet->findChild<QPushButton*>("confirm"), Qt::LeftButton);
    // Copying goes on after the sheet is confirmed, so it gets up to ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->machines().size() == 2; }, 10000)) << error();
    // Found by its ID, the one thing sure to differ, as the name is what is being tested.
    const auto copy = std::find_if(library->machines().begin(), library->machines().end(),
                                   [&](const Machine& m) { return m.id != original.id; });
    EXPECT_EQ(copy->name, "Ubuntu copy");
    // Two machines with one hardware address would disturb each other on the same network, so the
    // copy needs its own.
    EXPECT_NE(copy->macAddress(), original.macAddress());
}

// An express installation's phase as the page shows it: "Installing…" with
// the console at hand.
TEST_F(MachineDetailTest, AnExpressInstallationShowsAsInstalling) {
    auto machine = add("Debian 12", GuestOS::linux, 2, 2, 24);
    const fs::path medium = directory.path() / "debian-12.8.0-arm64-netinst.iso";
    std::ofstream(medium) << "medium";
    machine.installerPath = medium.string();
    library->store().save(machine);
    // The prepared kernel, initrd and command line lie in a folder inside the bundle. They have to
    // be there before the start, which then reaches installing and not running.
    const fs::path express = library->store().bundle(machine.id) / BundleFiles::expressFolder;
    fs::create_directories(express);
    // The content plays no part for the scripted engine, so the three files get the same text.
    for (const char* name : {BundleFiles::expressKernel, BundleFiles::expressInitrd, BundleFiles::expressCommandLine})
        std::ofstream(express / name) << "auto=true priority=critical";
    library->reload();
    select(machine);
    press("startButton");
    ASSERT_TRUE(reaches(machine, RunState::installing)) << error();
    EXPECT_EQ(detail()->findChild<QLabel*>("bannerHeadline")->text(), "Installing\u2026");
    // Unlike a macOS installation, which shows only a bar, this one can be watched in its console.
    EXPECT_TRUE(detail()->findChild<QPushButton*>("consoleButton")->isVisibleTo(detail()));
    screenshot(*window, "machine-installing");
}

TEST_F(MachineDetailTest, ScreenshotsOfEachTabRunningSavedAndStopped) {
    auto running = add("Ubuntu Studio", GuestOS::linux, 4, 8, 64);
    running.kestrelURL = "https://kestrel.example.test/studio";
    running.notes = "Audio workstation with the low-latency kernel.";
    fs::create_directories(directory.path() / "Projects");
    // The folder is created first, so the shared path names something that exists.
    running.sharedFolder = (directory.path() / "Projects").string();
    library->store().save(running);
    auto saved = add("Windows 11", GuestOS::windows, 4, 8, 64);
    saved.usbDevices = {{0x1234, 0x0001, "Audio Interface"}};
    saved.forwards = {PortForward::make(8080, 80)};
    library->store().save(saved);
    giveSavedSession(saved);
    const auto stopped = withSnapshot(add("Sonoma", GuestOS::macOS, 4, 8, 80));
    // The changed records went straight to the store, so the library is reloaded before one of the
    // machines is started.
    library->reload();
    library->run(running);
    ASSERT_TRUE(reaches(running, RunState::running)) << error();

    const std::pair<const char*, const char*> tabs[] = {{"overview", "overviewTabButton"},
                                                        {"devices", "devicesTabButton"},
                                                        {"snapshots", "snapshotsTabButton"},
                                                        {"persistence", "persistenceTabButton"}};
    // Points to the locals above, which live until the end of the test.
    const std::pair<const char*, const Machine*> machines[] = {
        {"running", &running}, {"saved", &saved}, {"stopped", &stopped}};
    for (const auto& [state, machine] : machines) {
        select(*machine);
        for (const auto& [tab, buttonName] : tabs) {
            showTab(buttonName);
            // Three machines with four tabs each give twelve pictures, such as
            // "detail-running-overview".
            screenshot(*window, ("detail-" + std::string(state) + "-" + tab).c_str());
        }
    }
}

// The snapshots tab reads the store and sums the sizes on a worker thread: a
// snapshot record that is a FIFO (a file no writer will ever fill) leaves the
// window's event loop free, and the tab shows what could be read.
TEST_F(MachineDetailTest, AHungSnapshotRecordLeavesTheEventLoopFree) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    library->snapshot(machine);
    ASSERT_TRUE(rests(machine)) << error();
    select(machine);
    showTab("snapshotsTabButton");
    // Shows that the row was there, so its absence at the end comes from the replaced record.
    ASSERT_EQ(detail()->findChildren<QLabel*>("snapshotName").size(), 1);
    const auto taken = library->store().snapshots(machine.id);
    ASSERT_EQ(taken.size(), 1u);
    const fs::path record = library->store().snapshotFolder(taken[0]) / BundleFiles::snapshotRecord;
    // A FIFO cannot be made where a file already exists, so the record is removed first. Opening a
    // FIFO for reading normally blocks until someone opens it for writing.
    fs::remove(record);
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);

    // From within the event loop: the list is read again (the library's
    // revision moves), then a timer due at once must fire.
    QElapsedTimer waited;
    std::optional<qint64> firedAfter;
    // The outer timer makes the reload happen inside the running event loop. The clock starts
    // after it, and the inner timer can fire only if the loop is free again.
    QTimer::singleShot(0, window.get(), [&] {
        library->reload();
        waited.start();
        QTimer::singleShot(0, window.get(), [&] { firedAfter = waited.elapsed(); });
    });
    // Five seconds is only the limit for giving up; the real demand is the 100 ms below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return firedAfter.has_value(); }, 5000));
    EXPECT_LT(*firedAfter, 100) << "the event loop was held up";
    // The read has to end although the record never delivers anything, otherwise the tab would
    // stay in its reading state.
    EXPECT_TRUE(snapshotsRead());
    EXPECT_TRUE(detail()->findChild<QLabel*>("noSnapshots")->isVisibleTo(detail()))
        << "an unreadable list reads as none";
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
}

}  // namespace
}  // namespace kestrel::ui::testing
