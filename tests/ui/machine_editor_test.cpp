// The machine editor: which sections each system gets, the network rule,
// port-forward entry, USB assignments against the host's devices, the
// pickers, the saved-session lock, and saving through the library with a
// refused save keeping every edit.
#include "ui/sheets/machine_editor.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QWheelEvent>

#include "tests/ui/ui_fixture.h"
#include "ui/sheets/machine_editor_usb.h"
#include "ui/sheets/machine_form.h"
#include "ui/shell/web_addresses.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui::testing {
namespace {

namespace fs = std::filesystem;

// The registry ID ends up in the names of the device's widgets, such as usb-11 and usbCaption-11.
// Two entries may share vendor and product, but their registry IDs must differ or a test cannot
// tell their rows apart.
HostUSBDevice device(std::int64_t vendor, std::int64_t product, const char* name, std::uint64_t registryID) {
    return HostUSBDevice{USBSelection{vendor, product, name}, registryID, ""};
}

// Opens the real editor over the fixture's library and drives it through its child widgets, found
// by object name. The usual order is to store a machine, call edit(), press save or cancel, wait
// for closes(), then compare with stored(). Renaming a widget in the sheet breaks these lookups.
class MachineEditorTest : public UIFixture {
public:
    // The scan reads this list at the moment it runs, so a test can change it while a sheet is
    // open and press refreshUSB to show the change.
    std::vector<HostUSBDevice> plugged;  // what the host scan finds
    int scans = 0;

    // Opens the window on first use and then the sheet. The returned reference is good until the
    // sheet closes, so later checks must go through stored() or a new call to edit().
    MachineEditor& edit(const Machine& machine) {
        if (!window) open();
        WindowContext context = this->context();
        // This replaces the scan in a copy of the context, so the tests see the plugged list and
        // not the USB devices of the computer they run on. The lambda keeps a pointer to the
        // fixture, not a copy of the list.
        context.scanUSB = [this] {
            ++scans;
            return plugged;
        };
        // Just the ID is handed over, so the editor works from what the library holds. A field
        // changed on a test's own Machine has no effect here until it has been saved to the store.
        MachineEditor* editor = showMachineEditor(window.get(), *library, context, machine.id);
        EXPECT_NE(editor, nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(editor));
        return *editor;
    }
    MachineEditor* editor() const { return shown<MachineEditor>(); }
    // Processes events until the sheet is gone, and returns false if that takes longer than Qt's
    // default timeout. Tests that open several sheets wait here, as editor() could otherwise still
    // find the previous one.
    bool closes() {
        return QTest::qWaitFor([&] { return editor() == nullptr; });
    }
    // The architecture is set after add() and so needs its own save, followed by a reload that
    // lets the library see it. The returned value is the test's copy, not one read back; tests
    // that compare whole machines take stored() first.
    Machine windowsMachine(GuestArchitecture architecture = GuestArchitecture::x86_64) {
        Machine machine = add("Windows 11", GuestOS::windows, 2, 4, 64);
        machine.architecture = architecture;
        library->store().save(machine);
        library->reload();
        return machine;
    }

    // Both the name and the type must match: a widget of the right name but another class fails
    // the expectation just as a missing one does.
    template <typename T = QWidget>
    static T* in(QWidget& sheet, const QString& name) {
        auto* widget = sheet.findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    // A real click is sent instead of calling the button's slot, so a disabled button does not
    // react.
    static void press(QWidget& sheet, const QString& name) {
        QTest::mouseClick(in<QAbstractButton>(sheet, name), Qt::LeftButton);
    }
    static void type(QWidget& sheet, const char* name, const QString& text) {
        auto* field = in<QLineEdit>(sheet, name);
        field->selectAll();
        // The old text is selected first, so typed keys replace it. An empty string would send no
        // keys and leave the old text in place, hence the Backspace, which deletes the selection.
        if (text.isEmpty()) {
            QTest::keyClick(field, Qt::Key_Backspace);
        } else {
            QTest::keyClicks(field, text);
        }
    }
    static QString text(QWidget& sheet, const char* name) { return in<QLabel>(sheet, name)->text(); }
    // Asks whether the widget would show if the sheet does, so a section scrolled out of view
    // still counts as visible. A widget that does not exist counts as hidden, which means a
    // misspelt name passes an EXPECT_FALSE unnoticed.
    static bool visible(QWidget& sheet, const QString& name) {
        auto* widget = sheet.findChild<QWidget*>(name);
        return widget && widget->isVisibleTo(&sheet);
    }
    // All rows share the object name "forward", while "forwards" is the section around them. The
    // result follows the order of the child widgets, and the tests rely on that being the order of
    // entry.
    static QStringList forwards(QWidget& sheet) {
        QStringList rows;
        for (auto* row : sheet.findChildren<QLabel*>("forward")) rows << row->text();
        return rows;
    }
    static QStringList connections(QWidget& sheet) {
        auto* picker = in<QComboBox>(sheet, "network");
        QStringList titles;
        for (int i = 0; i < picker->count(); ++i) titles << picker->itemText(i);
        return titles;
    }
    // Selects by the stored enum value, not by position, because the list differs between systems.
    // For a network the system does not offer, findData gives -1 and the picker is left with
    // nothing selected.
    static void chooseNetwork(QWidget& sheet, VMNetwork network) {
        auto* picker = in<QComboBox>(sheet, "network");
        picker->setCurrentIndex(picker->findData(static_cast<int>(network)));
    }
    // Goes through the two fields and the button, so the sheet's own parsing decides whether a row
    // appears.
    static void addForward(QWidget& sheet, const QString& host, const QString& guest) {
        type(sheet, "hostPort", host);
        type(sheet, "guestPort", guest);
        press(sheet, "addForward");
    }
    // The machine as the library reads it from its manifest now.
    Machine stored(const Machine& machine) {
        library->reload();
        return library->machine(machine.id).value();
    }
};

// Takes the title from the same function as the program, so rewording a network does not break the
// picker tests.
QString networkTitle(VMNetwork network) { return toQString(title(network)); }

TEST_F(MachineEditorTest, EachSystemGetsItsSections) {
    struct Case {
        GuestOS os;
        QStringList connections;
        std::vector<const char*> shown, hidden;
    };
    // These two are offered to all three systems; Windows adds the bridged socket after them. The
    // lists are compared as a whole, so their order in the picker matters too.
    const QStringList nat{networkTitle(VMNetwork::shared), networkTitle(VMNetwork::offline)};
    const Case cases[] = {
        {GuestOS::macOS,
         nat,
         {},
         {"section-drivers", "section-usb", "section-folder", "section-clipboard", "forwards"}},
        {GuestOS::linux, nat, {"section-folder", "section-clipboard"}, {"section-drivers", "section-usb", "forwards"}},
        {GuestOS::windows,
         nat + QStringList{networkTitle(VMNetwork::bridgedSocket)},
         {"section-drivers", "section-usb", "forwards"},
         {"section-folder", "section-clipboard"}},
    };
    for (const Case& c : cases) {
        const Machine machine = add("Machine", c.os);
        MachineEditor& sheet = edit(machine);
        // The same expectations run for all the systems, so a failure needs the system's name to
        // be of use.
        SCOPED_TRACE(toQString(title(c.os)).toStdString());
        EXPECT_EQ(sheet.size(), QSize(730, 730));
        for (const char* always : {"section-machine", "section-network", "section-remote", "section-notes"})
            EXPECT_TRUE(visible(sheet, always)) << always;
        for (const char* name : c.shown) EXPECT_TRUE(visible(sheet, name)) << name;
        for (const char* name : c.hidden) EXPECT_FALSE(visible(sheet, name)) << name;
        EXPECT_EQ(connections(sheet), c.connections);
        EXPECT_FALSE(visible(sheet, "sessionLock"));
        EXPECT_FALSE(visible(sheet, "error"));
        if (c.os == GuestOS::windows) screenshot(sheet, "machine-editor-windows");
        if (c.os == GuestOS::linux) screenshot(sheet, "machine-editor-linux");
        press(sheet, "cancel");
        ASSERT_TRUE(closes());
    }
}

TEST_F(MachineEditorTest, LeavingSharedInternetDropsTheForwardsForGood) {
    const Machine machine = windowsMachine();
    MachineEditor& sheet = edit(machine);
    addForward(sheet, "8080", "80");
    addForward(sheet, "2222", "22");
    EXPECT_EQ(forwards(sheet), (QStringList{"127.0.0.1:8080 \u2192 guest:80", "127.0.0.1:2222 \u2192 guest:22"}));

    // The check on sheet.machine() matters as much as the hidden section: it shows that the list
    // itself was emptied, not just its rows taken out of sight.
    chooseNetwork(sheet, VMNetwork::offline);
    EXPECT_TRUE(sheet.machine().forwards.empty());
    EXPECT_FALSE(visible(sheet, "forwards"));
    EXPECT_FALSE(visible(sheet, "bridgeSocket"));
    chooseNetwork(sheet, VMNetwork::bridgedSocket);
    EXPECT_TRUE(visible(sheet, "bridgeSocket"));
    chooseNetwork(sheet, VMNetwork::shared);
    EXPECT_TRUE(visible(sheet, "forwards"));
    EXPECT_EQ(forwards(sheet), QStringList()) << "coming back does not bring them back";

    // Of the three forwards entered in this test, this one alone was added after the return to
    // shared internet, so it must be the only one in the manifest.
    addForward(sheet, "8443", "443");
    press(sheet, "save");
    ASSERT_TRUE(closes());
    const Machine saved = stored(machine);
    ASSERT_EQ(saved.forwards.size(), 1u);
    EXPECT_EQ(saved.forwards[0].hostPort, 8443);
    EXPECT_EQ(saved.forwards[0].guestPort, 443);
}

TEST_F(MachineEditorTest, AForwardIsAddedOnlyWhenBothPortsParse) {
    struct Case {
        const char* host;
        const char* guest;
        const char* row;  // null: nothing added
    };
    // An entry must be one whole decimal number that fits a signed 64-bit integer. A sign is
    // accepted and +9000 becomes 9000, but spaces, trailing letters and the 0x form are refused.
    // 9223372036854775807 is the largest value that fits; one more is turned down. The port range
    // is not applied here, which is why -1 gets a row.
    const Case cases[] = {
        {"8080", "80", "127.0.0.1:8080 \u2192 guest:80"},
        {"80a", "80", nullptr},
        {"8080", "", nullptr},
        {" 8080", "80", nullptr},
        {"8080", "8 0", nullptr},
        {"+9000", "-1", "127.0.0.1:9000 \u2192 guest:-1"},  // out of range: the save refuses it
        {"9223372036854775807", "1", "127.0.0.1:9223372036854775807 \u2192 guest:1"},
        {"9223372036854775808", "1", nullptr},
        {"0x50", "80", nullptr},
    };
    MachineEditor& sheet = edit(windowsMachine());
    EXPECT_EQ(in<QLineEdit>(sheet, "hostPort")->text(), "8080");
    EXPECT_EQ(in<QLineEdit>(sheet, "guestPort")->text(), "80");
    QStringList expected;
    // The expected list grows across the rounds, so a refused entry must also leave the earlier
    // rows alone. Three of the nine cases add a row.
    for (const Case& c : cases) {
        addForward(sheet, QString::fromUtf8(c.host), QString::fromUtf8(c.guest));
        if (c.row) expected << QString::fromUtf8(c.row);
        EXPECT_EQ(forwards(sheet), expected) << c.host << " / " << c.guest;
        EXPECT_EQ(in<QLineEdit>(sheet, "hostPort")->text(), QString::fromUtf8(c.host)) << "the entry stays";
    }
}

TEST_F(MachineEditorTest, ARefusedSaveShowsTheReasonAndKeepsEveryEdit) {
    const Machine machine = windowsMachine();
    const Machine before = stored(machine);
    MachineEditor& sheet = edit(machine);
    type(sheet, "name", "Lab bench");
    QTest::keyClicks(in<QPlainTextEdit>(sheet, "notes"), "Galileo rack");
    // From 2 cores this goes to 4, so the fixture's host has to allow at least 4.
    in<QSpinBox>(sheet, "cpus")->stepBy(2);
    addForward(sheet, "8080", "80");
    // The guest ports differ and are both valid; the repeated host port 8080 is what makes the
    // save fail.
    addForward(sheet, "8080", "81");
    press(sheet, "save");

    // Comparing addresses shows that the same sheet stayed open, rather than a fresh one having
    // taken its place.
    EXPECT_EQ(editor(), &sheet);
    EXPECT_TRUE(visible(sheet, "error"));
    EXPECT_EQ(text(sheet, "error"), "Use unique host ports from 1024\u201365535 and guest ports from 1\u201365535.");
    // Reading the machine back reloads the library under the open sheet, so the checks below also
    // show that the edits survive a reload.
    EXPECT_EQ(stored(machine), before) << "nothing is written";
    EXPECT_EQ(in<QLineEdit>(sheet, "name")->text(), "Lab bench");
    EXPECT_EQ(in<QPlainTextEdit>(sheet, "notes")->toPlainText(), "Galileo rack");
    EXPECT_EQ(in<QSpinBox>(sheet, "cpus")->value(), machine.cpuCount + 2);
    EXPECT_EQ(forwards(sheet).size(), 2);

    // The second row goes; the save then takes every other edit.
    QTest::mouseClick(sheet.findChildren<QPushButton*>("removeForward").at(1), Qt::LeftButton);
    press(sheet, "save");
    ASSERT_TRUE(closes());
    const Machine saved = stored(machine);
    EXPECT_EQ(saved.name, "Lab bench");
    EXPECT_EQ(saved.notes, "Galileo rack");
    EXPECT_EQ(saved.cpuCount, machine.cpuCount + 2);
    ASSERT_EQ(saved.forwards.size(), 1u);
    EXPECT_EQ(saved.forwards[0].guestPort, 80);
}

TEST_F(MachineEditorTest, CancelAndEscapeWriteNothing) {
    const Machine machine = windowsMachine();
    const Machine before = stored(machine);
    // The second round can start from the same machine because the first must have written
    // nothing.
    for (const bool escape : {false, true}) {
        MachineEditor& sheet = edit(machine);
        type(sheet, "name", "Renamed");
        chooseNetwork(sheet, VMNetwork::offline);
        if (escape) {
            // The key goes to the sheet itself, not to the field that was typed in last.
            QTest::keyClick(&sheet, Qt::Key_Escape);
        } else {
            press(sheet, "cancel");
        }
        ASSERT_TRUE(closes());
        EXPECT_EQ(stored(machine), before);
    }
}

// An assignment stores vendor, product and name but no registry ID, so it could not say which of
// two identical devices it means. Both are therefore blocked until one is gone.
TEST_F(MachineEditorTest, IdenticalDevicesCannotBeAssignedAndUnpluggedOnesCanBeUnassigned) {
    Machine machine = windowsMachine();
    // This device is assigned but missing from the plugged list, so the sheet has to show it in a
    // row of its own, keyed by vendor and product, as it has no registry ID to go by.
    machine.usbDevices = {USBSelection{0x0bda, 0x8153, "USB Ethernet"}};
    library->store().save(machine);
    plugged = {device(0x046d, 0xc31c, "Keyboard", 11), device(0x046d, 0xc31c, "Keyboard", 12),
               device(0x05ac, 0x0001, "Audio Interface", 13)};
    MachineEditor& sheet = edit(stored(machine));
    EXPECT_EQ(scans, 1);

    const QString twins = QStringLiteral("046d:c31c") + QString::fromUtf8(USBAssignments::duplicateNote);
    for (const char* key : {"11", "12"}) {
        EXPECT_FALSE(in<ToggleSwitch>(sheet, QStringLiteral("usb-") + key)->isEnabled()) << key;
        EXPECT_EQ(text(sheet, (std::string("usbCaption-") + key).c_str()), twins) << key;
    }
    auto* audio = in<ToggleSwitch>(sheet, "usb-13");
    EXPECT_TRUE(audio->isEnabled());
    EXPECT_FALSE(audio->isChecked());
    EXPECT_EQ(text(sheet, "usbCaption-13"), "05ac:0001");
    EXPECT_EQ(text(sheet, "unplugged-0bda:8153"), "USB Ethernet \u00B7 unplugged");
    in<QScrollArea>(sheet, "editorScroll")->ensureWidgetVisible(in(sheet, "refreshUSB"));
    screenshot(sheet, "machine-editor-windows-usb");

    // On, off and on again: the device must end up assigned once, with no second entry left over
    // from the earlier click.
    audio->click();
    audio->click();
    audio->click();
    press(sheet, "unassign-0bda:8153");
    EXPECT_FALSE(visible(sheet, "unplugged-0bda:8153"));
    EXPECT_EQ(sheet.machine().usbDevices, (std::vector<USBSelection>{{0x05ac, 0x0001, "Audio Interface"}}));

    // One keyboard unplugged: the other may now be assigned.
    plugged.erase(plugged.begin() + 1);
    // The entry just erased is the keyboard with registry ID 12. The sheet does not learn of it
    // until this rescan, which makes keyboard 11 unique and so assignable.
    press(sheet, "refreshUSB");
    EXPECT_EQ(scans, 2);
    EXPECT_FALSE(visible(sheet, "usb-12"));
    auto* keyboard = in<ToggleSwitch>(sheet, "usb-11");
    EXPECT_TRUE(keyboard->isEnabled());
    EXPECT_EQ(text(sheet, "usbCaption-11"), "046d:c31c");
    // The switch is looked up again instead of reusing the audio pointer, so the test does not
    // depend on rows surviving a rescan.
    EXPECT_TRUE(in<ToggleSwitch>(sheet, "usb-13")->isChecked()) << "a rescan keeps the assignments";
    keyboard->click();
    press(sheet, "save");
    ASSERT_TRUE(closes());
    // The order is that of assignment: the audio interface was switched on before the keyboard.
    EXPECT_EQ(stored(machine).usbDevices,
              (std::vector<USBSelection>{{0x05ac, 0x0001, "Audio Interface"}, {0x046d, 0xc31c, "Keyboard"}}));
}

TEST_F(MachineEditorTest, ASavedSessionLocksTheSettings) {
    const Machine machine = add("Ubuntu", GuestOS::linux);
    // The first round is the baseline without a session; the second gives the same machine one
    // before the sheet opens.
    for (const bool session : {false, true}) {
        if (session) giveSavedSession(machine);
        MachineEditor& sheet = edit(machine);
        EXPECT_EQ(visible(sheet, "sessionLock"), session);
        // The label carries its text in both rounds, so its visibility is what tells them apart.
        EXPECT_EQ(text(sheet, "sessionLock"), MachineEditor::sessionLock);
        EXPECT_EQ(in<QPushButton>(sheet, "save")->isEnabled(), !session);
        // Cancel must go on working under the lock, or the sheet could not be closed with it.
        press(sheet, "cancel");
        ASSERT_TRUE(closes());
    }
}

TEST_F(MachineEditorTest, PickersAndFieldsOfALinuxMachine) {
    const Machine machine = add("Ubuntu", GuestOS::linux);
    std::ofstream(directory.path() / "debian.iso") << "iso";
    MachineEditor& sheet = edit(machine);
    EXPECT_EQ(text(sheet, "installer"), "No installation media");
    // Sets what the file panel will return; std::nullopt stands for a cancelled panel.
    pick.answers = {directory.path() / "debian.iso"};
    press(sheet, "chooseInstaller");
    EXPECT_EQ(pick.titles.back(), "Choose installation media");
    EXPECT_EQ(pick.extensions.back(), QStringList{"iso"});
    // The label shows the file name alone, while the full path is what gets saved, as checked
    // further down. The shared folder, by contrast, is shown with its whole path.
    EXPECT_EQ(text(sheet, "installer"), "debian.iso");
    pick.answers = {std::nullopt};
    press(sheet, "chooseInstaller");
    EXPECT_EQ(text(sheet, "installer"), "debian.iso") << "a cancelled panel keeps the medium";

    EXPECT_EQ(text(sheet, "sharedFolder"), "None");
    pick.answers = {directory.path()};
    press(sheet, "chooseFolder");
    EXPECT_EQ(pick.titles.back(), "Choose a read-only shared folder");
    EXPECT_EQ(text(sheet, "sharedFolder").toStdString(), directory.path().string());
    pick.answers = {std::nullopt};
    press(sheet, "chooseFolder");
    EXPECT_EQ(text(sheet, "sharedFolder"), "None") << "a cancelled folder panel clears the folder";
    // The cancelled panel has just cleared the folder, so it is chosen once more to have something
    // to save.
    pick.answers = {directory.path()};
    press(sheet, "chooseFolder");

    // The clipboard is shared unless the switch is turned off.
    auto* share = in<QAbstractButton>(sheet, "shareClipboard");
    EXPECT_TRUE(share->isChecked());
    EXPECT_EQ(share->accessibleName(), QStringLiteral("Share the clipboard with this machine"));
    press(sheet, "shareClipboard");

    type(sheet, "kestrelURL", "https://guest.example/viewer");
    press(sheet, "save");
    ASSERT_TRUE(closes());
    Machine saved = stored(machine);
    EXPECT_FALSE(saved.shareClipboard);
    EXPECT_EQ(saved.installerPath, (directory.path() / "debian.iso").string());
    EXPECT_EQ(saved.sharedFolder, directory.path().string());
    EXPECT_EQ(saved.kestrelURL, "https://guest.example/viewer");

    // Emptied texts and the eject and remove buttons store absent values.
    MachineEditor& again = edit(saved);
    EXPECT_EQ(in<QLineEdit>(again, "kestrelURL")->text(), "https://guest.example/viewer");
    type(again, "kestrelURL", "");
    press(again, "ejectInstaller");
    press(again, "removeFolder");
    press(again, "save");
    ASSERT_TRUE(closes());
    saved = stored(machine);
    EXPECT_EQ(saved.kestrelURL, std::nullopt);
    EXPECT_EQ(saved.installerPath, std::nullopt);
    EXPECT_EQ(saved.sharedFolder, std::nullopt);
    // The raw file is read because a key written as null could also come back as an absent value.
    // This makes sure that the key is not written at all.
    std::ifstream manifest(library->store().file(machine.id, BundleFiles::manifest));
    const std::string json((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
    EXPECT_EQ(json.find("kestrelURL"), std::string::npos) << json;
}

TEST_F(MachineEditorTest, WindowsDriversAndTheirLinks) {
    struct Case {
        GuestArchitecture architecture;
        const char* flavour;
        bool compass;
    };
    const Case cases[] = {{GuestArchitecture::arm64, "ARM64", false},
                          {GuestArchitecture::x86_64, "amd64 / 64-bit", false},
                          {GuestArchitecture::x86, "x86 / 32-bit", true}};
    for (const Case& c : cases) {
        MachineEditor& sheet = edit(windowsMachine(c.architecture));
        EXPECT_EQ(text(sheet, "driverCaption"),
                  QStringLiteral("Install NetKVM for network access. Pick %1 drivers matching your Windows version. "
                                 "Older drivers may require an official archived VirtIO ISO.")
                      .arg(QString::fromUtf8(c.flavour)));
        EXPECT_EQ(visible(sheet, "compassDownloads"), c.compass);
        // An ampersand in a link's text is shown, never taken as a keyboard mnemonic.
        for (const QPushButton* link : sheet.findChildren<QPushButton*>())
            EXPECT_TRUE(link->shortcut().isEmpty()) << link->text().toStdString();
        // Without this, links opened in an earlier round would still be in the list that is
        // compared below.
        pick.opened.clear();
        press(sheet, "driverDownload");
        if (c.compass) press(sheet, "compassDownloads");
        // The order matters: the driver link is pressed first, and the second link exists for
        // 32-bit x86 alone.
        std::vector<QUrl> expected{QUrl(WebAddresses::virtioDrivers)};
        if (c.compass) expected.emplace_back(WebAddresses::compassDownloads);
        EXPECT_EQ(pick.opened, expected);

        EXPECT_EQ(text(sheet, "drivers"), "No driver ISO attached");
        pick.answers = {directory.path() / "virtio-win.iso"};
        press(sheet, "attachDrivers");
        EXPECT_EQ(pick.titles.back(), "Choose Windows VirtIO driver ISO");
        EXPECT_EQ(pick.extensions.back(), QStringList{"iso"});
        EXPECT_EQ(text(sheet, "drivers"), "virtio-win.iso");
        press(sheet, "ejectDrivers");
        EXPECT_EQ(text(sheet, "drivers"), "No driver ISO attached");
        press(sheet, "cancel");
        ASSERT_TRUE(closes());
    }
}

// Until macOS is installed the restore image cannot be ejected, though the panel for choosing
// another can still be opened. Cancelling that panel keeps the current image.
TEST_F(MachineEditorTest, MacOSMediaStayUntilTheSystemIsInstalled) {
    for (const bool installed : {false, true}) {
        Machine machine = add("Sonoma", GuestOS::macOS);
        machine.installed = installed;
        machine.installerPath = "/images/Restore.ipsw";
        library->store().save(machine);
        MachineEditor& sheet = edit(stored(machine));
        EXPECT_EQ(text(sheet, "installer"), "Restore.ipsw");
        EXPECT_EQ(in<QPushButton>(sheet, "ejectInstaller")->isEnabled(), installed);
        pick.answers = {std::nullopt};
        press(sheet, "chooseInstaller");
        EXPECT_EQ(pick.extensions.back(), QStringList{"ipsw"});
        EXPECT_EQ(text(sheet, "installer"), "Restore.ipsw");
        press(sheet, "cancel");
        ASSERT_TRUE(closes());
    }
}

TEST_F(MachineEditorTest, SteppersKeepToTheHostAndTheSystem) {
    host = HostFacts{6, 12 * GiB, GuestArchitecture::arm64, false};
    // The library was given its host when it was built, so changing the host field needs a new
    // library. This must come before add() and edit(), which use it.
    library = std::make_unique<VMLibrary>(root, settings, backend, host);
    struct Case {
        GuestOS os;
        GuestArchitecture architecture;
        int memoryMinimum, memoryMaximum;
    };
    // With 12 GiB in the host, memory goes up to 8 GB, except for 32-bit Windows, where minimum
    // and maximum are both 4 and the stepper cannot move. The lower end depends on the system: 2
    // for Linux, 4 for Windows.
    const Case cases[] = {{GuestOS::linux, GuestArchitecture::arm64, 2, 8},
                          {GuestOS::windows, GuestArchitecture::x86_64, 4, 8},
                          {GuestOS::windows, GuestArchitecture::x86, 4, 4}};
    for (const Case& c : cases) {
        Machine machine = add("Machine", c.os);
        machine.architecture = c.architecture;
        library->store().save(machine);
        MachineEditor& sheet = edit(stored(machine));
        auto* cpus = in<QSpinBox>(sheet, "cpus");
        auto* memory = in<QSpinBox>(sheet, "memory");
        EXPECT_EQ(cpus->text(), "CPU cores: 2");
        // The core range is the same in all the cases: from 2 up to the 6 cores of the host.
        EXPECT_EQ(std::pair(cpus->minimum(), cpus->maximum()), std::pair(2, 6));
        EXPECT_EQ(memory->text(), "Memory: 4 GB");
        EXPECT_EQ(std::pair(memory->minimum(), memory->maximum()), std::pair(c.memoryMinimum, c.memoryMaximum));
        EXPECT_EQ(memory->singleStep(), 2);
        press(sheet, "cancel");
        ASSERT_TRUE(closes());
    }
}

TEST_F(MachineEditorTest, AMachineFromABiggerComputerIsToldWhatItGetsHereBeforeSaving) {
    host = HostFacts{6, 12 * GiB, GuestArchitecture::arm64, false};
    library = std::make_unique<VMLibrary>(root, settings, backend, host);
    // 16 cores and 32 GB exceed this host's limits of 6 and 8, so both steppers open at their
    // maximum, and a note beside each explains the change.
    const Machine big = add("Studio", GuestOS::linux, 16, 32);
    MachineEditor& sheet = edit(stored(big));
    // Gives an empty string for a hidden label, so a note with the right words that nobody can see
    // still fails.
    const auto note = [&](const char* name) {
        auto* label = in<QLabel>(sheet, QLatin1String(name));
        return label->isVisibleTo(&sheet) ? label->text() : QString();
    };
    EXPECT_EQ(in<QSpinBox>(sheet, "cpus")->value(), 6);
    EXPECT_EQ(
        note("cpusAdjusted"),
        "This machine was set to 16 CPU cores; this computer allows up to 6 CPU cores. Saving keeps 6 CPU cores.");
    EXPECT_EQ(note("memoryAdjusted"),
              "This machine was set to 32 GB; this computer allows up to 8 GB. Saving keeps 8 GB.");
    // Lowering the values in the sheet must not touch the manifest; a user who cancels keeps 16
    // cores and 32 GB for the bigger computer.
    EXPECT_EQ(stored(big).cpuCount, 16) << "nothing is saved yet";
    screenshot(sheet, "machine-editor-adjusted");
    press(sheet, "cancel");
    ASSERT_TRUE(closes());
    EXPECT_EQ(stored(big).memoryGiB, 32);

    const Machine fits = add("Small", GuestOS::linux, 2, 4);
    MachineEditor& again = edit(stored(fits));
    EXPECT_FALSE(in<QLabel>(again, QStringLiteral("cpusAdjusted"))->isVisibleTo(&again));
    EXPECT_FALSE(in<QLabel>(again, QStringLiteral("memoryAdjusted"))->isVisibleTo(&again));
    // The sheet above shows just the lowering case, so the raising one is called directly: 1 is
    // below the range 2 to 6 and becomes 2. It also covers the singular, "1 CPU core". The unit
    // texts bring their own leading space.
    EXPECT_EQ(MachineForm::adjustment(1, 2, {2, 6}, " CPU core", " CPU cores"),
              "This machine was set to 1 CPU core; the least it can have is 2 CPU cores. Saving keeps 2 CPU cores.");
}

TEST_F(MachineEditorTest, TheWheelChangesAStepperOnlyWhileItHasTheFocus) {
    const Machine machine = add("Studio", GuestOS::linux, 2, 4);
    MachineEditor& sheet = edit(stored(machine));
    auto* memory = in<QSpinBox>(sheet, "memory");
    // A delta of 120 is one notch of an ordinary wheel, hence one step of 2 GB. The event is sent
    // straight to the stepper, so the position of the real mouse pointer plays no part.
    const auto turn = [&] {
        const QPointF at(memory->width() / 2.0, memory->height() / 2.0);
        QWheelEvent wheel(at, memory->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(memory, &wheel);
    };
    // Focus is put on another field first, since the stepper must not hold it for the first turn.
    in<QWidget>(sheet, "name")->setFocus();
    turn();
    EXPECT_EQ(memory->value(), 4) << "the sheet scrolls instead";
    memory->setFocus();
    turn();
    EXPECT_EQ(memory->value(), 6);
    // Strong focus takes in Tab and clicks but not the wheel. With Qt's wheel focus policy,
    // turning the wheel over the stepper would itself give it the focus and defeat the rule.
    EXPECT_EQ(memory->focusPolicy(), Qt::StrongFocus);
}

}  // namespace
}  // namespace kestrel::ui::testing
