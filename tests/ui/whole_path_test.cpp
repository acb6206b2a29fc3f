// One Linux machine's whole life, driven from the window alone on the real
// QEMU (firmware only, software emulation): created in the new-machine sheet,
// started, paused, saved with its memory, resumed, stopped, snapshotted,
// restored and moved to the Trash.
#include <unistd.h>

#include <QLineEdit>
#include <QSpinBox>

#include "engine/hv/qemu_backend.h"
#include "tests/engine/real_qemu.h"
#include "tests/ui/machine_detail_fixture.h"
#include "ui/sheets/snapshot_sheet.h"

namespace kestrel::ui::testing {
namespace {

namespace fs = std::filesystem;

// Real guests take their time under emulation on a busy host.
constexpr int guestWait = 120000;

// Puts a library over a real QEMUBackend behind the fixture's window, and stretches the waits to
// suit an emulated guest.
class WholePathTest : public MachineDetailFixture {
public:
    std::shared_ptr<hv::Backend> realBackend;

    // A skip returns before the library is built, and GoogleTest then leaves the test body out as
    // well.
    void SetUp() override {
        const QEMUTools tools = kestrel::testing::softwareEmulatedTools(settings);
        if (::access(tools.armBinary.c_str(), X_OK) != 0) GTEST_SKIP() << tools.armBinary << " is not installed";
        host = kestrel::testing::roomyCurrentHost();
        // The lambda holds its own copy of tools, since the backend outlives this function.
        realBackend = std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host);
        // The freedesktop home trash lies under XDG_DATA_HOME, so the machine removed at the end
        // lands in dataHome and not in the user's own trash.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dataHome.path().string()));
        library = std::make_unique<VMLibrary>(root, settings, realBackend, host, &presenter);
    }

    // qWaitFor keeps the event loop turning while it waits, returns as soon as the state matches
    // and gives false after guestWait milliseconds.
    bool reaches(const Machine& machine, RunState state) {
        return QTest::qWaitFor([&] { return library->state(machine.id) == state; }, guestWait);
    }
    // Hides the fixture's method of the same name to pass it the longer wait.
    bool rests(const Machine& machine) { return MachineDetailFixture::rests(machine, guestWait); }
    std::vector<MachineSnapshot> snapshots(const Machine& machine) const {
        return library->store().snapshots(machine.id);
    }
};

// Each stage starts from the state the one before left behind, so the steps cannot be reordered.
// Conditions that later steps rely on are asserted, the others only expected.
TEST_F(WholePathTest, ALinuxMachineFromCreationToTheTrash) {
    // An installation medium the firmware finds nothing to boot on.
    const fs::path medium = directory.path() / "linux.iso";
    std::ofstream(medium).close();
    // Extends the empty file to 1 MiB of zeros.
    fs::resize_file(medium, 1 << 20);

    open();
    click("osCard-linux");
    auto* sheet = window->findChild<QWidget*>("newMachineSheet");
    ASSERT_NE(sheet, nullptr);
    auto* name = sheet->findChild<QLineEdit*>("name");
    name->selectAll();  // as a user would before typing over the default
    QTest::keyClicks(name, "Field Recorder");
    // The least memory the sheet allows: the saved session stays small.
    auto* memory = sheet->findChild<QSpinBox*>("memory");
    // The value is read back after each key press, so the loop ends at the minimum whatever the
    // size of the box's step.
    for (int value = memory->value(); value > memory->minimum(); value = memory->value())
        QTest::keyClick(memory, Qt::Key_Down);
    // The answer has to be in place before the click that asks for a file.
    pick.answers.push_back(medium);
    QTest::mouseClick(sheet->findChild<QPushButton*>("chooseImage"), Qt::LeftButton);
    QTest::mouseClick(sheet->findChild<QPushButton*>("create"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail() != nullptr; }, 30000)) << error();
    // A copy, not a reference into the library: its id is still needed after the machine has been
    // removed.
    const Machine machine = *library->machine(detail()->machineID());
    EXPECT_EQ(machine.name, "Field Recorder");
    EXPECT_EQ(machine.os, GuestOS::linux);

    press("startButton");
    ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    // Comparing the whole journal also catches a second opening, not just a lacking one.
    EXPECT_EQ(presenter.journal, std::vector<std::string>{"open Field Recorder"});
    press("pauseButton");
    ASSERT_TRUE(reaches(machine, RunState::paused)) << error();
    EXPECT_EQ(button("pauseButton")->text(), "Resume");

    press("saveSessionButton");
    ASSERT_TRUE(rests(machine)) << error();
    // Coming to rest does not tell which state was reached, so that is checked separately, here
    // and after the forced stop.
    ASSERT_EQ(library->state(machine.id), RunState::saved) << error();
    EXPECT_EQ(text("bannerHeadline"), "Right where you left it.");
    // The button that started the machine also resumes the saved session.
    press("startButton");
    ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    EXPECT_FALSE(library->hasSession(machine)) << "the memory file goes once the guest runs again";

    press("forceStopButton");
    answer(*question("forceStopConfirmation"), "confirm");
    ASSERT_TRUE(rests(machine)) << error();
    ASSERT_EQ(library->state(machine.id), RunState::stopped);

    showTab("snapshotsTabButton");
    press("takeSnapshot");
    auto* naming = shown<SnapshotSheet>();
    ASSERT_NE(naming, nullptr);
    QTest::keyClicks(naming->findChild<QLineEdit*>("snapshotNameField"), "Recorder installed");
    QTest::mouseClick(naming->findChild<QPushButton*>("confirm"), Qt::LeftButton);
    ASSERT_TRUE(rests(machine)) << error();
    ASSERT_EQ(snapshots(machine).size(), 1u) << error();
    EXPECT_EQ(snapshots(machine)[0].name, "Recorder installed");
    // The restore button's name ends in the snapshot's id, which is known only once the snapshot
    // exists.
    press(QStringLiteral("restore-") + QString::fromStdString(snapshots(machine)[0].id.text()));
    answer(*question("restoreConfirmation"), "confirm");
    ASSERT_TRUE(rests(machine)) << error();
    EXPECT_EQ(snapshots(machine).size(), 2u) << "the safety snapshot before the restore";
    EXPECT_EQ(error(), "");

    showTab("persistenceTabButton");
    press("removeMachine");
    answer(*question("deleteConfirmation"), "confirm");
    // Removal finishes some time after the confirmation, so the test waits until the library no
    // longer finds the id.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !library->machine(machine.id); }, guestWait)) << error();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(detail(), nullptr);
    EXPECT_TRUE(find("overview")->isVisible());
    // Two entries are expected, both named after the id and not after "Field Recorder": for an id
    // X they are X and X.kestrelvm, in that order.
    EXPECT_EQ(trashed(), (std::vector<std::string>{machine.id.text(), machine.id.text() + ".kestrelvm"}));
}

}  // namespace
}  // namespace kestrel::ui::testing
