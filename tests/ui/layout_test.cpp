// Layout bounds: long names give way (with their whole text as a tooltip),
// the machine page keeps its controls in the window at its minimum size,
// and the window fits the screen at a scale factor of 2.
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QWindow>

#include "tests/ui/machine_detail_fixture.h"
#include "tests/ui/offscreen_screen.h"
#include "ui/library_window/machine_list_model.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/state_pill.h"

namespace kestrel::ui::testing {
namespace {

// 60 characters.
const std::string longName = "Windows 11 build machine for the recording studio's Galileos";

// Maps the widget's corner into the window's coordinates and tests the whole rectangle, so a
// control cut off on one side fails. The window must be an ancestor of the widget, as mapTo
// requires.
bool inside(const QWidget* window, const QWidget* widget) {
    const QRect area(widget->mapTo(window, QPoint()), widget->size());
    return window->rect().contains(area);
}
// Within the width of a page that scrolls up and down.
bool across(const QWidget* page, const QWidget* widget) {
    // Height is left out on purpose: a control below the fold can be scrolled to, one cut at the
    // side cannot. On a page 600 wide, x 500 with width 100 passes and width 101 fails.
    const int left = widget->mapTo(page, QPoint()).x();
    return left >= 0 && left + widget->width() <= page->width();
}

TEST(ElidedLabelTest, CutsTheTextWhereTheLabelIsNarrowAndTipsTheWholeText) {
    ElidedLabel label;
    label.setText(QString::fromStdString(longName));
    label.show();
    // At the size the label asks for itself nothing is cut, so there is no tooltip to repeat the
    // text.
    label.resize(label.sizeHint());
    EXPECT_FALSE(label.isElided());
    EXPECT_TRUE(label.toolTip().isEmpty());
    // Only the drawing is cut: text() and the accessible name still give the whole name.
    label.resize(label.sizeHint().width() / 3, label.sizeHint().height());
    EXPECT_TRUE(label.isElided());
    EXPECT_EQ(label.toolTip(), QString::fromStdString(longName));
    EXPECT_EQ(label.text(), QString::fromStdString(longName));
    EXPECT_EQ(label.accessibleName(), QString::fromStdString(longName));
    // A layout does not go below the minimum hint, so it has to be smaller than the third tried
    // above.
    EXPECT_LT(label.minimumSizeHint().width(), label.sizeHint().width() / 3);
}

class LayoutTest : public MachineDetailFixture {};

TEST_F(LayoutTest, ALongNameLeavesEveryControlOfTheMachinePageInTheWindowAtItsMinimumSize) {
    const Machine machine = add(longName, GuestOS::linux);
    ASSERT_EQ(longName.size(), 60u);
    open();
    window->resize(window->minimumSize());
    select(machine);
    // Pause, Save session, Shut down and Force stop are offered together only while a machine is
    // running or paused, so it has to run before the buttons are checked.
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    // Layout changes are posted as events; without this the positions below could be the old ones.
    QApplication::processEvents();

    auto* name = detail()->findChild<ElidedLabel*>(QStringLiteral("machineName"));
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->isElided());
    EXPECT_EQ(name->toolTip(), QString::fromStdString(longName));
    for (const char* control : {"pauseButton", "saveSessionButton", "shutDownButton", "forceStopButton",
                                "showFilesButton", "editButton", "consoleButton"}) {
        auto* widget = button(control);
        ASSERT_NE(widget, nullptr) << control;
        EXPECT_TRUE(widget->isVisibleTo(window.get())) << control;
        EXPECT_TRUE(across(detail()->viewport(), widget)) << control;
    }
    for (const char* part : {"machineState", "detailDisk", "detailMemory"}) {
        auto* widget = detail()->findChild<QWidget*>(QLatin1String(part));
        ASSERT_NE(widget, nullptr) << part;
        EXPECT_TRUE(across(detail()->viewport(), widget)) << part;
    }
    for (const char* control : {"closeWindow", "maximizeWindow", "mainMenu", "newMachineButton"})
        EXPECT_TRUE(inside(window.get(), find(control))) << control;

    auto* list = find<QListView>("machineList");
    EXPECT_EQ(list->model()->index(0, 0).data(Qt::ToolTipRole).toString(), QString::fromStdString(longName));
    screenshot(*window, "detail-long-name");
    library->stop(machine, true);
    // Waits for the forced stop to finish, so no machine is left running at teardown.
    ASSERT_TRUE(reaches(machine, RunState::stopped));
}

// Run in a process of its own with QT_SCALE_FACTOR=2 on a 1920 × 1200 screen
// (see the test below); skipped in any other process.
TEST_F(LayoutTest, AtScaleTwoInItsOwnProcess) {
    // Qt reads the scale factor when the application starts, so this process cannot switch to it.
    // The variable marks the child that was started with the right environment.
    if (!qEnvironmentVariableIsSet("KESTREL_SCALE_TWO")) GTEST_SKIP() << "run by FitsTheScreenAtScaleTwo";
    add(longName, GuestOS::linux);
    add("Debian Lab", GuestOS::linux);
    open();
    const QRect available = window->screen()->availableGeometry();
    // Qt reports logical pixels: 1920 × 1200 divided by 2 is 960 × 600.
    EXPECT_EQ(available.size(), QSize(960, 600));
    EXPECT_TRUE(available.contains(window->frameGeometry())) << window->frameGeometry().width();
    // A window cannot shrink below its minimum size, so a larger minimum could never fit this
    // screen.
    EXPECT_LE(window->minimumWidth(), available.width());
    EXPECT_LE(window->minimumHeight(), available.height());
    for (const char* control : {"closeWindow", "maximizeWindow", "minimizeWindow", "mainMenu", "newMachineButton"})
        EXPECT_TRUE(inside(window.get(), find(control))) << control;
    window->resize(window->minimumSize());
    QApplication::processEvents();
    for (const char* control : {"closeWindow", "newMachineButton"})
        EXPECT_TRUE(inside(window.get(), find(control))) << control;
    window->resize(available.size());
    QApplication::processEvents();
    screenshot(*window, "library-scale-2");
}

// Runs this same test program again with a filter for the one test above and reads its result. The
// child's output is added to each failure message, since its own report is not seen otherwise.
TEST(LayoutScaleTest, FitsTheScreenAtScaleTwo) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), offscreenPlatform(1920, 1200));
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    environment.insert(QStringLiteral("KESTREL_SCALE_TWO"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=LayoutTest.AtScaleTwoInItsOwnProcess")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The exit code alone proves little, because a skipped test also ends with 0. A passed count
    // of one shows that the child really ran the checks.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

}  // namespace
}  // namespace kestrel::ui::testing
