// Runs build/kestrel-vm as a child process with its own settings and data
// folders, the way a user or CI starts it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/qt_settings_store.h"
#include "app/window_launcher.h"
#include "core/qemu_tools.h"
#include "tests/core/temporary_directory.h"
#include "tests/engine/xvfb.h"
#include "tests/support/process_list.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::processesMentioning;

// QSettings fixes its folder when first used in a process, so this process
// gets one settings folder of its own, set before anything else (main).
fs::path settingsHome;

// What a finished child process left behind. The status starts at -1, and run() also gives -1 for
// a child that crashed, so a crash is never mistaken for one of the exit codes the tests expect,
// such as 0, 1 or 2.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// GoogleTest builds a new fixture object for each test, so each has its own temporary directory.
// Members are initialised in the order they are declared, so directory must stay above the two
// paths made from it.
class AppTest : public ::testing::Test {
public:
    testing::TemporaryDirectory directory;
    // A folder of this test's own, unless the test assigns settingsHome to it. That is needed when
    // the child has to read settings this process has saved.
    fs::path config = directory.path() / "config";
    fs::path data = directory.path() / "data";

    // Runs the program to its end and returns its exit code and output. The child gets a copy of
    // this process's environment with a few changes, so PATH and the like still reach it. An empty
    // workingDirectory leaves it in this process's current folder.
    Outcome run(const QStringList& arguments, const fs::path& workingDirectory = {}) {
        QProcess app;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("CI", "true");
        // Without these two variables the child finds no X11 or Wayland session, so a run on a
        // desktop does not depend on the user's display.
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString(data.string()));
        app.setProcessEnvironment(environment);
        if (!workingDirectory.empty()) app.setWorkingDirectory(QString::fromStdString(workingDirectory.string()));
        app.start(KESTREL_APP_BINARY, arguments);
        // Two minutes at most. An ASSERT_ macro returns without a value and does not compile in a
        // function that returns an Outcome; EXPECT_ records the failure and goes on to collect the
        // output.
        EXPECT_TRUE(app.waitForFinished(120000));
        return {app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1,
                app.readAllStandardOutput().toStdString(), app.readAllStandardError().toStdString()};
    }
};

// This computer's own architecture first, then ARM64 where that differs.
// Hardware acceleration is off in this user's settings, so every host sees
// the same emulated guests (a nested KVM may stop them at once); each QEMU
// goes through a program that notes its arguments and runs the real one, to
// show that the self-test follows that setting.
TEST_F(AppTest, VerifyNativeBootsTheFirmwareSavesRestoresAndCleansUp) {
    // The store below writes to the folder that main fixed for this process, so the child must be
    // pointed at the same one.
    config = settingsHome;
    const fs::path launches = directory.path() / "launches";
    {
        // The store is destroyed at the end of this block, before the child starts and reads the
        // same settings.
        QtSettingsStore settings;
        QEMUTools tools;
        tools.hardwareAcceleration = false;
        // Writes a script under the program's own file name in the test's directory and returns
        // its path. The two QEMU programs need different file names, or the second script would
        // replace the first.
        const auto noting = [&](const std::string& program) {
            const fs::path wrapper = directory.path() / fs::path(program).filename();
            // "$*" joins the arguments into one line, so lines can be counted as launches, and >>
            // keeps the earlier ones. "$@" passes each argument on unchanged, and exec lets QEMU
            // take over the shell's process id, so signals sent to that process reach QEMU itself.
            std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << launches.string() << "'\nexec '"
                                   << program << "' \"$@\"\n";
            fs::permissions(wrapper, fs::perms::owner_all);
            return wrapper.string();
        };
        // The script is written from the path held so far, and only then does its own path take
        // that place.
        tools.armBinary = noting(tools.armBinary);
        tools.intelBinary = noting(tools.intelBinary);
        tools.save(settings);
    }
    const fs::path root = directory.path() / "root";
    const Outcome outcome = run({"--verify-native", "--data-root", QString::fromStdString(root.string())});
    // The output is compared as a whole below, so a missing, extra or reordered line fails the
    // test.
    const std::string steps =
        "PASS: Native VM start accepted (firmware only, no OS)\n"
        "PASS: Pause\n"
        "PASS: Resume\n"
        "PASS: Saved RAM to disk\n"
        "PASS: Restored RAM into a new VM instance\n"
        "PASS: Stop\n"
        "PASS: Verification cleanup\n";
    // An ARM64 host goes through the steps once. Another host goes through them twice, first for
    // Intel 64-bit and then for ARM64.
    const bool arm = HostFacts::current().architecture == GuestArchitecture::arm64;
    EXPECT_EQ(outcome.out, arm ? "PASS: Linux EFI configuration validates\n" + steps
                               : "PASS: Linux EFI configuration validates (Intel 64-bit)\n" + steps +
                                     "PASS: Linux EFI configuration validates (ARM64)\n" + steps)
        << outcome.err;
    EXPECT_EQ(outcome.status, 0);
    // Asserted first, because fs::is_empty throws when the path does not exist.
    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(processesMentioning(root), 0);

    // A start and a restore for each architecture, all under TCG.
    std::ifstream noted(launches);
    int started = 0;
    // The loop header counts each noted line as one launch. Two launches for each architecture
    // make 2 on an ARM64 host and 4 elsewhere.
    for (std::string line; std::getline(noted, line); ++started) {
        // The spaces on both sides make this match whole arguments. The next check refuses "kvm"
        // anywhere in the line, paths included.
        EXPECT_NE(line.find(" -accel tcg,thread=multi "), std::string::npos) << line;
        EXPECT_EQ(line.find("kvm"), std::string::npos) << line;
    }
    EXPECT_EQ(started, arm ? 2 : 4);
}

// A QEMU that is not there is named with its path and package.
TEST_F(AppTest, QEMUThatIsNotThereIsNamedWithItsPackage) {
    config = settingsHome;
    // Nothing creates this path, so it is missing even on a host where QEMU is installed.
    const std::string missing = (directory.path() / "no-qemu-here").string();
    {
        QtSettingsStore settings;
        QEMUTools tools;
        tools.armBinary = missing;
        tools.intelBinary = missing;
        tools.save(settings);
        // Shows that the settings read back as saved, so that a wrong path in the message below
        // can be told apart from a failed save.
        EXPECT_EQ(QEMUTools::load(settings), tools);
    }
    const Outcome outcome =
        run({"--data-root", QString::fromStdString((directory.path() / "root").string()), "--verify-native"});
    const bool arm = HostFacts::current().architecture == GuestArchitecture::arm64;
    // Only the program for this host's own architecture is named although both are missing: the
    // self-test ends at the first failure.
    EXPECT_EQ(outcome.out, std::string("FAILED: QEMU's ") + (arm ? "qemu-system-aarch64" : "qemu-system-x86_64") +
                               " is missing or not executable at " + missing + ". Install the Debian package " +
                               (arm ? "qemu-system-arm" : "qemu-system-x86") +
                               ", or choose its executable in Settings.\n");
    EXPECT_EQ(outcome.status, 1);
    // fs::is_empty throws on a missing path, so this also shows that the root had been created
    // before the failure.
    EXPECT_TRUE(fs::is_empty(directory.path() / "root"));
}

// An absent key gives no value rather than an empty text. The sample holds quotes, a comma,
// backslashes and a line break, which a settings file has to escape, and it must come back byte
// for byte through a second store object.
TEST_F(AppTest, SettingsStoreKeepsBytesAndKnowsAbsentKeys) {
    QtSettingsStore settings;
    EXPECT_FALSE(settings.value("probe"));
    const std::string bytes = "{\"armBinary\":\"/opt/q, \\\"quoted\\\"\\n\"}";
    settings.setValue("probe", bytes);
    EXPECT_EQ(QtSettingsStore().value("probe"), bytes);
    EXPECT_TRUE(fs::exists(settingsHome / "Kestrel VM" / "Kestrel VM.conf"));
}

TEST_F(AppTest, StorageRootComesFromTheFirstDataRootArgumentOrTheDataFolder) {
    struct Case {
        QStringList arguments;
        fs::path expected;
    };
    // The child is started in this folder, so it has to exist first. Relative roots are expected
    // to be resolved against it.
    const fs::path work = directory.path() / "work";
    fs::create_directories(work);
    const std::vector<Case> cases{
        {{"--data-root", "relative/root"}, work / "relative" / "root"},
        {{"--data-root", (directory.path() / "a").c_str(), "--data-root", "b"}, directory.path() / "a"},
        {{}, data / "Kestrel VM" / "Virtual Machines"},
    };
    // Each case leads to a different root, so the same machine name can be created three times
    // without a clash.
    for (const auto& example : cases) {
        SCOPED_TRACE(example.arguments.join(' ').toStdString());
        // Reading commands never create a root; create does, in the root chosen.
        const Outcome outcome =
            run(QStringList{"create", "--os", "linux", "--name", "Probe", "--disk", "8"} + example.arguments, work);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(fs::is_directory(example.expected));
    }
    // "b" was the second --data-root of one case; a folder here would mean that it had been used
    // as well.
    EXPECT_FALSE(fs::exists(work / "b"));
    // A trailing option without its value is a usage error, never the default root.
    const Outcome trailing = run({"list", "--data-root"}, work);
    // Status 2 marks a usage error, while a command that was understood but failed ends with 1, as
    // for the missing QEMU above.
    EXPECT_EQ(trailing.status, 2) << trailing.err;
}

// Without a command, kestrel-vm hands its process over to the window's own
// program, which then serves the library to commands like any instance.
TEST_F(AppTest, WithoutACommandTheWindowProgramTakesOverAndServesCommands) {
    const fs::path root = directory.path() / "root";
    const fs::path runtime = directory.path() / "run";
    fs::create_directories(runtime);
    // The XDG rules want the runtime folder open to its owner alone, and owner_all sets exactly
    // mode 0700.
    fs::permissions(runtime, fs::perms::owner_all);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    QProcess window;
    window.setProcessEnvironment(environment);
    window.start(KESTREL_APP_BINARY, {"--data-root", QString::fromStdString(root.string())});
    ASSERT_TRUE(window.waitForStarted());

    // The window is ready for commands once a .socket file appears. Given an error code, the
    // iterator of a folder that does not exist yet is simply at its end, so the answer is false
    // and nothing is thrown.
    const auto serving = [&] {
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(runtime / "kestrel-vm", missing))
            if (entry.path().extension() == ".socket") return true;
        return false;
    };
    // Up to 600 waits of 100 ms, about a minute. Waiting on the process doubles as the pause and
    // notices at once when the window ends early.
    for (int tries = 0; tries < 600 && !serving() && window.state() == QProcess::Running; ++tries)
        window.waitForFinished(100);
    ASSERT_TRUE(serving()) << window.readAllStandardError().toStdString();
    // The process id is still that of the kestrel-vm started above, so the other program name
    // shows that the process was replaced in place and not that a child was started.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(window.processId()) + "/exe").filename(), "kestrel-vm-window");

    QProcess list;
    list.setProcessEnvironment(environment);
    // The same root and runtime folder as the window's, so that this command can find the window's
    // socket.
    list.start(KESTREL_APP_BINARY, {"--data-root", QString::fromStdString(root.string()), "list"});
    ASSERT_TRUE(list.waitForFinished(60000));
    EXPECT_EQ(list.exitCode(), 0) << list.readAllStandardError().toStdString();

    // SIGTERM first, SIGKILL after 30 seconds. The last wait makes sure that the process is gone
    // before the fixture removes its directory.
    window.terminate();
    if (!window.waitForFinished(30000)) window.kill();
    window.waitForFinished();
}

// The desktop opens an ISO with "kestrel-vm %f": the image reaches the window
// program, whose X11 class names the desktop file (StartupWMClass), as its
// Wayland app id does.
TEST_F(AppTest, AnImageGivenAloneOpensTheWindowWithTheDesktopFilesClass) {
    // The display must be up before the environment is copied below, and must stay up while
    // xwininfo and xprop run, since the test passes neither of them a display.
    const auto xvfb = Xvfb::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb could not start";
    const fs::path root = directory.path() / "root";
    const fs::path runtime = directory.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // The space in the name is deliberate: a path split into two arguments would fail the last
    // check.
    const fs::path image = directory.path() / "debian netinst.iso";
    std::ofstream(image) << "image";
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    QProcess window;
    window.setProcessEnvironment(environment);
    window.start(KESTREL_APP_BINARY,
                 {"--data-root", QString::fromStdString(root.string()), QString::fromStdString(image.string())});
    ASSERT_TRUE(window.waitForStarted());

    // The window's top-level X windows and their classes, as a window manager reads them.
    const auto classes = [] {
        // Lists the root window's children and asks for the class of each. A line counts only if
        // its first word is a window id such as 0x200003; headings and blank lines are skipped.
        QProcess tree;
        tree.start("xwininfo", {"-root", "-children"});
        tree.waitForFinished(10000);
        std::string found;
        for (const QString& line : QString::fromUtf8(tree.readAllStandardOutput()).split('\n')) {
            const QString id = line.trimmed().section(' ', 0, 0);
            if (!id.startsWith("0x")) continue;
            QProcess property;
            property.start("xprop", {"-id", id, "WM_CLASS"});
            property.waitForFinished(10000);
            found += property.readAllStandardOutput().toStdString();
        }
        return found;
    };
    std::string seen;
    // The last answer stays in seen, so a failure shows which classes were there instead.
    for (int tries = 0; tries < 600 && window.state() == QProcess::Running; ++tries) {
        seen = classes();
        if (seen.find("org.kestrelvm.KestrelVM") != std::string::npos) break;
        window.waitForFinished(100);
    }
    EXPECT_NE(seen.find("WM_CLASS(STRING) = \"org.kestrelvm.KestrelVM\""), std::string::npos)
        << seen << window.readAllStandardError().toStdString();
    // Linux keeps the arguments here one after another, each ended by a zero byte.
    const std::string arguments = [&] {
        std::ifstream file("/proc/" + std::to_string(window.processId()) + "/cmdline", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(window.processId()) + "/exe").filename(), "kestrel-vm-window");
    // A zero byte on both sides means that the path is one whole argument. The first is built as a
    // string of length one, because the literal "\0" would count as empty.
    EXPECT_NE(arguments.find(std::string(1, '\0') + image.string() + '\0'), std::string::npos)
        << "the image reaches the window program as one argument";

    window.terminate();
    if (!window.waitForFinished(30000)) window.kill();
    window.waitForFinished();
}

// What the desktop does at logout: SIGTERM to the window. A running guest
// is saved with its memory, then the window ends and nothing runs on.
TEST_F(AppTest, SIGTERMToTheWindowSavesItsRunningGuestsThenEndsIt) {
    for (const auto& program : {QEMUTools().armBinary, QEMUTools().intelBinary, QEMUTools().swtpm})
        if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    {
        // Every guest is emulated, with or without KVM on this host.
        QtSettingsStore settings;
        // Saving fresh defaults also replaces the QEMU paths that other tests of this process left
        // in the shared settings, such as the noting scripts or the missing program.
        QEMUTools tools;
        tools.hardwareAcceleration = false;
        tools.save(settings);
    }
    const fs::path root = directory.path() / "root";
    const fs::path runtime = directory.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(settingsHome.string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString(data.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    // Differs from run() in sharing the window's environment, above all its runtime folder, which
    // lets a command reach the window. It also allows three minutes instead of two.
    const auto command = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(KESTREL_APP_BINARY,
                      QStringList{"--data-root", QString::fromStdString(root.string())} + arguments);
        EXPECT_TRUE(process.waitForFinished(180000));
        return Outcome{process.exitCode(), process.readAllStandardOutput().toStdString(),
                       process.readAllStandardError().toStdString()};
    };
    // Both machines are created before the window starts. These steps are asserted because nothing
    // after them makes sense without the machines.
    ASSERT_EQ(
        command({"create", "--os", "linux", "--name", "Alpha", "--cpus", "2", "--memory", "2", "--disk", "8"}).status,
        0);
    ASSERT_EQ(
        command({"create", "--os", "windows", "--name", "Lab", "--arch", "x86_64", "--cpus", "2", "--memory", "4"})
            .status,
        0);
    ASSERT_EQ(command({"set", "Lab", "network=offline"}).status, 0);

    QProcess window;
    window.setProcessEnvironment(environment);
    window.start(KESTREL_APP_BINARY, {"--data-root", QString::fromStdString(root.string())});
    ASSERT_TRUE(window.waitForStarted());
    const auto serving = [&] {
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(runtime / "kestrel-vm", missing))
            if (entry.path().extension() == ".socket") return true;
        return false;
    };
    for (int tries = 0; tries < 600 && !serving() && window.state() == QProcess::Running; ++tries)
        window.waitForFinished(100);
    ASSERT_TRUE(serving()) << window.readAllStandardError().toStdString();
    // Started only once the window is serving, since the test is about guests that the window
    // itself runs.
    const Outcome ran = command({"run", "Alpha"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The offscreen window has no display for QEMU's own window.
    const Outcome windows = command({"run", "Lab", "--headless"});
    ASSERT_EQ(windows.status, 0) << windows.err;

    window.terminate();
    // The result is kept before any kill, so that a forced end cannot pass for the window's own.
    // Three minutes leave time to write the memory of two guests, 2 and 4 GiB in size.
    const bool ended = window.waitForFinished(180000);
    if (!ended) window.kill();
    ASSERT_TRUE(ended) << window.readAllStandardError().toStdString();
    // A process that dies of SIGTERM reports a crash exit, so a normal exit shows that the window
    // handled the signal.
    EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(window.exitCode(), 0) << window.readAllStandardError().toStdString();
    EXPECT_EQ(processesMentioning(root), 0);
    for (const char* name : {"Alpha", "Lab"}) {
        // The window has ended by now, so the state shown comes from what was saved on disk.
        const Outcome shown = command({"show", name, "--json"});
        EXPECT_NE(shown.out.find("\"state\": \"Saved session\""), std::string::npos) << shown.out << shown.err;
    }
}

// When kestrel-vm cannot tell its own path, a program named like the window
// in the current folder must not be taken for it.
TEST(WindowProgram, IsLookedForOnlyBesideAnAbsolutePath) {
    const testing::TemporaryDirectory directory;
    const fs::path window = directory.path() / "kestrel-vm-window";
    // An executable file that would pass for the window program if the current folder were
    // searched.
    std::ofstream(window) << "#!/bin/sh\n";
    fs::permissions(window, fs::perms::owner_all);
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is put back at the end for the tests
    // that follow. The checks between use EXPECT_, which lets a failed one still reach that line.
    fs::current_path(directory.path());
    EXPECT_EQ(windowProgram(directory.path() / "kestrel-vm", "../libexec/kestrel-vm-window"), window);
    // With an empty or bare program name, the relative second argument would match the file in the
    // current folder. The answer must still be no program.
    EXPECT_EQ(windowProgram("", "kestrel-vm-window"), std::nullopt);
    EXPECT_EQ(windowProgram("kestrel-vm", "kestrel-vm-window"), std::nullopt);
    fs::current_path(before);
}

TEST_F(AppTest, StorageThatCannotBeOpenedEndsTheApplication) {
    // A folder cannot be created below a regular file, whatever the user's rights, so this fails
    // for root too.
    std::ofstream(directory.path() / "file") << "not a folder";
    const Outcome outcome = run({"--data-root", (directory.path() / "file" / "root").c_str(), "--verify-native"});
    // rfind with position 0 asks whether the text starts with these words; what follows them is
    // left open.
    EXPECT_EQ(outcome.err.rfind("Could not open machine storage: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    kestrel::testing::TemporaryDirectory settings;
    // Set before GoogleTest runs anything, as the tests use both the variable and the environment.
    // The temporary directory is declared first in main and so outlives the application object and
    // the whole run.
    kestrel::settingsHome = settings.path();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(settings.path().string()));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
