// The windows remember where they were: the main window and each machine's
// console keep size, position and state in the settings; the file panels
// start in Downloads (or home) and then where the user last chose.
#include <QDir>
#include <QTemporaryDir>

#include "tests/ui/ui_fixture.h"
#include "ui/console/console_windows.h"
#include "ui/shell/pick.h"
#include "ui/shell/window_memory.h"

namespace kestrel::ui::testing {
namespace {

// These tests close windows and open them again over the same settings, so whatever geometry
// returns must have been stored there. The main window is saved when it hides, and reopen() then
// builds a new one that has to load the saved place. The console test does the same per machine: a
// stopped machine's console goes away, and the next run creates another. The last test needs no
// window and follows the start folder of the file panels through a temporary home.
class RememberingTest : public UIFixture {
public:
    MainWindow& reopen() {
        // The old window is destroyed first, so the new one can only learn its place from the
        // settings.
        window.reset();
        return open();
    }
};

TEST_F(RememberingTest, TheMainWindowOpensWhereItWasLeft) {
    open();
    EXPECT_EQ(window->size(), MainWindow::initialDesignSize) << "nothing remembered yet";
    window->setGeometry(QRect(120, 90, 1100, 720));
    // Hiding is enough to store the geometry: the key is checked straight after, while the window
    // still exists.
    window->hide();
    EXPECT_TRUE(settings.value(WindowMemory::mainWindowKey).has_value());
    reopen();
    EXPECT_EQ(window->geometry(), QRect(120, 90, 1100, 720));

    window->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMaximized(); }));
    window->hide();
    reopen();
    EXPECT_TRUE(window->isMaximized());
    // A maximized window's own geometry is the screen's, so the earlier rectangle has to be
    // remembered separately or Restore would have nothing to return to.
    EXPECT_EQ(window->normalGeometry(), QRect(120, 90, 1100, 720)) << "what Restore goes back to";
}

TEST_F(RememberingTest, EachMachinesConsoleOpensWhereItWasLeft) {
    ConsoleWindows consoles;
    library = std::make_unique<VMLibrary>(root, settings, backend, host, &consoles);
    consoles.attach(*library, &settings);
    consoles.setContext(context());
    const Machine ubuntu = add("Ubuntu", GuestOS::linux);
    const Machine fedora = add("Fedora", GuestOS::linux);
    library->run(ubuntu);
    ASSERT_TRUE(reaches(ubuntu, RunState::running));
    QPointer<ConsoleWindow> console = consoles.window(ubuntu.id);
    ASSERT_TRUE(console);
    console->setGeometry(QRect(200, 150, 900, 600));
    console->close();
    library->stop(ubuntu, true);
    // The QPointer turns null once the console is destroyed, so the next run must create a new
    // window rather than show the old one again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !console; }, 10000));

    library->run(ubuntu);
    library->run(fedora);
    ASSERT_TRUE(reaches(ubuntu, RunState::running));
    ASSERT_TRUE(reaches(fedora, RunState::running));
    EXPECT_EQ(consoles.window(ubuntu.id)->geometry(), QRect(200, 150, 900, 600));
    EXPECT_EQ(consoles.window(fedora.id)->size(), ConsoleWindow::contentSize) << "per machine";

    consoles.window(ubuntu.id)->showFullScreen();
    ASSERT_TRUE(QTest::qWaitFor([&] { return consoles.window(ubuntu.id)->isFullScreen(); }));
    // The pointer is taken again because the earlier one went null with the first console.
    console = consoles.window(ubuntu.id);
    library->stop(ubuntu, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !console; }, 10000));
    library->run(ubuntu);
    ASSERT_TRUE(reaches(ubuntu, RunState::running));
    EXPECT_TRUE(consoles.window(ubuntu.id)->isFullScreen());

    library->stop(ubuntu, true);
    library->stop(fedora, true);
    ASSERT_TRUE(reaches(ubuntu, RunState::stopped));
    ASSERT_TRUE(reaches(fedora, RunState::stopped));
    // The library is a fixture member and would outlive the local consoles it points to, so both
    // are wound down before this test's body ends.
    consoles.closeAll();
    library.reset();
}

TEST(PickFoldersTest, DownloadsOrHomeFirstThenTheLastFolderUsed) {
    QTemporaryDir home;
    const QByteArray previousHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    InMemorySettings settings;
    PickFolders folders(&settings);
    EXPECT_EQ(folders.start(), home.path()) << "without a Downloads folder";
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Downloads")));
    EXPECT_EQ(folders.start(), home.path() + QStringLiteral("/Downloads"));

    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("Images/Debian")));
    // The flag tells whether the path is itself a folder: with false, Images/Debian/netinst.iso
    // leaves Images/Debian as the start; with true, the path is used as given.
    folders.used((home.path() + QStringLiteral("/Images/Debian/netinst.iso")).toStdString(), false);
    EXPECT_EQ(folders.start(), home.path() + QStringLiteral("/Images/Debian"));
    folders.used((home.path() + QStringLiteral("/Images")).toStdString(), true);
    EXPECT_EQ(folders.start(), home.path() + QStringLiteral("/Images"));
    // A second object over the same settings finds the folder, so the choice lives in the settings
    // and not in the first object.
    EXPECT_EQ(PickFolders(&settings).start(), home.path() + QStringLiteral("/Images")) << "the next start";
    folders.used("/nonexistent/folder/file.iso", false);
    EXPECT_EQ(folders.start(), home.path() + QStringLiteral("/Downloads")) << "a folder that went is not offered";
    qputenv("HOME", previousHome);
}

}  // namespace
}  // namespace kestrel::ui::testing
