// A start that finds its installation image gone names the path and offers
// to eject the image or choose it again; "Show files" without a file manager
// says so.
#include <QApplication>
#include <QContextMenuEvent>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <functional>

#include "tests/ui/machine_detail_fixture.h"

namespace kestrel::ui::testing {
namespace {

class MissingMediaTest : public MachineDetailFixture {
public:
    QMessageBox* alert(const char* name) const {
        QMessageBox* found = nullptr;
        (void)QTest::qWaitFor([&] {
            for (auto* box : window->findChildren<QMessageBox*>(QLatin1String(name)))
                if (box->isVisible()) found = box;
            return found != nullptr;
        });
        return found;
    }
    Machine withMissingImage() {
        Machine machine = add("Debian Lab", GuestOS::linux);
        machine.installerPath = (directory.path() / "gone.iso").string();
        library->store().save(machine);
        library->reload();
        return machine;
    }
};

TEST_F(MissingMediaTest, EjectTakesTheMissingImageOut) {
    const Machine machine = withMissingImage();
    select(machine);
    press("startButton");
    QMessageBox* box = alert("missingInstaller");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "The installation image has moved from " + *machine.installerPath +
                                             ". Choose it again in machine settings.");
    screenshot(*box, "missing-installer");
    QTest::mouseClick(box->findChild<QAbstractButton*>(QStringLiteral("ejectMissingInstaller")), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !library->machine(machine.id)->installerPath; }));
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
}

TEST_F(MissingMediaTest, ChooseSetsTheImageAgainAndCancelLeavesIt) {
    const Machine machine = withMissingImage();
    const auto found = directory.path() / "found.iso";
    std::ofstream(found) << "iso";
    select(machine);
    press("startButton");
    QMessageBox* box = alert("missingInstaller");
    ASSERT_NE(box, nullptr);
    pick.answers = {std::nullopt};
    QTest::mouseClick(box->findChild<QAbstractButton*>(QStringLiteral("chooseMissingInstaller")), Qt::LeftButton);
    EXPECT_EQ(pick.titles.back(), "Choose installation media");
    EXPECT_EQ(library->machine(machine.id)->installerPath, machine.installerPath) << "a cancelled panel keeps it";

    press("startButton");
    box = alert("missingInstaller");
    ASSERT_NE(box, nullptr);
    pick.answers = {found};
    QTest::mouseClick(box->findChild<QAbstractButton*>(QStringLiteral("chooseMissingInstaller")), Qt::LeftButton);
    EXPECT_EQ(pick.extensions.back(), QStringList{"iso"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return library->machine(machine.id)->installerPath == found.string(); }));
}

// Start is one action whichever road leads to it: each meets the offer
// when the controller refuses the start for the missing image.
TEST_F(MissingMediaTest, EveryRoadToStartOffersToEjectOrChooseTheImage) {
    const Machine machine = withMissingImage();
    select(machine);
    // A person picks the entry the menu shows, once; the menu's own actions
    // may also be its children, so only its entries are looked at.
    const auto triggerIn = [](QMenu& menu) {
        for (auto* action : menu.actions())
            if (action->objectName() == QLatin1String("startAction")) action->trigger();
    };
    struct Road {
        const char* name;
        std::function<void()> take;
    };
    const std::vector<Road> roads{
        {"the detail's Start", [&] { press("startButton"); }},
        {"the Machine menu", [&] { triggerIn(*window->findChild<QMenu*>("machineActionsMenu")); }},
        {"the row's context menu",
         [&] {
             auto* list = window->findChild<QListView*>("machineList");
             const QModelIndex row = list->model()->index(0, 0);
             const QPoint at = list->visualRect(row).center();
             QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
             QApplication::sendEvent(list->viewport(), &event);
             auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
             ASSERT_NE(menu, nullptr);
             triggerIn(*menu);
             menu->close();
         }},
        {"Return",
         [&] {
             // Return acts on the machine of the list that has the keyboard,
             // in the window a person has come back to after the alerts.
             window->activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
             window->findChild<QListView*>("machineList")->setFocus();
             QTest::keyClick(window.get(), Qt::Key_Return);
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        road.take();
        QMessageBox* box = alert("missingInstaller");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), "The installation image has moved from " + *machine.installerPath +
                                                 ". Choose it again in machine settings.");
        EXPECT_EQ(window->findChildren<QMessageBox*>("missingInstaller").size(), 1) << "one offer, one alert";
        box->reject();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !box->isVisible(); }));
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->findChildren<QMessageBox*>("missingInstaller").empty(); }));
        EXPECT_EQ(library->state(machine.id), RunState::stopped);
        EXPECT_EQ(library->machine(machine.id)->installerPath, machine.installerPath) << "nothing changed unasked";
    }
    EXPECT_EQ(error(), "") << "the offer is the answer; nothing is published";
}

TEST_F(MissingMediaTest, ShowFilesWithoutAFileManagerIsAnAlert) {
    const Machine machine = add("Debian Lab", GuestOS::linux);
    pick.desktopOpens = false;
    select(machine);
    press("showFilesButton");
    QMessageBox* box = alert("errorAlert");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Could not open the folder " +
                               QString::fromStdString(library->store().bundle(machine.id).string()) +
                               ". Open it in your file manager.");
}

}  // namespace
}  // namespace kestrel::ui::testing
