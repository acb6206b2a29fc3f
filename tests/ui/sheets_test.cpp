// The settings and help sheets: what they show, their pickers and links,
// saving and cancelling, and the self-test.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>

#include "tests/ui/ui_fixture.h"
#include "ui/sheets/help_sheet.h"
#include "ui/sheets/machine_form.h"
#include "ui/sheets/settings_sheet.h"
#include "ui/shell/web_addresses.h"
#include "ui/widgets/path_row.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui::testing {
namespace {

namespace fs = std::filesystem;

// The tests drive the settings and help sheets as a user would: a button in the main window opens
// a sheet, and its child widgets are found by object name, then clicked or typed into. File panels
// and links go to the fixture's pick, which is given its answers beforehand and records titles and
// opened addresses. Saved edits are checked in two places, the stored settings and the library's
// own tools, while checks and cancelling must leave the stored ones alone. Later tests call the
// path, sentence and link helpers directly with small tables of cases.
class SheetsTest : public UIFixture {
public:
    SettingsSheet* settingsSheet() const { return shown<SettingsSheet>(); }
    SettingsSheet& openSettings() {
        click("settingsButton");
        EXPECT_NE(settingsSheet(), nullptr);
        return *settingsSheet();
    }
    // Finds a child by type and object name. A missing one fails the test with its name but still
    // returns null, so callers that go on to use the result rely on the name being right.
    template <typename T = QWidget>
    T* in(QWidget& sheet, const char* name) const {
        auto* widget = sheet.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString field(QWidget& sheet, const char* key) const {
        return in<QLineEdit>(sheet, (std::string("path-") + key).c_str())->text();
    }
    QString status(QWidget& sheet) const {
        auto* label = in<QLabel>(sheet, "status");
        // Visibility is asked relative to the sheet, so the answer does not depend on the sheet
        // itself being on screen. A hidden label reads as empty even if it still holds text.
        return label->isVisibleTo(&sheet) ? label->text() : QString();
    }
    QColor statusColour(QWidget& sheet) const {
        // The label's text colour is what sets a failed check apart from a passed one.
        return in<QLabel>(sheet, "status")->palette().color(QPalette::WindowText);
    }
    // The note under a path field; empty while it is hidden.
    QString note(QWidget& sheet, const char* key) const {
        auto* label = in<QLabel>(sheet, (std::string("missing-") + key).c_str());
        return label->isVisibleTo(&sheet) ? label->text() : QString();
    }
    void press(QWidget& sheet, const char* name) {
        QTest::mouseClick(in<QAbstractButton>(sheet, name), Qt::LeftButton);
    }
    // Takes a function rather than a pointer because the lookup must be repeated on every turn of
    // the wait; it succeeds once no such sheet is shown.
    bool closes(auto sheet) {
        return QTest::qWaitFor([&] { return sheet() == nullptr; });
    }

    // A tool folder in which every check of the ARM64 engine passes.
    QEMUTools workingTools() {
        // The programs are stubs: a script line with the owner's execute permission, and image
        // files with a word in them. That is enough for checks that look for presence and
        // permission, and nothing here can run a machine.
        const fs::path tools = directory.path() / "tools";
        fs::create_directories(tools / "firmware");
        for (const char* program : {"qemu-system-aarch64", "swtpm"}) {
            std::ofstream(tools / program) << "#!/bin/sh\n";
            fs::permissions(tools / program, fs::perms::owner_all);
        }
        for (const char* image : {"edk2-aarch64-code.fd", "edk2-arm-vars.fd"})
            std::ofstream(tools / "firmware" / image) << "image";
        QEMUTools result;
        result.armBinary = (tools / "qemu-system-aarch64").string();
        result.swtpm = (tools / "swtpm").string();
        result.firmwareDirectory = (tools / "firmware").string();
        return result;
    }
};

TEST_F(SheetsTest, SettingsStartFromTheStoredToolsAndSaveEditsToTheLibrary) {
    QEMUTools stored;
    stored.armBinary = "/opt/qemu/bin/qemu-system-aarch64";
    // This writes to the settings behind the library's back, after the library has read its tools.
    // The sheet can therefore show the new path only if it reads the settings itself.
    stored.save(settings);
    open();
    ASSERT_NE(library->tools(), stored) << "the library still holds what it read at start";
    SettingsSheet& sheet = openSettings();
    EXPECT_EQ(field(sheet, "armBinary"), "/opt/qemu/bin/qemu-system-aarch64");
    EXPECT_EQ(field(sheet, "intelBinary"), QString::fromStdString(stored.intelBinary));
    EXPECT_TRUE(in<ToggleSwitch>(sheet, "hardwareAcceleration")->isChecked());
    screenshot(sheet, "settings");

    auto* intel = in<QLineEdit>(sheet, "path-intelBinary");
    // Selecting everything first makes the typed text replace the old path instead of being added
    // to it.
    intel->selectAll();
    QTest::keyClicks(intel, "/opt/qemu/bin/qemu-system-x86_64");
    // The answer has to be in place before the press, since the panel's result is taken from here.
    pick.answers = {fs::path("/srv/firmware")};
    press(sheet, "choose-firmwareDirectory");
    EXPECT_EQ(pick.titles.back(), "Choose QEMU firmware");
    in<ToggleSwitch>(sheet, "hardwareAcceleration")->click();
    press(sheet, "save");
    EXPECT_TRUE(closes([&] { return settingsSheet(); }));

    // The expectation starts from the stored tools and changes just the three edited values, so a
    // save that loses or alters another one, such as the ARM64 path, fails too.
    QEMUTools expected = stored;
    expected.intelBinary = "/opt/qemu/bin/qemu-system-x86_64";
    expected.firmwareDirectory = "/srv/firmware";
    expected.hardwareAcceleration = false;
    EXPECT_EQ(library->tools(), expected);
    EXPECT_EQ(QEMUTools::load(settings), expected);
    SettingsSheet& again = openSettings();
    EXPECT_EQ(field(again, "firmwareDirectory"), "/srv/firmware");
    EXPECT_FALSE(in<ToggleSwitch>(again, "hardwareAcceleration")->isChecked());
}

TEST_F(SheetsTest, SettingsSayWhatIsTrueOnLinux) {
    open();
    SettingsSheet& sheet = openSettings();
    QStringList texts;
    for (auto* label : sheet.findChildren<QLabel*>()) {
        QTextDocument document;
        document.setHtml(label->text());
        // Rich labels are compared by their plain text, so markup around a word or link does not
        // hide a sentence that is really there.
        texts << (label->textFormat() == Qt::RichText ? document.toPlainText() : label->text());
    }
    for (const char* text :
         {"Small app. Your choice of engine.",
          "Linux runs on the native engine, built on QEMU. Windows uses QEMU and swtpm, installed separately so the "
          "app stays light.",
          "sudo apt install qemu-system-arm qemu-system-x86 qemu-system-gui swtpm ovmf qemu-efi-aarch64",
          "Run this yourself in a terminal on Debian or Ubuntu (QEMU 8.2 or later). Kestrel VM never runs privileged "
          "installation commands automatically."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    EXPECT_EQ(status(sheet), "") << "no status until a check, the self-test or a failed save";
}

// The acceleration switch cannot make KVM usable: the sheet says what is
// missing, and nothing where KVM works.
TEST_F(SheetsTest, HardwareAccelerationSaysWhenThisComputerOffersNoKVM) {
    struct Case {
        bool usable, present;
        const char* problem;  // nothing: no note
    };
    const Case cases[] = {
        {false, false,
         "This computer offers no hardware virtualization (KVM): /dev/kvm is missing. Turn on virtualization in the "
         "computer's firmware settings, or load the kvm module."},
        {false, true,
         "You may not use hardware virtualization (KVM) yet. Ask an administrator to add you to the kvm group, then "
         "log in again."},
        {true, true, nullptr},
    };
    for (const Case& c : cases) {
        // The trace number names the failing case: 0 is no device, 2 is a device without
        // permission (0 + 2 * 1), and 3 is a usable one (1 + 2 * 1).
        SCOPED_TRACE(c.usable + 2 * c.present);
        // The order matters: the old window goes before the library it was opened on is replaced,
        // and the host is changed before the new library is built from it.
        window.reset();
        host.kvmUsable = c.usable;
        host.kvmPresent = c.present;
        library = std::make_unique<VMLibrary>(root, settings, backend, host);
        open();
        SettingsSheet& sheet = openSettings();
        auto* note = sheet.findChild<QLabel*>(QStringLiteral("kvmProblem"));
        if (c.problem) {
            ASSERT_NE(note, nullptr);
            EXPECT_EQ(note->text(), QString::fromUtf8(c.problem));
            EXPECT_TRUE(note->isVisibleTo(&sheet));
        } else {
            // Where KVM works the label is not created at all, which is stricter than being
            // hidden.
            EXPECT_EQ(note, nullptr);
        }
        if (c.present && !c.usable) screenshot(sheet, "settings-kvm-permission");
        sheet.reject();
    }
}

TEST_F(SheetsTest, CancelAndEscapeDropTheEdits) {
    open();
    const QEMUTools before = QEMUTools::load(settings);
    // Both ways out get the same edit, and each must leave the settings and the library's tools as
    // they were.
    for (const bool escape : {false, true}) {
        SettingsSheet& sheet = openSettings();
        pick.answers = {fs::path("/elsewhere/swtpm")};
        press(sheet, "choose-swtpm");
        EXPECT_EQ(field(sheet, "swtpm"), "/elsewhere/swtpm");
        if (escape) {
            QTest::keyClick(&sheet, Qt::Key_Escape);
        } else {
            press(sheet, "cancel");
        }
        EXPECT_TRUE(closes([&] { return settingsSheet(); }));
        EXPECT_EQ(QEMUTools::load(settings), before);
        EXPECT_EQ(library->tools(), before);
    }
    // Opening once more shows that the dropped path is not kept for the next sheet either.
    SettingsSheet& reopened = openSettings();
    EXPECT_EQ(field(reopened, "swtpm"), QString::fromStdString(before.swtpm));
}

TEST_F(SheetsTest, PickersSetTheirFieldOrChangeNothingWhenCancelled) {
    open();
    SettingsSheet& sheet = openSettings();
    struct Row {
        const char* key;
        const char* title;   // the field's placeholder
        const char* picker;  // the panel's title
    };
    // Panel title and placeholder are the same except for the firmware folder, whose panel says
    // what to choose.
    const Row rows[] = {
        {"armBinary", "ARM64 QEMU", "ARM64 QEMU"},
        {"intelBinary", "Intel QEMU", "Intel QEMU"},
        {"firmwareDirectory", "Firmware folder", "Choose QEMU firmware"},
        {"swtpm", "TPM 2.0 (swtpm)", "TPM 2.0 (swtpm)"},
        {"networkClient", "LAN bridge client (optional)", "LAN bridge client (optional)"},
    };
    for (const Row& row : rows) {
        const std::string choose = std::string("choose-") + row.key;
        const QString before = field(sheet, row.key);
        EXPECT_EQ(in<QLineEdit>(sheet, (std::string("path-") + row.key).c_str())->placeholderText(), row.title);
        // An empty optional stands for a cancelled panel. The title is still recorded, which
        // proves that the panel was asked for and the field was left alone on purpose.
        pick.answers = {std::nullopt};
        press(sheet, choose.c_str());
        EXPECT_EQ(pick.titles.back(), row.picker);
        EXPECT_EQ(field(sheet, row.key), before) << row.key;
        // The chosen path ends in the row's key, as in /chosen/swtpm, so a button that filled
        // another row's field would be noticed.
        pick.answers = {fs::path("/chosen") / row.key};
        press(sheet, choose.c_str());
        EXPECT_EQ(field(sheet, row.key).toStdString(), (fs::path("/chosen") / row.key).string());
    }
}

TEST_F(SheetsTest, ChecksWorkOnTheEditedValues) {
    open();
    SettingsSheet& sheet = openSettings();
    auto* arm = in<QLineEdit>(sheet, "path-armBinary");
    arm->selectAll();
    QTest::keyClicks(arm, (directory.path() / "missing-qemu").string().c_str());
    // Nothing has been saved at this point, so the typed path can appear in the message only if
    // the check reads the fields.
    press(sheet, "checkArm64");
    EXPECT_EQ(status(sheet), "QEMU's qemu-system-aarch64 is missing or not executable at " +
                                 QString::fromStdString((directory.path() / "missing-qemu").string()) +
                                 ". Install the Debian package qemu-system-arm, or choose its executable above.");
    EXPECT_EQ(statusColour(sheet), MachineForm::warning) << "a failure is shown as one";
    EXPECT_EQ(field(sheet, "armBinary").toStdString(), (directory.path() / "missing-qemu").string());
    EXPECT_EQ(note(sheet, "armBinary"), "Nothing is at this path.") << "flagged before any save";
    screenshot(sheet, "settings-failed-check");

    const QEMUTools working = workingTools();
    // Answers are used up in order, one for each panel, so this list must match the order of the
    // three presses below.
    pick.answers = {fs::path(working.armBinary), fs::path(working.swtpm), fs::path(working.firmwareDirectory)};
    press(sheet, "choose-armBinary");
    press(sheet, "choose-swtpm");
    press(sheet, "choose-firmwareDirectory");
    press(sheet, "checkArm64");
    EXPECT_EQ(status(sheet), SettingsSheet::toolsPresent);
    EXPECT_EQ(statusColour(sheet), Theme::accent);
    for (const char* key : {"armBinary", "swtpm", "firmwareDirectory"}) EXPECT_EQ(note(sheet, key), "") << key;
    // This test never saves, so loading must still give the default tools after both a failed and
    // a passed check.
    EXPECT_EQ(QEMUTools::load(settings), QEMUTools()) << "a check stores nothing";
}

TEST_F(SheetsTest, TheSelfTestRunsOnlyWhileNothingIsActiveAndHoldsTheSheet) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    open();
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    SettingsSheet& sheet = openSettings();
    auto* verify = in<QPushButton>(sheet, "verifyNative");
    EXPECT_EQ(verify->text(), "Verify native engine");
    EXPECT_FALSE(verify->isEnabled());
    library->stop(machine, true);
    // The sheet stays open while the machine stops, so the button has to follow the library's
    // state by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return verify->isEnabled(); }, 10000));

    QTest::mouseClick(verify, Qt::LeftButton);
    // These checks come directly after the click, without waiting, so the sheet must lock its
    // buttons before the click returns.
    EXPECT_TRUE(sheet.verifying());
    EXPECT_EQ(verify->text(), "Checking native engine\u2026");
    EXPECT_FALSE(verify->isEnabled());
    EXPECT_FALSE(in<QPushButton>(sheet, "cancel")->isEnabled());
    EXPECT_FALSE(in<QPushButton>(sheet, "save")->isEnabled());
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(settingsSheet(), &sheet) << "Escape does not dismiss while the self-test runs";

    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.verifying(); }, 30000));
    // The start of the text shows that the first check passed; the next line looks through the
    // whole report, since a later check could still have failed.
    EXPECT_TRUE(status(sheet).startsWith("PASS: Linux EFI configuration validates")) << status(sheet).toStdString();
    EXPECT_FALSE(status(sheet).contains("FAILED:")) << status(sheet).toStdString();
    EXPECT_EQ(verify->text(), "Verify native engine");
    EXPECT_TRUE(verify->isEnabled());
    EXPECT_TRUE(in<QPushButton>(sheet, "cancel")->isEnabled());
}

TEST_F(SheetsTest, ToolSentencesPointAtTheFieldsAboveThem) {
    // Each pair holds a sentence written for elsewhere in the app and its form inside the sheet,
    // where "in Settings" becomes "above". The swtpm sentence has an ending of its own, and the
    // last pair shows that a sentence without such a hint comes back unchanged.
    const struct {
        const char* elsewhere;
        const char* here;
    } cases[] = {
        {"QEMU's qemu-system-x86_64 is missing or not executable at (no path). Install the Debian package "
         "qemu-system-x86, or choose its executable in Settings.",
         "QEMU's qemu-system-x86_64 is missing or not executable at (no path). Install the Debian package "
         "qemu-system-x86, or choose its executable above."},
        {"Windows needs swtpm for its TPM 2.0. Install swtpm, then check Settings.",
         "Windows needs swtpm for its TPM 2.0. Install swtpm, or choose it above."},
        {"QEMU firmware is missing: edk2-arm-vars.fd. Choose QEMU's firmware folder in Settings.",
         "QEMU firmware is missing: edk2-arm-vars.fd. Choose QEMU's firmware folder above."},
        {"Something else.", "Something else."},
    };
    for (const auto& c : cases) EXPECT_EQ(SettingsSheet::hereInSettings(c.elsewhere), c.here);
}

TEST_F(SheetsTest, APathThatNamesNothingIsFlaggedBesideItsField) {
    const fs::path file = directory.path() / "file";
    std::ofstream(file) << "x";
    // An empty path counts as not set and gets no note. Otherwise existence matters first and then
    // the kind, so the same file is fine as a file and wrong as a folder.
    const struct {
        fs::path path;
        PathRow::Kind kind;
        const char* problem;
    } cases[] = {
        {"", PathRow::Kind::file, ""},
        {file, PathRow::Kind::file, ""},
        {directory.path(), PathRow::Kind::folder, ""},
        {directory.path() / "nothing", PathRow::Kind::file, "Nothing is at this path."},
        {file, PathRow::Kind::folder, "This is not a folder."},
        {directory.path(), PathRow::Kind::file, "This is a folder, not a file."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathRow::problem(QString::fromStdString(c.path.string()), c.kind), c.problem) << c.path;

    QEMUTools stored;
    stored.swtpm = (directory.path() / "nothing").string();
    stored.save(settings);
    open();
    SettingsSheet& sheet = openSettings();
    EXPECT_EQ(note(sheet, "swtpm"), "Nothing is at this path.") << "flagged as the sheet opens";
    auto* swtpm = in<QLineEdit>(sheet, "path-swtpm");
    swtpm->selectAll();
    // The note must clear as the text changes; neither a check nor a save is pressed in between.
    QTest::keyClicks(swtpm, file.string().c_str());
    EXPECT_EQ(note(sheet, "swtpm"), "");
}

TEST_F(SheetsTest, AFolderOrLinkThatCannotBeOpenedIsAnAlert) {
    // Makes the desktop refuse to open anything, so both the folder and the link below end in an
    // alert.
    pick.desktopOpens = false;
    open();
    SettingsSheet& sheet = openSettings();
    press(sheet, "openStorage");
    auto* alert = window->findChild<QMessageBox*>(QStringLiteral("errorAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Could not open the folder " + QString::fromStdString(library->store().root().string()) +
                                 ". Open it in your file manager.");
    // The first alert is closed here because the second one has the same object name and would be
    // confused with it.
    alert->done(0);
    pick.open(QStringLiteral("https://example.test/page"));
    alert = window->findChild<QMessageBox*>(QStringLiteral("errorAlert"));
    // The lookup is repeated inside the wait and asks for a visible alert, since the closed one
    // may remain a child of the window for a while.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        alert = window->findChild<QMessageBox*>(QStringLiteral("errorAlert"));
        return alert && alert->isVisible();
    }));
    EXPECT_EQ(alert->text(), "Could not open https://example.test/page. Open it in your web browser.");
}

TEST_F(SheetsTest, OpenMachineStorageShowsTheStorageRoot) {
    open();
    SettingsSheet& sheet = openSettings();
    press(sheet, "openStorage");
    // Exactly one address is expected, so a click that opened the folder twice would fail.
    ASSERT_EQ(pick.opened.size(), 1u);
    EXPECT_EQ(pick.opened.front(), QUrl::fromLocalFile(QString::fromStdString(library->store().root().string())));
}

TEST_F(SheetsTest, HelpShowsItsSectionsOpensItsLinksAndReturnCloses) {
    open();
    click("helpButton");
    auto* help = shown<HelpSheet>();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->size(), QSize(680, 680));
    QStringList titles;
    for (auto* label : help->findChildren<QLabel*>("sectionTitle")) titles << label->text();
    // The whole list is compared in order, so a section that is added, removed, renamed or moved
    // in the sheet needs a change here as well.
    EXPECT_EQ(titles, (QStringList{"01 / Install a system", "02 / Windows drivers", "03 / Network & physical devices",
                                   "04 / Native USB support", "05 / Keep it light", "06 / Persistent by default",
                                   "07 / Compass \u2192 Galileo", "08 / Reach it through Kestrel",
                                   "Equipment LAN bridge", "Preview release"}));
    screenshot(*help, "help");

    for (const char* link : {"virtioLink", "compassLink", "bridgeLink"}) press(*help, link);
    // The addresses stand in the order of the presses above, which ties each link to its own page.
    const std::vector<QUrl> expected{QUrl(WebAddresses::virtioDrivers), QUrl(WebAddresses::compassDownloads),
                                     QUrl(WebAddresses::bridgeGuide)};
    EXPECT_EQ(pick.opened, expected);

    QTest::keyClick(help, Qt::Key_Return);
    EXPECT_TRUE(closes([&] { return shown<HelpSheet>(); }));
}

// Text without a scheme, empty text and a host with a space in it must all give a false result, so
// a caller can test it before opening anything.
TEST(PickTest, OnlyTextsThatParseAsLinksAreOpened) {
    EXPECT_TRUE(Pick::parse("https://example.org/page"));
    EXPECT_FALSE(Pick::parse("not a link"));
    EXPECT_FALSE(Pick::parse(""));
    EXPECT_FALSE(Pick::parse("https://exa mple.org"));
}

}  // namespace
}  // namespace kestrel::ui::testing
