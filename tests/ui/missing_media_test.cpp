// A start that finds its installation image gone names the path and offers
// to eject the image or choose it again; one that finds what a machine uses
// replaced by a named pipe or a device says so without holding the window;
// "Show files" without a file manager says so.
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <functional>

#include "core/qemu_tools.h"
#include "tests/ui/machine_detail_fixture.h"

namespace kestrel::ui::testing {
namespace {

class MissingMediaTest : public MachineDetailFixture {
public:
    // Waits until an alert of this object name is visible, and gives null when none appears before
    // qWaitFor's default timeout. Hidden boxes are passed over, because a closed alert may remain
    // a child of the window for a while. The wait's own result is dropped, since the pointer
    // already tells it; callers assert on that.
    QMessageBox* alert(const char* name) const {
        QMessageBox* found = nullptr;
        (void)QTest::qWaitFor([&] {
            for (auto* box : window->findChildren<QMessageBox*>(QLatin1String(name)))
                if (box->isVisible()) found = box;
            return found != nullptr;
        });
        return found;
    }
    // The path lies in the test's own folder, but the file is never made, so the image is surely
    // missing. The change is made to a copy, so it reaches the library only through the save and
    // the reload. The returned copy keeps the missing path for later comparison.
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
    // The library is asked again on each turn, because the local machine is a copy and still holds
    // the old path.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !library->machine(machine.id)->installerPath; }));
    // Ejecting only changes the settings: the machine is not started as part of the answer.
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
}

TEST_F(MissingMediaTest, ChooseSetsTheImageAgainAndCancelLeavesIt) {
    const Machine machine = withMissingImage();
    const auto found = directory.path() / "found.iso";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before anything looks at it.
    std::ofstream(found) << "iso";
    select(machine);
    press("startButton");
    QMessageBox* box = alert("missingInstaller");
    ASSERT_NE(box, nullptr);
    // An empty optional stands for a panel the person cancels. It has to be in place before the
    // click, because the panel is answered during it: the title is read on the next line without a
    // wait.
    pick.answers = {std::nullopt};
    QTest::mouseClick(box->findChild<QAbstractButton*>(QStringLiteral("chooseMissingInstaller")), Qt::LeftButton);
    EXPECT_EQ(pick.titles.back(), "Choose installation media");
    EXPECT_EQ(library->machine(machine.id)->installerPath, machine.installerPath) << "a cancelled panel keeps it";

    // The path is unchanged after the cancel, so a second start meets the same offer. This time
    // the answer is a file that exists.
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
    // One way to start the machine: the name goes into the failure trace, and take performs the
    // action. Everything expected afterwards is the same for each, and is checked in the loop.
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
             // The event needs the point twice: in the viewport's coordinates, to find the row,
             // and in the screen's, to place the menu.
             const QPoint at = list->visualRect(row).center();
             QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
             // sendEvent() delivers before it returns, so the menu opened by the event can be
             // looked up at once as the active popup.
             QApplication::sendEvent(list->viewport(), &event);
             auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
             // An ASSERT inside a lambda leaves the lambda alone. The loop then goes on to wait
             // for the alert and fails there, within the same trace.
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
             // Focus is set after the window has become active, since a widget in an inactive
             // window does not get the keyboard.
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
        // A closed alert is still a child of the window until it is deleted. Waiting for that
        // keeps it out of the next road's count, which must be exactly one.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->findChildren<QMessageBox*>("missingInstaller").empty(); }));
        EXPECT_EQ(library->state(machine.id), RunState::stopped);
        EXPECT_EQ(library->machine(machine.id)->installerPath, machine.installerPath) << "nothing changed unasked";
    }
    EXPECT_EQ(error(), "") << "the offer is the answer; nothing is published";
}

// What a machine was given from outside the library (or its saved memory) may
// since have become a named pipe, which no writer will ever fill, or a
// device: Start is refused with a sentence that names it, and the window's
// event loop runs on while the start looks at it.
TEST_F(MissingMediaTest, APipeOrDeviceInPlaceOfWhatAMachineUsesHoldsNothingUp) {
    namespace fs = std::filesystem;
    // The chosen files and the firmware have separate folders, so a pipe made for one case is not
    // met by another.
    const fs::path chosen = directory.path() / "chosen";
    const fs::path firmware = directory.path() / "firmware";
    fs::create_directories(chosen);
    fs::create_directories(firmware);
    // Opening a pipe for reading normally blocks until a writer opens it too, which is how a start
    // could hang here. Each case needs a path of its own, as mkfifo() fails on one that exists.
    // The path is handed back so that a case can assign it directly.
    const auto pipe = [](const fs::path& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        return path;
    };
    // Builds the whole expected sentence. For the device it reads "The installation image
    // /dev/zero is a device, not a file, so Kestrel VM does not use it. Choose the file itself in
    // machine settings."
    const auto notAFile = [](const fs::path& path, const char* kind, const std::string& what,
                             const std::string& remedy) {
        return what + " " + path.string() + " is " + kind + ", not a file, so Kestrel VM does not use it. " + remedy;
    };
    const std::string chooseFile = "Choose the file itself in machine settings.";
    struct Case {
        const char* name;
        GuestOS os;
        // Changes the machine it is given, or the files and settings around it, before the machine
        // is saved. The loop compares the returned sentence with the alert word for word.
        std::function<std::string(Machine&)> arrange;  // gives the sentence
    };
    const Case cases[] = {
        {"installer as a pipe", GuestOS::linux,
         [&](Machine& machine) {
             machine.installerPath = pipe(chosen / "debian.iso").string();
             return notAFile(*machine.installerPath, "a named pipe", "The installation image", chooseFile);
         }},
        {"installer as a device", GuestOS::linux,
         [&](Machine& machine) {
             // Reading this device never reaches an end, so a start that tried to read it whole
             // would not finish.
             machine.installerPath = "/dev/zero";
             return notAFile("/dev/zero", "a device", "The installation image", chooseFile);
         }},
        {"driver CD as a pipe", GuestOS::windows,
         [&](Machine& machine) {
             machine.driversPath = pipe(chosen / "virtio-win.iso").string();
             return notAFile(*machine.driversPath, "a named pipe", "The driver ISO", chooseFile);
         }},
        {"shared folder as a pipe", GuestOS::linux,
         [&](Machine& machine) {
             machine.sharedFolder = pipe(chosen / "share").string();
             return "The shared folder " + *machine.sharedFolder +
                    " is a named pipe, not a folder, so Kestrel VM does not use it. Choose the folder itself in "
                    "machine settings.";
         }},
        {"firmware as a pipe", GuestOS::linux,
         [&](Machine& machine) {
             // The firmware folder is a setting and not part of the machine, so it is saved to the
             // settings here. The loop puts the earlier tools back after each case.
             QEMUTools tools = QEMUTools::load(settings);
             tools.firmwareDirectory = firmware.string();
             tools.save(settings);
             // The tools themselves name the file this architecture needs, so the pipe stands
             // exactly where the start will look.
             const fs::path code = tools.firmware(machine.architecture);
             pipe(code);
             return notAFile(code, "a named pipe", "The firmware", "Choose QEMU's firmware folder in Settings.");
         }},
        {"saved memory as a pipe", GuestOS::linux,
         [&](Machine& machine) {
             // The bundle already exists, because the machine was added before this runs. The pipe
             // takes the place of the saved session's file inside it.
             const fs::path bundle = library->store().bundle(machine.id);
             pipe(bundle / BundleFiles::sessionState);
             return "The file " + std::string(BundleFiles::sessionState) + " in " + bundle.string() +
                    " is a named pipe, not a file of the bundle's own, so Kestrel VM does not use it. Put the file "
                    "itself in its place, or move the bundle out of the library.";
         }},
    };
    // Read before any case runs, so that the firmware case cannot change what is restored.
    const QEMUTools defaults = QEMUTools::load(settings);
    for (const Case& example : cases) {
        SCOPED_TRACE(example.name);
        Machine machine = add(example.name, example.os, 2, 4, 64);
        // This must come before the save: it writes the path into the machine, and the save and
        // reload then bring it to the library.
        const std::string sentence = example.arrange(machine);
        library->store().save(machine);
        library->reload();
        select(machine);

        // Started from within the event loop, where a timer due at once must
        // then fire without waiting on the start.
        QElapsedTimer waited;
        // Empty means the inner timer has not fired yet, which a plain number could not tell apart
        // from firing after 0 ms.
        std::optional<qint64> firedAfter;
        QTimer::singleShot(0, window.get(), [&] {
            press("startButton");
            waited.start();
            QTimer::singleShot(0, window.get(), [&] { firedAfter = waited.elapsed(); });
        });
        // Fatal on failure, because the next line reads the optional and may only do so when it
        // holds a value.
        ASSERT_TRUE(QTest::qWaitFor([&] { return firedAfter.has_value(); }, 5000));
        EXPECT_LT(*firedAfter, 100) << "the event loop was held up";
        QMessageBox* box = alert("errorAlert");
        ASSERT_NE(box, nullptr);
        // The clock has run on since the press returned, so this bounds the time until the alert
        // was found, including the look at the pipe or device.
        EXPECT_LT(waited.elapsed(), 1000) << "the sentence came late";
        EXPECT_EQ(box->text().toStdString(), sentence);
        EXPECT_TRUE(rests(machine));
        EXPECT_EQ(library->session(machine.id), nullptr);
        box->done(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !box->isVisible(); }));
        // Clears the published error, so that the next case's alert comes from its own start.
        library->setError(std::nullopt);
        defaults.save(settings);
    }
}

TEST_F(MissingMediaTest, ShowFilesWithoutAFileManagerIsAnAlert) {
    const Machine machine = add("Debian Lab", GuestOS::linux);
    // Makes the fixture's desktop refuse to open anything, as on a system without a file manager.
    pick.desktopOpens = false;
    select(machine);
    press("showFilesButton");
    QMessageBox* box = alert("errorAlert");
    ASSERT_NE(box, nullptr);
    // The sentence names the bundle's folder, so a person can still go there by hand.
    EXPECT_EQ(box->text(), "Could not open the folder " +
                               QString::fromStdString(library->store().bundle(machine.id).string()) +
                               ". Open it in your file manager.");
}

}  // namespace
}  // namespace kestrel::ui::testing
