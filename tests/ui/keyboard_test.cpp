// The keyboard and a screen reader: the focus ring, Tab in reading order,
// Ctrl+F, F1, the header's double click, and an accessible name on every
// control of the window, the detail, the editor and the sheets.
#include <QAction>
#include <QLineEdit>
#include <QWindow>
#include <map>

#include "tests/ui/accessibility.h"
#include "tests/ui/machine_detail_fixture.h"
#include "ui/library_window/library_view.h"
#include "ui/sheets/help_sheet.h"
#include "ui/sheets/machine_editor.h"
#include "ui/sheets/new_machine_sheet.h"
#include "ui/sheets/settings_sheet.h"

namespace kestrel::ui::testing {
namespace {

class KeyboardTest : public MachineDetailFixture {
public:
    // Qt reports a focus widget only while one of the application's windows is active, so the
    // focus tests wait for that here.
    MainWindow& openActive() {
        open();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *window;
    }
    QString focused() const {
        QWidget* widget = QApplication::focusWidget();
        // A placeholder makes lost focus visible in a failed comparison, where an empty string
        // would look like a control without a name.
        return widget ? widget->objectName() : QStringLiteral("<none>");
    }
    // The object names that Tab visits from the first control, in order, until
    // it comes back round.
    QStringList tabVisits(QWidget* first) {
        first->setFocus(Qt::TabFocusReason);
        QStringList visits{focused()};
        // The limit ends the walk if Tab never returns to the first control. That control is
        // listed once, at the start, and not again when the round closes.
        for (int step = 0; step < 60; ++step) {
            // The key goes to whichever widget has the focus now, so each step starts where the
            // last one ended.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            if (QApplication::focusWidget() == first) break;
            visits << focused();
        }
        return visits;
    }
};

TEST_F(KeyboardTest, TabVisitsEveryControlInReadingOrder) {
    add("Debian Lab", GuestOS::linux);
    openActive();
    // The walk must start at the first expected name, since the lists are compared entry by entry.
    const QStringList visits = tabVisits(find("allMachines"));
    const QStringList expected{"allMachines",      "machineList",    "settingsButton", "helpButton",     "searchField",
                               "newMachineButton", "mainMenu",       "minimizeWindow", "maximizeWindow", "closeWindow",
                               "osCard-macOS",     "osCard-windows", "osCard-linux",   "machineCards"};
    EXPECT_EQ(visits, expected);
}

TEST_F(KeyboardTest, TheFocusedControlIsDrawnWithARing) {
    add("Debian Lab", GuestOS::linux);
    openActive();
    const QStringList names{"allMachines", "helpButton",  "machineList",  "newMachineButton",
                            "mainMenu",    "closeWindow", "osCard-linux", "machineCards"};
    // Seen without the focus: the field has it, put there by a click.
    QTest::mouseClick(find("searchField"), Qt::LeftButton);
    // Taken while the search field holds the focus. It is not among the names, so none of these
    // pictures can contain a ring.
    std::map<QString, QImage> unfocused;
    for (const QString& name : names) unfocused[name] = find(name.toLatin1().constData())->grab().toImage();

    QStringList ringed;
    // Stops early once every name has been seen; the limit covers a control that Tab never
    // reaches.
    for (int step = 0; step < 40 && ringed.size() < names.size(); ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* control = QApplication::focusWidget();
        // Passes over controls outside the list and those already compared on an earlier round.
        if (!names.contains(control->objectName()) || ringed.contains(control->objectName())) continue;
        // Any difference in pixels is enough: the test asks that the focus shows, not how it
        // looks.
        EXPECT_NE(control->grab().toImage(), unfocused[control->objectName()])
            << control->objectName().toStdString() << " looks the same with the focus";
        ringed << control->objectName();
        if (control->objectName() == QLatin1String("helpButton")) screenshot(*window, "focus-ring");
    }
    // Catches names that were never reached, which the comparison in the loop cannot report.
    EXPECT_EQ(ringed.size(), names.size()) << ringed.join(QLatin1Char(' ')).toStdString();
}

TEST_F(KeyboardTest, CtrlFFindsF1HelpsAndTheHeadersDoubleClickMaximizes) {
    const Machine machine = add("Debian Lab", GuestOS::linux);
    openActive();
    // Something must be selected first, or the check that Ctrl+F clears the selection would pass
    // without it.
    window->libraryView().setSelected(machine.id);
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_FALSE(window->libraryView().selected().has_value());
    EXPECT_EQ(focused(), "searchField");

    QTest::keyClick(window.get(), Qt::Key_F1);
    // The sheet is waited for both when it opens and when it closes, so the double clicks below do
    // not meet an open sheet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown<HelpSheet>() != nullptr; }));
    shown<HelpSheet>()->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown<HelpSheet>() == nullptr; }));

    // In an action's text Qt reads a single & as a shortcut mark, so a literal one is doubled. The
    // accessible name of the help button has just one.
    EXPECT_EQ(window->helpAction().text(), "Setup && drivers");
    // A point just inside the caption, moved 40 to the right: a caption at (300, 10) gives (342,
    // 12).
    const QPoint header = find("topBarCaption")->mapTo(window.get(), QPoint(2, 2)) + QPoint(40, 0);
    ASSERT_FALSE(window->isMaximized());
    // Sent to the native window and not to a widget, so Qt itself finds what lies under the point,
    // as with a real click.
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, header);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isMaximized(); }));
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, header);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isMaximized(); }));
}

TEST_F(KeyboardTest, EveryControlHasAnAccessibleName) {
    const Machine linux_ = add("Debian Lab", GuestOS::linux);
    Machine windows = add("Windows 11", GuestOS::windows, 2, 4, 64);
    open();
    // Compared with an empty list, not just counted, so a failure prints the controls that lack a
    // name.
    EXPECT_EQ(unnamedControls(*window), QStringList()) << "overview";
    EXPECT_EQ(find("helpButton")->accessibleName(), "Setup & drivers");

    for (const Machine& machine : {linux_, windows}) {
        select(machine);
        for (const char* tab :
             {"overviewTabButton", "devicesTabButton", "snapshotsTabButton", "persistenceTabButton"}) {
            // The detail is looked up again for each tab, so no pointer is kept across a change of
            // page or machine.
            QTest::mouseClick(detail()->findChild<QAbstractButton*>(QLatin1String(tab)), Qt::LeftButton);
            EXPECT_EQ(unnamedControls(*window), QStringList()) << machine.name << " " << tab;
        }
        MachineEditor* editor = showMachineEditor(window.get(), *library, context(), machine.id);
        ASSERT_NE(editor, nullptr);
        // The editor is checked only once it is on screen, and closed before the next machine is
        // selected.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
        EXPECT_EQ(unnamedControls(*editor), QStringList()) << "editor of " << machine.name;
        editor->reject();
    }
    // Clears the last machine of the loop, so the sheets below open over the overview.
    window->libraryView().setSelected(std::nullopt);

    window->libraryView().setCreating(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown<NewMachineSheet>() != nullptr; }));
    EXPECT_EQ(unnamedControls(*shown<NewMachineSheet>()), QStringList()) << "new machine";
    shown<NewMachineSheet>()->reject();
    // Each sheet must be gone before the next is asked for, so that only one is open at a time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown<NewMachineSheet>() == nullptr; }));

    window->libraryView().presentSettings();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown<SettingsSheet>() != nullptr; }));
    EXPECT_EQ(unnamedControls(*shown<SettingsSheet>()), QStringList()) << "settings";
    shown<SettingsSheet>()->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown<SettingsSheet>() == nullptr; }));

    window->libraryView().presentHelp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown<HelpSheet>() != nullptr; }));
    EXPECT_EQ(unnamedControls(*shown<HelpSheet>()), QStringList()) << "help";
}

}  // namespace
}  // namespace kestrel::ui::testing
