// The new-machine sheet: defaults per system, the legacy Windows profile,
// stepper bounds per host, when "Create machine" may be clicked, the image
// lookup, and creating through the library's store, where every refusal
// keeps the entries and writes nothing.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <cerrno>
#include <cstdlib>

#include "core/fault_injection.h"
#include "engine/hv/qemu_backend.h"
#include "tests/fakes/iso_image.h"
#include "tests/ui/ui_fixture.h"
#include "ui/sheets/new_machine_sheet.h"
#include "ui/sheets/new_machine_system_card.h"
#include "ui/shell/web_addresses.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui::testing {
namespace {

namespace fs = std::filesystem;
using kestrel::testing::writeISO;

// Opens the sheet over a real window and library, with the engine, host and file answers under the
// test's control. The static helpers find widgets by object name and act through mouse and keys,
// so a renamed widget fails by name.
class NewMachineTest : public UIFixture {
public:
    // sheet() hands this to the next sheet it opens, so a test has to change it before that call.
    // The library keeps the backend it was built with.
    std::shared_ptr<hv::Backend> engine = backend;  // the sheet's native engine

    void TearDown() override {
        // A failed ASSERT leaves a test early, past its own clean-up. Clearing the hook here keeps
        // an injected fault from reaching the next test.
        FaultPoints::setHook({});
        UIFixture::TearDown();
    }

    NewMachineSheet& sheet(GuestOS os) {
        // The window is opened on first use and kept for later sheets. A test that replaces the
        // library resets the window first, and gets a new one here.
        if (!window) open();
        WindowContext context = this->context();
        context.backend = engine;
        // The window is the sheet's parent and owns it. The returned reference is good only until
        // the sheet closes, which is why the loops wait for shownSheet() to be null before opening
        // the next.
        auto* result = new NewMachineSheet(*library, context, os, window.get());
        result->open();
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(result));
        return *result;
    }
    NewMachineSheet* shownSheet() const { return shown<NewMachineSheet>(); }
    std::vector<std::string> isoFiles;  // what the next chosen ISO holds
    void useRealEngine() {
        // Default tools are enough here, because the tests ask this engine only what it can run.
        // It is given the fixture's host as it is at the time of the call.
        engine = std::make_shared<hv::QEMUBackend>([] { return QEMUTools(); }, host);
    }

    template <typename T = QWidget>
    static T* in(QWidget& sheet, const char* name) {
        auto* widget = sheet.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    static void press(QWidget& sheet, const char* name) {
        QTest::mouseClick(in<QAbstractButton>(sheet, name), Qt::LeftButton);
    }
    // Tries a label, a line edit and a button in turn, and last a spin box, where a missing name
    // is reported. A spin box's text includes its prefix and suffix, so memory reads "Memory: 4
    // GB" and not "4".
    static QString text(QWidget& sheet, const char* name) {
        if (auto* label = sheet.findChild<QLabel*>(QString::fromLatin1(name))) return label->text();
        if (auto* field = sheet.findChild<QLineEdit*>(QString::fromLatin1(name))) return field->text();
        if (auto* button = sheet.findChild<QAbstractButton*>(QString::fromLatin1(name))) return button->text();
        return in<QSpinBox>(sheet, name)->text();
    }
    // Asks whether the widget would show within the sheet, so the answer depends on the sheet's
    // own hiding and not on the state of the window around it.
    static bool visible(QWidget& sheet, const char* name) { return in(sheet, name)->isVisibleTo(&sheet); }
    static bool enabled(QWidget& sheet, const char* name) { return in(sheet, name)->isEnabled(); }
    static void rename(QWidget& sheet, const QString& name) {
        auto* field = in<QLineEdit>(sheet, "name");
        // Selecting everything first makes the typed name replace the old one instead of adding to
        // it.
        field->selectAll();
        QTest::keyClicks(field, name);
    }
    static GuestArchitecture architecture(QWidget& sheet) {
        auto* picker = in<QComboBox>(sheet, "architecture");
        // The picker stores each architecture as an integer in the row's data, so the value does
        // not depend on the row's place or caption.
        return static_cast<GuestArchitecture>(picker->currentData().toInt());
    }
    static std::pair<int, int> bounds(QWidget& sheet, const char* stepper) {
        auto* box = in<QSpinBox>(sheet, stepper);
        return {box->minimum(), box->maximum()};
    }
    fs::path image(const char* name) {
        const fs::path file = directory.path() / name;
        // The content is no real image, which is enough wherever only the choice matters. The
        // stream closes at the end of the statement, so the file is on disk before it is chosen.
        std::ofstream(file) << "image";
        return file;
    }
    void chooseImage(QWidget& sheet, const char* name) {
        // The answer is set before the press, because the panel takes it during the click.
        pick.answers = {image(name)};
        press(sheet, "chooseImage");
    }
    // Everything under the storage root: nothing may be left by a refusal.
    std::vector<fs::path> stored() const {
        std::vector<fs::path> items;
        // The leases' folder is the library's own, made by the first lease.
        for (const auto& item : fs::directory_iterator(root))
            if (item.path().filename() != "Locks") items.push_back(item.path().filename());
        // A directory is listed in no fixed order, so the names are sorted to make two listings
        // comparable with ==.
        std::sort(items.begin(), items.end());
        return items;
    }
};

TEST_F(NewMachineTest, EachSystemStartsFromItsDefaults) {
    struct Case {
        GuestOS os;
        const char *name, *memory, *disk, *image, *kind;
    };
    const Case cases[] = {
        {GuestOS::macOS, "My macOS", "Memory: 8 GB", "Disk capacity: 64 GB", "Choose a macOS restore image",
         "IPSW \u00B7 Apple silicon"},
        {GuestOS::windows, "My Windows", "Memory: 8 GB", "Disk capacity: 64 GB", "Choose an installation ISO",
         "arm64 ISO \u00B7 Your OS license applies"},
        {GuestOS::linux, "My Linux", "Memory: 4 GB", "Disk capacity: 32 GB", "Choose an installation ISO",
         "arm64 ISO \u00B7 Your OS license applies"},
    };
    for (const Case& c : cases) {
        NewMachineSheet& s = sheet(c.os);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.width(), 650);
        EXPECT_EQ(text(s, "name"), c.name);
        EXPECT_EQ(text(s, "cpus"), "CPU cores: 4");
        EXPECT_EQ(text(s, "memory"), c.memory);
        EXPECT_EQ(text(s, "disk"), c.disk);
        EXPECT_EQ(text(s, "imageName"), c.image);
        EXPECT_EQ(text(s, "imageKind"), c.kind);
        EXPECT_EQ(architecture(s), GuestArchitecture::arm64);
        // Goes through all the systems, so it also shows that the other cards are not checked.
        for (const GuestOS os : allGuestOSes) {
            const std::string card = "systemCard-" + std::string(rawValue(os));
            EXPECT_EQ(in<QAbstractButton>(s, card.c_str())->isChecked(), os == c.os) << card;
        }
        const bool windows = c.os == GuestOS::windows;
        for (const char* name : {"compass", "windowsNote"}) EXPECT_EQ(visible(s, name), windows);
        EXPECT_EQ(visible(s, "architecture"), c.os != GuestOS::macOS);
        EXPECT_FALSE(visible(s, "error"));
        EXPECT_EQ(text(s, "create"), "Create machine");
        EXPECT_FALSE(enabled(s, "create")) << "no image yet";
        screenshot(s, ("new-machine-" + std::string(rawValue(c.os))).c_str());
        // The sheet has to be gone before the next case opens its own, or shownSheet() could find
        // the old one. After the wait s no longer refers to a sheet and must not be used.
        press(s, "cancel");
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownSheet() == nullptr; }));
    }
}

TEST_F(NewMachineTest, AnotherSystemResetsEverythingButTheProcessorCount) {
    NewMachineSheet& s = sheet(GuestOS::linux);
    rename(s, "Build box");
    // Linux starts at 4 cores, 4 GB and 32 GB. With steps of 1, 2 and 8 this makes 6 cores, 6 GB
    // and 40 GB. After the change to Windows only the 6 cores remain; memory and disk are that
    // system's 8 GB and 64 GB.
    in<QSpinBox>(s, "cpus")->stepBy(2);
    in<QSpinBox>(s, "memory")->stepBy(1);
    in<QSpinBox>(s, "disk")->stepBy(1);
    chooseImage(s, "debian.iso");
    EXPECT_EQ(text(s, "imageName"), "debian.iso");
    press(s, "systemCard-windows");
    EXPECT_EQ(s.os(), GuestOS::windows);
    EXPECT_EQ(text(s, "name"), "My Windows");
    EXPECT_EQ(text(s, "cpus"), "CPU cores: 6");
    EXPECT_EQ(text(s, "memory"), "Memory: 8 GB");
    EXPECT_EQ(text(s, "disk"), "Disk capacity: 64 GB");
    EXPECT_EQ(text(s, "imageName"), "Choose an installation ISO");
    EXPECT_FALSE(enabled(s, "create"));
    // Row 1 is the architecture that is not the default here. The caption follows it, and the
    // return to Linux below has something to reset.
    in<QComboBox>(s, "architecture")->setCurrentIndex(1);
    EXPECT_EQ(text(s, "imageKind"), "x86_64 ISO \u00B7 Your OS license applies");
    press(s, "systemCard-linux");
    EXPECT_EQ(architecture(s), GuestArchitecture::arm64);
    EXPECT_EQ(text(s, "name"), "My Linux");
}

TEST_F(NewMachineTest, TheLegacyProfileSetsAndUnsetsItsMachine) {
    NewMachineSheet& s = sheet(GuestOS::windows);
    auto* compass = in<ToggleSwitch>(s, "compass");
    // Kept to compare with at the end: leaving the profile has to bring back this very text.
    const QString standardNote = text(s, "windowsNote");
    EXPECT_TRUE(standardNote.startsWith("Windows uses the optional QEMU engine and TPM 2.0."));
    // Chosen before the profile is switched on, so that there is an image for the switch to clear.
    chooseImage(s, "Win11_Arm.iso");
    compass->click();
    EXPECT_EQ(text(s, "name"), "Compass 3.12 \u00B7 Galileo");
    EXPECT_EQ(text(s, "cpus"), "CPU cores: 2");
    EXPECT_EQ(text(s, "memory"), "Memory: 4 GB");
    // Equal bounds mean the memory is fixed at 4 GB as long as the profile is on.
    EXPECT_EQ(bounds(s, "memory"), std::pair(4, 4));
    EXPECT_EQ(architecture(s), GuestArchitecture::x86);
    EXPECT_FALSE(enabled(s, "architecture"));
    EXPECT_EQ(text(s, "imageName"), "Choose an installation ISO") << "the chosen ISO is cleared";
    EXPECT_EQ(text(s, "imageKind"), "x86 ISO \u00B7 Your OS license applies");
    EXPECT_TRUE(text(s, "windowsNote").startsWith("Compass 3.12.1: use a licensed Windows 10 Pro 32-bit ISO."));
    // An image is chosen under the profile as well, because switching it off has to clear that one
    // too.
    chooseImage(s, "Win10_32.iso");
    screenshot(s, "new-machine-windows-legacy");

    compass->click();
    EXPECT_EQ(text(s, "name"), "My Windows");
    EXPECT_EQ(text(s, "cpus"), "CPU cores: 4");
    EXPECT_EQ(text(s, "memory"), "Memory: 8 GB");
    EXPECT_EQ(architecture(s), GuestArchitecture::arm64);
    EXPECT_TRUE(enabled(s, "architecture"));
    EXPECT_EQ(text(s, "imageName"), "Choose an installation ISO");
    EXPECT_EQ(text(s, "windowsNote"), standardNote);
}

TEST_F(NewMachineTest, SteppersKeepToTheHost) {
    struct Case {
        HostFacts host;
        GuestOS os;
        // Lowest and highest value of each stepper, as bounds() returns them.
        std::pair<int, int> cpus, memory, disk;
    };
    // The upper bounds follow the host: 32 GiB allows 28 GB, while 8 GiB and 6 GiB both allow 4.
    // The lower ones follow the system: 2 GB of memory for Linux, 4 for the others. A host with
    // one core still gets the range 2 to 2, so a range is never turned around.
    const Case cases[] = {
        {{8, 32 * GiB, GuestArchitecture::arm64, false}, GuestOS::linux, {2, 8}, {2, 28}, {8, 2048}},
        {{8, 32 * GiB, GuestArchitecture::arm64, false}, GuestOS::macOS, {2, 8}, {4, 28}, {64, 2048}},
        {{1, 8 * GiB, GuestArchitecture::arm64, false}, GuestOS::windows, {2, 2}, {4, 4}, {64, 2048}},
        {{4, 6 * GiB, GuestArchitecture::arm64, false}, GuestOS::linux, {2, 4}, {2, 4}, {8, 2048}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        host = c.host;
        // The window goes before the library it shows is replaced, and sheet() then opens a new
        // one on the new library. Each library has a numbered folder of its own, so no case sees
        // another's files.
        window.reset();
        library = std::make_unique<VMLibrary>(root / std::to_string(index++), settings, backend, host);
        NewMachineSheet& s = sheet(c.os);
        EXPECT_EQ(bounds(s, "cpus"), c.cpus);
        EXPECT_EQ(bounds(s, "memory"), c.memory);
        EXPECT_EQ(bounds(s, "disk"), c.disk);
        EXPECT_EQ(in<QSpinBox>(s, "memory")->singleStep(), 2);
        EXPECT_EQ(in<QSpinBox>(s, "disk")->singleStep(), 8);
    }
}

TEST_F(NewMachineTest, CreateNeedsAnImageAndANameThatIsNotBlank) {
    NewMachineSheet& s = sheet(GuestOS::linux);
    EXPECT_FALSE(enabled(s, "create"));
    chooseImage(s, "debian.iso");
    EXPECT_EQ(pick.titles.back(), "Choose Linux installation media");
    EXPECT_EQ(pick.extensions.back(), QStringList{"iso"});
    EXPECT_TRUE(enabled(s, "create"));
    // The image is still chosen, so the blank name alone is what disables the button.
    rename(s, " \t  ");
    EXPECT_FALSE(enabled(s, "create"));
    // Spaces around a name do not matter, as long as something else is in it.
    rename(s, " Build box ");
    EXPECT_TRUE(enabled(s, "create"));
    // An empty optional is a cancelled panel. The name is valid at this point, so the button goes
    // off only because the image is gone.
    pick.answers = {std::nullopt};
    press(s, "chooseImage");
    EXPECT_EQ(text(s, "imageName"), "Choose an installation ISO") << "a cancelled panel clears the image";
    EXPECT_FALSE(enabled(s, "create"));
}

TEST_F(NewMachineTest, ARefusedCreateKeepsEveryEntryAndWritesNothing) {
    struct Case {
        const char* what;
        GuestOS os;
        QString name;
        std::function<void()> arrange;
        QString error;  // the whole message, or its start
    };
    // One character more than the hundred allowed.
    const QString tooLong(101, QLatin1Char('n'));
    const Case cases[] = {
        {"name too long", GuestOS::linux, tooLong, [] {},
         QStringLiteral("Give your machine a name of 1\u2013100 characters.")},
        {"medium of the other architecture", GuestOS::linux, QStringLiteral("Build box"),
         [this] { isoFiles = {"EFI/BOOT/BOOTX64.EFI"}; },
         QStringLiteral("This installation medium is for Intel 64-bit computers, but this machine is ARM64. Choose "
                        "an ARM64 ISO, or create an Intel 64-bit machine for it.")},
        {"full disk", GuestOS::linux, QStringLiteral("Build box"),
         [] { FaultPoints::setHook([](std::string_view step) { return step == "create.size" ? ENOSPC : 0; }); },
         QStringLiteral("There is not enough free space to create this machine.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs before the sheet opens, and before the store is listed, so the listing shows the
        // state just ahead of the attempt.
        c.arrange();
        const auto before = stored();
        NewMachineSheet& s = sheet(c.os);
        rename(s, c.name);
        // Moves the entries off their defaults, to 5 cores and 40 GB for Linux. Had the sheet
        // reset itself after the refusal, the comparison below would show it.
        in<QSpinBox>(s, "cpus")->stepBy(1);
        in<QSpinBox>(s, "disk")->stepBy(1);
        chooseImage(s, c.os == GuestOS::macOS ? "Restore.ipsw" : "debian.iso");
        if (!isoFiles.empty()) {
            // Written after the choice, because chooseImage() puts its own plain content at the
            // same path and would overwrite the ISO. The list is then cleared, so the next case
            // has its plain file again.
            writeISO(directory.path() / "debian.iso", isoFiles);
            isoFiles.clear();
        }
        EXPECT_EQ(pick.extensions.back(), QStringList{c.os == GuestOS::macOS ? "ipsw" : "iso"});
        // Taken right before the press, to compare with the same five texts after the refusal.
        const QStringList entries{text(s, "name"), text(s, "cpus"), text(s, "memory"), text(s, "disk"),
                                  text(s, "imageName")};
        press(s, "create");
        // The refusal arrives through the event loop, so the sheet is given time until its error
        // line shows.
        ASSERT_TRUE(QTest::qWaitFor([&] { return visible(s, "error"); }));
        // Only the start is compared, since a message may go on with details of the system it ran
        // on.
        EXPECT_TRUE(text(s, "error").startsWith(c.error)) << text(s, "error").toStdString();
        EXPECT_FALSE(s.saving());
        EXPECT_EQ(text(s, "create"), "Create machine");
        EXPECT_TRUE(enabled(s, "create"));
        EXPECT_EQ(
            (QStringList{text(s, "name"), text(s, "cpus"), text(s, "memory"), text(s, "disk"), text(s, "imageName")}),
            entries);
        EXPECT_EQ(shownSheet(), &s);
        EXPECT_EQ(stored(), before) << "no bundle and no staging folder";
        EXPECT_TRUE(library->machines().empty());
        EXPECT_EQ(library->error(), std::nullopt) << "the library's own error line is left alone";
        // Without this, the injected full disk would also fail the create of a case added after
        // it.
        FaultPoints::setHook({});
        engine = backend;
        press(s, "cancel");
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownSheet() == nullptr; }));
    }
}

// On an Intel computer new machines get Intel 64-bit, offered first, and the
// Windows caption names it the faster one; on an ARM64 computer, ARM64.
TEST_F(NewMachineTest, DefaultsFollowThisComputersArchitecture) {
    struct Case {
        GuestArchitecture host;
        // The offered architectures in the order of the picker's rows, with the host's own first.
        std::vector<GuestArchitecture> linuxOffered;
        const char* kind;
        const char* windowsFaster;
    };
    using A = GuestArchitecture;
    const Case cases[] = {
        {A::x86_64,
         {A::x86_64, A::arm64},
         "x86_64 ISO \u00B7 Your OS license applies",
         "Intel 64-bit runs faster; ARM64 emulation suits software and drivers made only for Windows on Arm."},
        {A::arm64,
         {A::arm64, A::x86_64},
         "arm64 ISO \u00B7 Your OS license applies",
         "ARM64 runs faster; Intel emulation suits older software and x64 drivers."},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.host)));
        // The fixture's host is changed before the library and the sheet are made, so both are
        // built for the same computer.
        host = HostFacts{8, 32 * GiB, c.host, false};
        window.reset();
        library = std::make_unique<VMLibrary>(root / std::to_string(index++), settings, backend, host);
        NewMachineSheet& s = sheet(GuestOS::linux);
        EXPECT_EQ(architecture(s), c.host);
        auto* picker = in<QComboBox>(s, "architecture");
        std::vector<A> offered;
        for (int row = 0; row < picker->count(); ++row)
            offered.push_back(static_cast<A>(picker->itemData(row).toInt()));
        EXPECT_EQ(offered, c.linuxOffered);
        EXPECT_EQ(text(s, "imageKind"), QString::fromUtf8(c.kind));
        // The medium row follows the architecture chosen.
        picker->setCurrentIndex(1);
        // Row 1 is the architecture the host does not have: arm64 on an Intel computer, x86_64 on
        // an ARM64 one.
        EXPECT_EQ(architecture(s), c.linuxOffered[1]);
        EXPECT_EQ(text(s, "imageKind"), QString::fromUtf8(rawValue(c.linuxOffered[1]).data()) +
                                            QStringLiteral(" ISO \u00B7 Your OS license applies"));
        screenshot(s, ("new-machine-linux-on-" + std::string(rawValue(c.host))).c_str());

        press(s, "systemCard-windows");
        // Row 1 was still chosen when the system changed, so this shows the choice going back to
        // the host's architecture.
        EXPECT_EQ(architecture(s), c.host);
        EXPECT_EQ(picker->count(), 3) << "Windows offers every profile";
        EXPECT_EQ(text(s, "windowsNote"),
                  QStringLiteral("Windows uses the optional QEMU engine and TPM 2.0. ") +
                      QString::fromUtf8(c.windowsFaster) +
                      QStringLiteral(" Add the VirtIO driver ISO in machine settings before installation."));
        // The first click switches the profile on, which sets x86; the second switches it off
        // again.
        in<ToggleSwitch>(s, "compass")->click();
        in<ToggleSwitch>(s, "compass")->click();
        EXPECT_EQ(architecture(s), c.host) << "leaving the legacy profile returns to this computer's";
        press(s, "cancel");
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownSheet() == nullptr; }));
    }
}

// Where the native engine cannot run macOS, the sheet opens on Linux and the
// macOS card says why instead of failing at Create.
TEST_F(NewMachineTest, MacOSCardSaysItNeedsAppleHardwareWhereItCannotRun) {
    // Has to come before sheet(), because the sheet gets its engine when it is made. The fixture's
    // usual backend does offer macOS.
    useRealEngine();
    NewMachineSheet& s = sheet(GuestOS::macOS);
    EXPECT_EQ(s.os(), GuestOS::linux);
    EXPECT_EQ(text(s, "name"), "My Linux");
    auto* mac = in<SystemCard>(s, "systemCard-macOS");
    EXPECT_EQ(mac->note(), "macOS needs Apple hardware");
    EXPECT_FALSE(mac->isEnabled());
    // The mouse is used instead of click() on purpose: it goes the way a person's press does, and
    // a disabled card must ignore it.
    QTest::mouseClick(mac, Qt::LeftButton);
    EXPECT_EQ(s.os(), GuestOS::linux);
    EXPECT_TRUE(in<QAbstractButton>(s, "systemCard-linux")->isChecked());
    screenshot(s, "new-machine-without-macos");
}

TEST_F(NewMachineTest, GetInstallationImageOpensTheOfficialPage) {
    struct Case {
        GuestOS os;
        // The first matching case is taken as follows: row 0 with Windows is ARM64, row 1 Intel
        // 64-bit, and -1 clicks the profile's switch instead. For Linux and macOS the number is
        // not read, and the picker keeps its default.
        int architecture;  // picker row; -1 for the legacy profile
        const char* page;
    };
    const Case cases[] = {
        {GuestOS::windows, 0, WebAddresses::windows11Arm},
        {GuestOS::windows, 1, WebAddresses::windows11},
        {GuestOS::windows, -1, WebAddresses::windows10},
        {GuestOS::linux, 0, WebAddresses::debianNetinst},
        {GuestOS::macOS, 0, "https://updates.example.test/Restore.ipsw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        NewMachineSheet& s = sheet(c.os);
        if (c.os == GuestOS::windows) {
            if (c.architecture < 0) {
                in<ToggleSwitch>(s, "compass")->click();
            } else {
                in<QComboBox>(s, "architecture")->setCurrentIndex(c.architecture);
            }
        }
        // The addresses opened are collected from case to case, so the list is emptied to leave
        // exactly one to compare.
        pick.opened.clear();
        press(s, "getImage");
        // Only macOS has to ask the engine for its address first. The button shows that it is busy
        // right after the press, and is enabled again when the answer is there; the other systems
        // open a fixed page during the click.
        if (c.os == GuestOS::macOS) {
            EXPECT_EQ(text(s, "getImage"), "Finding image\u2026");
            EXPECT_FALSE(enabled(s, "getImage"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return enabled(s, "getImage"); }));
        }
        EXPECT_EQ(text(s, "getImage"), "Get installation image \u2197");
        EXPECT_EQ(pick.opened, std::vector<QUrl>{QUrl(QString::fromUtf8(c.page))});
        EXPECT_FALSE(visible(s, "error"));
        press(s, "cancel");
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownSheet() == nullptr; }));
    }
}

TEST_F(NewMachineTest, AFailedRestoreImageLookupShowsTheEnginesDescription) {
    // Makes the fake engine fail this one operation with the given description, which the sheet
    // then has to show.
    backend->failures[hv::testing::Operation::latestRestoreImage] =
        "No macOS restore image can run on this host: the lookup failed.";
    NewMachineSheet& s = sheet(GuestOS::macOS);
    pick.opened.clear();
    press(s, "getImage");
    ASSERT_TRUE(QTest::qWaitFor([&] { return visible(s, "error"); }));
    EXPECT_TRUE(text(s, "error").startsWith("No macOS restore image can run on this host"))
        << text(s, "error").toStdString();
    // The button is usable again after a failure, so the lookup can be repeated.
    EXPECT_TRUE(enabled(s, "getImage"));
    EXPECT_TRUE(pick.opened.empty());
}

// A medium the database knows names itself on the medium row and gives the
// machine its name, architecture and the system's recommended sizes; one it
// does not know changes nothing. Where the database has an install script,
// the sheet offers an express installation.
TEST_F(NewMachineTest, ARecognisedMediumFillsTheSheetAndOffersExpressInstallation) {
    ::setenv("OSINFO_USER_DIR", "/nonexistent/kestrel-test", 1);
    ::setenv("OSINFO_LOCAL_DIR", "/nonexistent/kestrel-test", 1);
    // The two variables are set before the sheet is made, so that entries a person has added to
    // the osinfo database on this computer do not change the result. They stay set for the rest of
    // the process.
    NewMachineSheet& s = sheet(GuestOS::linux);
    const fs::path unknown = directory.path() / "backup.iso";
    writeISO(unknown, {"photos/one.jpg"}, "MY BACKUP");
    pick.answers = {unknown};
    press(s, "chooseImage");
    // The expected result is that nothing changes, so there is no condition to wait for. The pause
    // gives a lookup time to do harm before the entries are checked.
    QTest::qWait(300);
    EXPECT_EQ(text(s, "imageName"), "backup.iso");
    EXPECT_EQ(text(s, "name"), "My Linux");
    EXPECT_FALSE(visible(s, "expressBox"));

    const fs::path debian = directory.path() / "debian-12.8.0-amd64-netinst.iso";
    writeISO(debian, {"install.amd/vmlinuz", "install.amd/initrd.gz"}, "Debian 12.8.0 amd64 n");
    pick.answers = {debian};
    press(s, "chooseImage");
    // The row shows the file name first and the medium's name once the lookup has finished. The
    // change is the sign that the other entries can be read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(s, "imageName") != "debian-12.8.0-amd64-netinst.iso"; }, 10000));
    EXPECT_EQ(text(s, "imageName"), "Debian 12 \u00B7 Intel 64-bit netinst");
    EXPECT_EQ(text(s, "imageKind"), "debian-12.8.0-amd64-netinst.iso \u00B7 Your OS license applies");
    EXPECT_EQ(text(s, "name"), "Debian 12");
    EXPECT_EQ(architecture(s), GuestArchitecture::x86_64);
    // The recommended sizes replace the defaults of 4 cores, 4 GB and 32 GB, downwards as well.
    EXPECT_EQ(text(s, "cpus"), "CPU cores: 2");
    EXPECT_EQ(text(s, "memory"), "Memory: 2 GB");
    EXPECT_EQ(text(s, "disk"), "Disk capacity: 24 GB");
    EXPECT_TRUE(visible(s, "expressBox"));
    EXPECT_FALSE(visible(s, "userName"));
    screenshot(s, "new-machine-recognised");

    // The account fields stay hidden until the switch is on, as the check before it shows.
    in<ToggleSwitch>(s, "express")->setChecked(true);
    EXPECT_TRUE(visible(s, "userName"));
    // Made from the machine's name: "Debian 12" in lower case, with a hyphen for the space.
    EXPECT_EQ(text(s, "computerName"), "debian-12");
    QTest::keyClicks(in(s, "fullName"), "Ada Lovelace");
    QTest::keyClicks(in(s, "userName"), "ada");
    QTest::keyClicks(in(s, "password"), "Horse battery 42");
    // Differs from the first password in its last character only.
    QTest::keyClicks(in(s, "passwordAgain"), "Horse battery 41");
    screenshot(s, "new-machine-express");
    press(s, "create");
    // Read without a wait, since the passwords are compared during the click, before any saving
    // begins.
    EXPECT_EQ(text(s, "error"), "The passwords do not match. Type the same password twice.");
    EXPECT_TRUE(library->machines().empty());
}

TEST_F(NewMachineTest, TheWindowCreatesSelectsAndCloses) {
    open();
    click("osCard-linux");
    NewMachineSheet* s = shownSheet();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->os(), GuestOS::linux);
    // From the default 4 to 6 cores, which the created machine must show below; memory and disk
    // stay at Linux's 4 GB and 32 GB.
    in<QSpinBox>(*s, "cpus")->stepBy(2);
    chooseImage(*s, "debian.iso");
    // Return in the name field does the same as a click on "Create machine".
    QTest::keyClick(in(*s, "name"), Qt::Key_Return);
    // These checks come before any event is processed, so they see the sheet while it is still
    // saving. Both buttons are off then, so the work can be neither started twice nor cancelled.
    EXPECT_TRUE(s->saving());
    EXPECT_EQ(text(*s, "create"), "Creating\u2026");
    EXPECT_FALSE(enabled(*s, "create"));
    EXPECT_FALSE(enabled(*s, "cancel"));
    // The sheet closes itself after a successful create, and s must not be used after this line.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownSheet() == nullptr; }, 10000));

    // Fatal on failure, because front() on an empty list is undefined.
    ASSERT_EQ(library->machines().size(), 1u);
    const Machine& created = library->machines().front();
    EXPECT_EQ(created.name, "My Linux");
    EXPECT_EQ(created.os, GuestOS::linux);
    EXPECT_EQ(created.architecture, GuestArchitecture::arm64);
    EXPECT_EQ(created.cpuCount, 6);
    EXPECT_EQ(created.memoryGiB, 4);
    EXPECT_EQ(created.diskGiB, 32);
    EXPECT_EQ(created.installerPath, (directory.path() / "debian.iso").string());
    EXPECT_EQ(window->libraryView().selected(), created.id);
    EXPECT_FALSE(window->libraryView().creating());
    // file_size() gives the file's length and not the space it takes up, so a sparse disk image
    // counts with its full 32 GiB.
    EXPECT_EQ(fs::file_size(library->store().file(created.id, BundleFiles::disk)), 32 * GiB);
}

}  // namespace
}  // namespace kestrel::ui::testing
