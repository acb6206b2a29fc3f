// The real kestrel-vm executable, started the way a script starts it: with
// its own data, settings, runtime folder and Trash, no display, and the real
// QEMU for firmware-only Linux machines (software emulation).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/qt_settings_store.h"
#include "core/bundle_files.h"
#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "engine/qemu_instance.h"
#include "engine/qmp.h"
#include "engine/runtime_directory.h"
#include "library/cli/check_library.h"
#include "library/instance_lock.h"
#include "library/leftovers.h"
#include "tests/cli/settings_home.h"
#include "tests/core/temporary_directory.h"
#include "tests/fakes/foreign_listener.h"
#include "tests/fakes/iso_image.h"
#include "tests/fakes/unix_socket.h"
#include "tests/support/process_list.h"
#include "tests/support/runtime_folders.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The settings file of a kestrel-vm started with another XDG_CONFIG_HOME,
// written as the application writes its own.
class SettingsFile : public SettingsStore {
public:
    // The path and format are given outright, so the file read and written does not depend on this
    // test process's own XDG_CONFIG_HOME. The native QSettings lookup would lead to the settings
    // of the test process, not to those of the child under test.
    explicit SettingsFile(const fs::path& file)
        : settings_(QString::fromStdString(file.string()), QSettings::IniFormat) {}
    std::optional<std::string> value(const std::string& key) const override {
        const QVariant stored = settings_.value(QString::fromStdString(key));
        // A key that was never stored gives nullopt, while a key stored with empty bytes gives an
        // empty string, so a caller can tell the two apart.
        return stored.isValid() ? std::optional(stored.toByteArray().toStdString()) : std::nullopt;
    }
    // sync() writes the change out before this returns. QSettings otherwise defers writing, and a
    // kestrel-vm started right afterwards would read the file as it was before.
    void setValue(const std::string& key, const std::string& bytes) override {
        settings_.setValue(QString::fromStdString(key), QByteArray::fromStdString(bytes));
        settings_.sync();
    }

private:
    QSettings settings_;
};

// What one finished kestrel-vm left behind. The tests read the status as 0 for done, 1 for refused
// or failed, and 2 for a command line that was not accepted.
struct Outcome {
    // Stays -1 when the process crashed or was killed by a signal. An exit code cannot be negative
    // here, so -1 never passes for a status the program chose.
    int status = -1;
    std::string out;
    std::string err;
};

// A kestrel-vm that serves in the foreground, with its output so far.
class Foreground {
public:
    // Takes ownership of a process that has already been started; start() in the fixture is what
    // builds these.
    explicit Foreground(std::unique_ptr<QProcess> process) : process_(std::move(process)) {}
    Foreground(Foreground&&) = default;
    // Ends the instance when a failed ASSERT leaves a test early. The null check covers an object
    // that was moved from, whose pointer is empty. Only this one process is killed: guests outlive
    // a killed instance, so one still running then is reported by TearDown.
    ~Foreground() {
        if (!process_ || process_->state() == QProcess::NotRunning) return;
        process_->kill();
        process_->waitForFinished(10000);
    }
    // Waits until the output holds text.
    bool prints(const std::string& text, int milliseconds = 120000) {
        // Gathers output while qWaitFor keeps the event loop turning, and searches everything
        // printed since the start. Text that was printed earlier therefore satisfies it at once:
        // after a pause and a resume, waiting for Running again would match the first Running
        // line. Returns false when the time is up.
        return QTest::qWaitFor(
            [&] {
                out_ += process_->readAllStandardOutput().toStdString();
                return out_.find(text) != std::string::npos;
            },
            milliseconds);
    }
    // Waits for the process to end, then collects what it printed last, so that out() is complete
    // once this returns true. With 0 milliseconds it is a mere look at whether the process has
    // ended, which the test with two runs uses.
    bool ends(int milliseconds = 60000) {
        const bool ended = QTest::qWaitFor([&] { return process_->state() == QProcess::NotRunning; }, milliseconds);
        out_ += process_->readAllStandardOutput().toStdString();
        return ended;
    }
    // Means something only after ends() has returned true, since QProcess has no exit code for a
    // process that still runs. An end by signal, such as SIGKILL, gives -1.
    int status() const { return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1; }
    // The child must still be running: processId() is 0 once it has ended, and kill() takes 0 to
    // mean the caller's own process group.
    void signal(int number) { ::kill(static_cast<pid_t>(process_->processId()), number); }
    pid_t processID() const { return static_cast<pid_t>(process_->processId()); }
    // A negative number addresses a whole process group. The group carries the child's process id
    // only when start() was called with ownGroup, so this belongs to such children alone.
    void signalGroup(int number) { ::kill(-static_cast<pid_t>(process_->processId()), number); }
    const std::string& out() const { return out_; }
    // Reads and empties the channel, so a second call returns only what has arrived since the
    // first. In a failing assertion's message it is evaluated only on failure, which leaves the
    // text for a later check that passes through here.
    std::string err() { return process_->readAllStandardError().toStdString(); }

private:
    std::unique_ptr<QProcess> process_;
    // Grows over the life of the object and is never cleared. Checks for a line that must not
    // appear, such as a forced stop, thus cover the whole run.
    std::string out_;
};

// Gives each test a library, data folder and runtime folder of its own under one temporary
// directory, and starts kestrel-vm processes against them. The path of the library doubles as a
// mark: processes that belong to the test are found by looking for it in their command lines.
class KestrelVMTest : public ::testing::Test {
public:
    // Must stay the first member, because the paths below are initialised from it in the order of
    // declaration.
    TemporaryDirectory directory;
    // process() reads this at each call, so a test can point it at another library for a while. It
    // has to be put back before the test ends, since TearDown searches for processes by it.
    fs::path root = directory.path() / "root";
    fs::path data = directory.path() / "data";  // the Trash lives here
    fs::path runtime = directory.path() / "run";
    // Read at each call of process(). A test that needs other tool settings points it at a folder
    // of its own, which affects the processes created after that.
    fs::path config = settingsHome;
    // Changes to the environment of the processes started from here on.
    std::function<void(QProcessEnvironment&)> adjustEnvironment;

    // Runs before each test. Tool settings are saved anew each time, from a fresh QEMUTools with
    // one field changed, so that a choice such as another firmware folder starts from the defaults
    // again.
    void SetUp() override {
        fs::create_directories(runtime);
        // The XDG convention wants a runtime folder that only its owner can enter. The mode is
        // replaced rather than added to, so the umask of whoever runs the tests has no say in it.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        // Every guest is emulated, with or without KVM on this host.
        QtSettingsStore settings;
        QEMUTools tools;
        tools.hardwareAcceleration = false;
        tools.save(settings);
    }
    // Runs after the test's local objects are gone, so each Foreground has already killed its own
    // process. What is counted here is therefore mostly a guest or helper that nobody ended, and
    // the test fails instead of leaving it on the host.
    void TearDown() override { EXPECT_EQ(processesMentioning(root), 0) << "a process of this test is still running"; }

    // Builds the process without starting it, so that a caller can still add a child modifier,
    // replace the arguments or write to its input. The folders and the environment are taken as
    // they stand at this moment; later changes to the members do not reach a process built before.
    std::unique_ptr<QProcess> process(const QStringList& arguments) {
        auto child = std::make_unique<QProcess>();
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString(data.string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        // Comes after the standard variables are set, so a test can override or remove them. Were
        // it called earlier, the inserts above would undo a removed XDG_RUNTIME_DIR.
        if (adjustEnvironment) adjustEnvironment(environment);
        child->setProcessEnvironment(environment);
        child->setProgram(KESTREL_APP_BINARY);
        child->setArguments(QStringList{"--data-root", QString::fromStdString(root.string())} + arguments);
        return child;
    }
    // Runs one command to its end and returns what it left. Its standard input is a pipe, not a
    // terminal, which is why commands that ask a question refuse here unless they are given --yes.
    // The limit of three minutes turns a command that hangs into a failure that names its
    // arguments.
    Outcome kestrel(const QStringList& arguments) {
        auto child = process(arguments);
        child->start();
        EXPECT_TRUE(child->waitForFinished(180000)) << arguments.join(' ').toStdString();
        return {child->exitStatus() == QProcess::NormalExit ? child->exitCode() : -1,
                child->readAllStandardOutput().toStdString(), child->readAllStandardError().toStdString()};
    }
    // Runs with standard input and error on a terminal of its own; once the
    // question has appeared there, types the answer.
    Outcome onTerminal(const QStringList& arguments, const std::string& answer) {
        // The two ends of a pseudo-terminal: the test reads and types at the controller, and the
        // child gets the terminal end as its standard input and error. Standard output stays a
        // pipe, so the question and the command's result can be told apart.
        int controller = -1;
        int terminal = -1;
        EXPECT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
        auto child = process(arguments);
        // Runs in the child between fork and exec, where little more than plain system calls is
        // allowed. setsid() has to come first: only a session leader without a controlling
        // terminal can acquire one with TIOCSCTTY.
        child->setChildProcessModifier([terminal] {
            ::setsid();
            ::dup2(terminal, STDIN_FILENO);
            ::dup2(terminal, STDERR_FILENO);
            ::ioctl(STDIN_FILENO, TIOCSCTTY, 0);
        });
        child->start();
        // The child must have its copies of the terminal end before the parent closes its own.
        // With the parent's copy closed, the controller sees the hang-up when the child ends.
        EXPECT_TRUE(child->waitForStarted());
        ::close(terminal);
        std::string shown;
        // Takes what is there now and never waits, thanks to the poll timeout of 0, so it can be
        // called again and again from qWaitFor. A read of 0 or less ends the loop as well; Linux
        // reports an error there once the last user of the terminal end has gone.
        const auto read = [&] {
            char chunk[4096];
            pollfd ready{controller, POLLIN, 0};
            while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
                const ssize_t got = ::read(controller, chunk, sizeof chunk);
                if (got <= 0) break;
                shown.append(chunk, static_cast<std::size_t>(got));
            }
        };
        const bool asked = QTest::qWaitFor(
            [&] {
                read();
                return shown.find("[y/N] ") != std::string::npos;
            },
            60000);
        // The answer is typed only after the question was seen. The newline hands the line over to
        // the reader, since a terminal in its default mode delivers whole lines: "n" is sent as
        // two bytes.
        if (asked) {
            EXPECT_EQ(::write(controller, (answer + "\n").data(), answer.size() + 1), ssize_t(answer.size() + 1));
        }
        EXPECT_TRUE(child->waitForFinished(180000));
        // Picks up what was printed between the answer and the end, such as the sentence that
        // nothing was moved.
        read();
        ::close(controller);
        // The err field holds everything the terminal showed, including the echo of the typed
        // answer and line ends that the terminal has widened to carriage return and newline.
        // Callers therefore search in it instead of comparing the whole text.
        return {child->exitStatus() == QProcess::NormalExit ? child->exitCode() : -1,
                child->readAllStandardOutput().toStdString(), shown};
    }
    // Starts a process and returns while it runs. With ownGroup the child becomes the leader of a
    // new process group, so a signal to that group reaches the instance and what it started, but
    // not the test runner.
    Foreground start(const QStringList& arguments, bool ownGroup = false) {
        auto child = process(arguments);
        if (ownGroup) child->setChildProcessModifier([] { ::setpgid(0, 0); });
        child->start();
        EXPECT_TRUE(child->waitForStarted());
        return Foreground(std::move(child));
    }

    // Creates a firmware-only Linux machine; returns its id.
    std::string createLinux(const QString& name) {
        // Sizes are given outright so that the machine does not depend on defaults. On success the
        // command prints the id of 36 characters and a newline, and the newline is cut off here;
        // after a failure the result is whatever was printed, possibly empty.
        const Outcome created =
            kestrel({"create", "--os", "linux", "--name", name, "--cpus", "2", "--memory", "2", "--disk", "8"});
        EXPECT_EQ(created.status, 0) << created.err;
        return created.out.substr(0, 36);
    }
    json list() {
        const Outcome listed = kestrel({"list", "--json"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        return json::parse(listed.out);
    }
    // Asks through a separate kestrel-vm process, as a user would, so the answer is what other
    // processes see. On failure it returns the error text instead of parsing: the caller's
    // comparison then fails with that sentence in its message, where parsing would have thrown.
    std::string state(const QString& machine) {
        const Outcome shown = kestrel({"show", machine, "--json"});
        EXPECT_EQ(shown.status, 0) << shown.err;
        return shown.status == 0 ? json::parse(shown.out)["state"].get<std::string>() : shown.err;
    }
    // Ends what still runs of this test's guests, and removes the runtime
    // folders they leave: no instance is left to take them over.
    void endWhatStillRuns() {
        // Each turn kills one process that mentions the library and counts again, so several
        // guests or helpers take several turns. The ASSERT leaves only this method when it fails,
        // in which case the runtime folders are left alone.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (const pid_t process = processMentioning(root, "")) ::kill(process, SIGKILL);
                return processesMentioning(root) == 0;
            },
            10000));
        // The recorded root is compared with the canonical path, so a temporary directory reached
        // through a symbolic link still matches. Runtime folders recorded for other libraries are
        // not touched.
        const fs::path canonical = fs::canonical(root);
        for (const fs::path& folder : runtimeFolders())
            if (recordedRoot(folder) == canonical) fs::remove_all(folder);
    }
    // The control socket in the runtime folder; empty when there is none.
    fs::path socket() const {
        // The folder does not exist before an instance has made it. With an error code the
        // iterator then simply starts at its end and the result is an empty path, where the
        // throwing form would end the test.
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(runtime / "kestrel-vm", missing))
            if (entry.path().extension() == ".socket") return entry.path();
        return {};
    }

    // The command line of the running QEMU whose files lie under path.
    static std::string qemuCommandLine(const fs::path& path) {
        // The arguments in the result are separated by zero bytes, not spaces, so a search for an
        // option and its value together has to contain those bytes.
        return processCommandLine(processMentioning(path, "/usr/bin/qemu-system"));
    }
    // Looks only at the ARM binary, at the path a default QEMUTools has. Tests with an x86_64
    // guest check that binary and swtpm themselves before they start.
    static bool qemuInstalled() { return ::access(QEMUTools().armBinary.c_str(), X_OK) == 0; }
};

TEST_F(KestrelVMTest, VersionAndHelpNeedNoLibrary) {
    const Outcome version = kestrel({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("kestrel-vm ") + KESTREL_VERSION + "\n");
    const Outcome help = kestrel({"help", "snapshot"});
    EXPECT_EQ(help.status, 0) << help.err;
    // rfind with position 0 can match nowhere but at the start, so the result is 0 for a text with
    // this beginning and npos for one without. The same form is used for prefixes throughout these
    // tests.
    EXPECT_EQ(help.out.rfind("usage: kestrel-vm snapshot MACHINE [--name NAME]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\n  --name NAME  "), std::string::npos) << help.out;
    EXPECT_FALSE(fs::exists(root)) << "nothing was made";
}

// One library taken through its commands without a guest ever running. The steps build on each
// other: Ubuntu is renamed to Focal, Focal collects three snapshots, loses them one by one and is
// then deleted itself, so a step moved elsewhere would find other names and counts.
TEST_F(KestrelVMTest, AtRestOperationsFromCreateToTheTrash) {
    const Outcome created =
        kestrel({"create", "--os", "linux", "--name", "Ubuntu", "--cpus", "2", "--memory", "2", "--disk", "8"});
    ASSERT_EQ(created.status, 0) << created.err;
    // 36 characters of id and the newline. The exact size shows that nothing else is printed,
    // which matters to scripts that capture the output.
    ASSERT_EQ(created.out.size(), 37u) << created.out;
    const std::string id = created.out.substr(0, 36);
    const Outcome defaults = kestrel({"create", "--os", "windows", "--cpus", "2", "--memory", "4"});
    ASSERT_EQ(defaults.status, 0) << defaults.err;
    // This host's native engine refuses macOS guests in its own words, before
    // anything is written.
    const Outcome mac = kestrel({"create", "--os", "macOS", "--name", "Sonoma"});
    EXPECT_EQ(mac.status, 1);
    EXPECT_EQ(mac.err,
              "macOS guests need the virtualization framework of an Apple silicon Mac; this host runs Linux and "
              "Windows guests.\n");

    json machines = list();
    ASSERT_EQ(machines.size(), 2u);
    // The order of the list is not part of what is checked, so the machine is picked by its name.
    const json windows = machines[0]["name"] == "My Windows" ? machines[0] : machines[1];
    // Compares the whole object, so a field that is added, lost or renamed fails here. The name
    // and the disk of 64 GiB come from the defaults, since the create command above gave neither.
    EXPECT_EQ(windows, json({{"id", defaults.out.substr(0, 36)},
                             {"name", "My Windows"},
                             {"os", "windows"},
                             // A new Windows machine gets this computer's own architecture.
                             {"architecture", rawValue(HostFacts::current().architecture)},
                             {"state", "Stopped"},
                             {"cpuCount", 2},
                             {"memoryGiB", 4},
                             {"diskGiB", 64}}));

    // A value the controller refuses, with its own sentence; a value that does
    // not parse, with a hint.
    const Outcome refused = kestrel({"set", "Ubuntu", "cpus=4096"});
    // Status 1: the command was understood, but the value is out of range. The value that is no
    // number gets status 2 and the usage text.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("Choose between 2 and ", 0), 0u) << refused.err;
    // The last 12 characters are the space, "CPU cores." and the newline. The upper limit in
    // between depends on the host, so it is left out of the comparison.
    EXPECT_EQ(refused.err.substr(refused.err.size() - 12), " CPU cores.\n");
    const Outcome unparsed = kestrel({"set", "Ubuntu", "cpus=many"});
    EXPECT_EQ(unparsed.status, 2);
    EXPECT_EQ(unparsed.err,
              "\"cpus=\" takes a whole number, not \"many\".\nusage: kestrel-vm set MACHINE FIELD=VALUE... "
              "(name, cpus, memory, installer, network, socket, drivers, share, url, notes, "
              "forward+=HOST:GUEST, forward-=HOST, usb+=VVVV:PPPP[:NAME], usb-=VVVV:PPPP)\n");
    // The first eight characters of the id are enough to name the machine, and one command changes
    // two fields. From here on the machine answers to Focal.
    const Outcome changed = kestrel({"set", QString::fromStdString(id.substr(0, 8)), "name=Focal", "notes=first"});
    EXPECT_EQ(changed.status, 0) << changed.err;

    const Outcome snapshot = kestrel({"snapshot", "Focal"});
    ASSERT_EQ(snapshot.status, 0) << snapshot.err;
    const std::string snapshotID = snapshot.out.substr(0, 36);
    const Outcome snapshots = kestrel({"snapshots", "Focal", "--json"});
    ASSERT_EQ(snapshots.status, 0);
    ASSERT_EQ(json::parse(snapshots.out).size(), 1u);
    EXPECT_EQ(json::parse(snapshots.out)[0]["id"], snapshotID);
    // One line with the id, two spaces and the name. The name was chosen by the program, so it is
    // taken from the JSON list instead of being written here.
    EXPECT_EQ(snapshot.out, snapshotID + "  " + json::parse(snapshots.out)[0]["name"].get<std::string>() + "\n");

    // Changed after the snapshot was taken, so that the restore has something to bring back: the
    // notes must read "first" again.
    EXPECT_EQ(kestrel({"set", "Focal", "notes=second"}).status, 0);
    const Outcome restored = kestrel({"restore", "Focal", QString::fromStdString(snapshotID.substr(0, 6))});
    EXPECT_EQ(restored.status, 0) << restored.err;
    const json shown = json::parse(kestrel({"show", "Focal", "--json"}).out);
    EXPECT_EQ(shown["notes"], "first");
    // The snapshot taken above, and the one that the restore made of the state it was about to
    // replace.
    EXPECT_EQ(shown["snapshots"].size(), 2u) << "with the safety snapshot";
    EXPECT_EQ(shown["savedSession"], false);

    // A snapshot with a name of its own; one is moved to the Trash only when
    // the user says so, on a terminal or with --yes.
    const Outcome named = kestrel({"snapshot", "Focal", "--name", "Clean install"});
    ASSERT_EQ(named.status, 0) << named.err;
    const std::string namedID = named.out.substr(0, 36);
    EXPECT_EQ(named.out, namedID + "  Clean install\n");
    const json listed = json::parse(kestrel({"snapshots", "Focal", "--json"}).out);
    // Three: the first snapshot, the safety snapshot of the restore, and this one.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["name"], "Clean install") << "newest first";
    // The command runs without a terminal, so it cannot ask. It refuses with the usage status
    // instead of taking silence for a yes, and says which option answers in advance.
    const Outcome notAsked = kestrel({"delete-snapshot", "Focal", "Clean install"});
    EXPECT_EQ(notAsked.status, 2);
    EXPECT_EQ(notAsked.err,
              "delete-snapshot asks before moving a snapshot to the Trash; without a terminal to ask on, add --yes.\n"
              "usage: kestrel-vm delete-snapshot MACHINE SNAPSHOT [--yes]\n");
    const Outcome declined = onTerminal({"delete-snapshot", "Focal", "Clean install"}, "n");
    EXPECT_EQ(declined.status, 1);
    EXPECT_NE(declined.err.find("Move this snapshot to the Trash? [y/N] "), std::string::npos) << declined.err;
    EXPECT_NE(declined.err.find("Nothing was moved to the Trash."), std::string::npos) << declined.err;
    // The count is read back after the declined question, which shows that the snapshot is still
    // there and not just that the right sentence was printed.
    EXPECT_EQ(json::parse(kestrel({"snapshots", "Focal", "--json"}).out).size(), 3u);
    const Outcome confirmed = onTerminal({"delete-snapshot", "Focal", "Clean install"}, "y");
    EXPECT_EQ(confirmed.status, 0) << confirmed.err;
    // The desktop Trash convention keeps what was thrown away under Trash/files in the data
    // folder. The snapshot lies there under its id, not under the name the user gave it.
    EXPECT_TRUE(fs::exists(data / "Trash" / "files" / (namedID + ".snapshot")));
    EXPECT_EQ(kestrel({"delete-snapshot", "Focal", QString::fromStdString(snapshotID), "--yes"}).status, 0);
    // Of the three snapshots, two have been deleted; the safety snapshot is left, and it goes
    // along when the machine is deleted below.
    EXPECT_EQ(json::parse(kestrel({"snapshots", "Focal", "--json"}).out).size(), 1u);

    const Outcome unasked = kestrel({"delete", "Focal"});
    EXPECT_EQ(unasked.status, 2) << "no terminal to ask on";
    EXPECT_TRUE(fs::exists(root / (id + ".kestrelvm")));
    const Outcome deleted = kestrel({"delete", "Focal", "--yes"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_TRUE(fs::exists(data / "Trash" / "files" / (id + ".kestrelvm")));
    EXPECT_TRUE(fs::exists(data / "Trash" / "files" / id)) << "the snapshots go with it";
    EXPECT_EQ(list().size(), 1u);

    // With Focal deleted, the sentence that lists candidates has one machine left to offer.
    const Outcome unknown = kestrel({"show", "Focal"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err.rfind("There is no machine \"Focal\". Candidates: My Windows (", 0), 0u) << unknown.err;
    const Outcome noCommand = kestrel({"frob"});
    EXPECT_EQ(noCommand.status, 2);

    // A bundle whose manifest is cut off after its first brace. It comes last because a single
    // unreadable bundle makes list fail as a whole, rather than be left out silently, so no later
    // step could list the library.
    const fs::path broken = root / "0D5B1F3C-1111-4222-8333-944455556666.kestrelvm";
    fs::create_directories(broken);
    std::ofstream(broken / "machine.json") << "{";
    const Outcome unreadable = kestrel({"list"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err.rfind("Could not read your machine library. Existing data has been preserved. ", 0), 0u)
        << unreadable.err;
}

TEST_F(KestrelVMTest, ARuntimeFolderMadeByAnotherUserIsRefusedAndToldNothing) {
    if (!fakes::ForeignListener::available()) GTEST_SKIP() << fakes::ForeignListener::unavailable;
    createLinux("Victim");
    // Without XDG_RUNTIME_DIR the folder lies in the user's cache folder.
    // Here another user got there first, open to all, with a server waiting.
    const fs::path home = directory.path() / "home";
    const fs::path folder = home / ".cache" / "kestrel-vm";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    // Giving a folder away takes privileges, which is what the skip at the top is for. The mode is
    // set before this, while the folder still belongs to the test.
    ASSERT_EQ(::chown(folder.c_str(), fakes::ForeignListener::nobody, fakes::ForeignListener::nobody), 0);
    // Listens under the very name a client derives for this library: the instance key of the
    // canonical root with .socket added. A client that looked only at the socket would find a
    // server that accepts it, so a refusal has to come from the check of the folder's owner.
    fakes::ForeignListener foreign((folder / (instanceKey(fs::canonical(root)) + ".socket")).string());
    ASSERT_TRUE(foreign.listening());
    // With both XDG variables gone and HOME pointing into the temporary directory, the program
    // falls back to .cache/kestrel-vm under that home, which is the folder prepared above.
    adjustEnvironment = [&](QProcessEnvironment& environment) {
        environment.remove("XDG_RUNTIME_DIR");
        environment.remove("XDG_CACHE_HOME");
        environment.insert("HOME", QString::fromStdString(home.string()));
    };
    // A change, a read, a deletion and a start. All four have to stop at the folder with the same
    // sentence, since each of them would otherwise send its request to whoever is listening.
    for (const QStringList& command : {QStringList{"set", "Victim", "notes=secret"}, QStringList{"list"},
                                       QStringList{"delete", "Victim", "--yes"}, QStringList{"run", "Victim"}}) {
        const Outcome refused = kestrel(command);
        EXPECT_EQ(refused.status, 1) << command.join(' ').toStdString();
        EXPECT_EQ(refused.err, "The runtime folder " + folder.string() + " belongs to another user (" +
                                   userName(fakes::ForeignListener::nobody) +
                                   "), so Kestrel VM does not trust it. Remove it, or ask an administrator to, then "
                                   "try again.\n");
    }
    EXPECT_FALSE(foreign.received(500)) << "nothing was sent";
    // Back to the normal runtime folder, so that list() can look at the library itself.
    adjustEnvironment = nullptr;
    EXPECT_EQ(list().size(), 1u) << "nothing was deleted";
}

TEST_F(KestrelVMTest, AManifestThatIsAFIFOIsNamedAtOnceAndNothingWaitsOnIt) {
    const std::string id = createLinux("Piped");
    const fs::path manifest = root / (id + ".kestrelvm") / "machine.json";
    fs::remove(manifest);
    // Opening a named pipe for reading normally blocks until someone opens it for writing. A
    // command that opened the manifest like a plain file would hang here until the time limit of
    // kestrel().
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    // No writer ever comes: a read that waited would never end.
    const Outcome listed = kestrel({"list"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err,
              "Could not read your machine library. Existing data has been preserved. The file machine.json in " +
                  (root / (id + ".kestrelvm")).string() +
                  " is a named pipe, not a file of the bundle's own, so Kestrel VM does not use it. Put "
                  "the file itself in its place, or move the bundle out of the library.\n");
    // Nor does a mistyped root get made by a command that only reads.
    const fs::path library = root;
    // A path with a typing error, next to the real library. Listing it gives an empty array with
    // status 0, while naming a machine in it fails with a sentence that gives the path; in neither
    // case may the folder come into being.
    root = directory.path() / "rooot";
    const Outcome empty = kestrel({"list", "--json"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "[]\n");
    const Outcome shown = kestrel({"show", "Piped"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err, "There is no machine library at " + root.string() +
                             ". Check the path given with --data-root, or create a machine first.\n");
    EXPECT_FALSE(fs::exists(root));
    // TearDown looks for processes by this path, so it has to be the real library again.
    root = library;
}

TEST_F(KestrelVMTest, WindowsWithoutADisplayNeedsHeadlessAndToolsAreChecked) {
    ASSERT_EQ(kestrel({"create", "--os", "windows", "--name", "Lab", "--cpus", "2", "--memory", "4"}).status, 0);
    const Outcome refused = kestrel({"run", "Lab"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Run it with --headless"), std::string::npos) << refused.err;
    EXPECT_EQ(state("Lab"), "Stopped");
    EXPECT_EQ(socket(), fs::path()) << "the instance ended with the refused run";

    // Tool settings with no swtpm, in a settings folder of their own.
    config = directory.path() / "config";
    {
        // The path follows from how QSettings lays out its files under XDG_CONFIG_HOME: a folder
        // for the organisation and a file for the application. The child reads it because config
        // was pointed at the same folder just above.
        SettingsFile settings(config / "Kestrel VM" / "Kestrel VM.conf");
        QEMUTools tools;
        // A path at which there is no program, so the outcome is the same whether or not swtpm is
        // installed on the host.
        tools.swtpm = (directory.path() / "no-swtpm").string();
        tools.save(settings);
    }
    const Outcome checked = kestrel({"check-tools", "x86_64"});
    // Skipped only here, so that the refusal without a display above is checked on hosts without
    // this QEMU too. The sentence about swtpm is expected only where the QEMU for x86_64 can be
    // run.
    if (::access(QEMUTools().intelBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "QEMU for x86_64 is not installed";
    EXPECT_EQ(checked.err, "Windows needs swtpm for its TPM 2.0. Install swtpm, then check Settings.\n");
    EXPECT_EQ(checked.status, 1);
}

// One foreground process serves the library while the test drives it with short-lived commands
// that reach it over its socket. The order matters at several places: at least one machine has to
// be running at all times up to the last stop, because the instance ends once they all rest.
TEST_F(KestrelVMTest, ALinuxMachineRunsPausesSavesAndResumesThroughTheInstance) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    createLinux("Alpha");
    createLinux("Beta");
    const std::string gamma = createLinux("Gamma");
    Foreground instance = start({"run", "Alpha"});
    ASSERT_TRUE(instance.prints("\tAlpha\tRunning\n")) << instance.out() << instance.err();
    // No waiting is needed here: Starting comes before Running, so it is already in the collected
    // output.
    EXPECT_NE(instance.out().find("\tAlpha\tStarting\n"), std::string::npos);

    const json shown = json::parse(kestrel({"show", "Alpha", "--json"}).out);
    EXPECT_EQ(shown["state"], "Running");
    EXPECT_TRUE(shown["displaySocket"].is_string()) << "a native guest's screen";

    // The socket's bad input, against the instance itself; a silent client
    // holds up nobody.
    const int silent = fakes::connectTo(socket().string());
    ASSERT_GE(silent, 0);
    const int garbled = fakes::connectTo(socket().string());
    // A complete request in form, ended by its newline, but made of command-line words. It must be
    // turned down without being carried out; Alpha still answers to its name in the commands that
    // follow.
    fakes::writeAll(garbled, "{\"arguments\": [\"delete\", \"Alpha\", \"--yes\"], \"directory\": \"/\"}\n");
    char answer[256] = {};
    // One byte less than the buffer is read, and the buffer starts zeroed, so the text stays
    // terminated however long the answer is.
    ASSERT_GT(::recv(garbled, answer, sizeof answer - 1, 0), 0);
    EXPECT_EQ(json::parse(answer)["error"], "The request is not a command of this version of Kestrel VM.")
        << "words are not commands: the client parses them";
    ::close(garbled);

    EXPECT_EQ(kestrel({"pause", "Alpha"}).status, 0);
    EXPECT_EQ(state("Alpha"), "Paused");
    EXPECT_EQ(kestrel({"pause", "Alpha"}).status, 0) << "already paused";
    EXPECT_EQ(kestrel({"resume", "Alpha"}).status, 0);
    EXPECT_EQ(state("Alpha"), "Running");
    const Outcome atWork = kestrel({"snapshot", "Alpha"});
    EXPECT_EQ(atWork.status, 1);
    EXPECT_EQ(atWork.err, "Alpha is Running; snapshot needs a machine that is Stopped or Saved session.\n");
    ::close(silent);

    // A second run is handed to the instance and returns once it runs.
    const Outcome handed = kestrel({"run", "Beta"});
    EXPECT_EQ(handed.status, 0) << handed.err;
    EXPECT_EQ(handed.out, "");
    EXPECT_TRUE(instance.prints("\tBeta\tRunning\n"));

    // Beta is running by now, which keeps the instance serving while Alpha rests with its saved
    // memory. With Alpha alone, the save would have ended the instance.
    const Outcome saved = kestrel({"save", "Alpha"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(state("Alpha"), "Saved session");
    EXPECT_TRUE(instance.prints("\tAlpha\tSaved session\n"));
    const Outcome resumed = kestrel({"run", "Alpha"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(state("Alpha"), "Running");
    // The saved memory is used up by the resume, so the machine no longer counts as having a
    // session.
    EXPECT_EQ(json::parse(kestrel({"show", "Alpha", "--json"}).out)["savedSession"], false) << "resumed, not booted";

    // A manifest replaced by a FIFO under the serving instance: a reading
    // command names it without waiting on it, and the running guests stay
    // within reach.
    const fs::path piped = root / (gamma + ".kestrelvm") / "machine.json";
    // The real manifest is kept outside the library and goes back below. Gamma was never started,
    // so replacing its manifest disturbs no guest.
    const fs::path kept = directory.path() / "machine.json";
    fs::rename(piped, kept);
    ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
    const Outcome listed = kestrel({"list"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.err.find("The file machine.json in " + piped.parent_path().string() + " is a named pipe"),
              std::string::npos)
        << listed.err;

    // Idle connections, more than the instance keeps, do not keep a command out.
    std::vector<int> idle;
    for (int count = 0; count < 64; ++count) idle.push_back(fakes::connectTo(socket().string()));
    // The idle connections are still open while this command runs, and are closed only after it
    // has returned.
    const Outcome forced = kestrel({"stop", "Alpha", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    for (const int connection : idle) ::close(connection);
    // The real manifest has to be back before the next state(), as the library cannot be read with
    // the pipe in it.
    fs::remove(piped);
    fs::rename(kept, piped);
    EXPECT_EQ(state("Alpha"), "Stopped");
    EXPECT_EQ(kestrel({"stop", "Beta", "--force"}).status, 0);
    // Alpha and Beta are stopped and Gamma never ran, so there is nothing left to serve. An
    // orderly end also removes the socket, in contrast to a killed instance, whose socket file
    // stays.
    ASSERT_TRUE(instance.ends()) << "every machine rests";
    EXPECT_EQ(instance.status(), 0) << instance.err();
    EXPECT_EQ(socket(), fs::path());
}

// Two machines with different answers to a signal: Alpha has the default, which saves its memory,
// and Beta was started with a request to shut down. Beta's firmware never complies, which holds
// the instance in its shutdown long enough for a second signal.
TEST_F(KestrelVMTest, SignalsSaveEachMachineOrShutItDownAndASecondOneLeavesTheRestAsItIs) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    createLinux("Alpha");
    createLinux("Beta");
    // In a process group of its own, like a job on a terminal.
    Foreground instance = start({"run", "Alpha"}, true);
    ASSERT_TRUE(instance.prints("\tAlpha\tRunning\n")) << instance.err();
    ASSERT_EQ(kestrel({"run", "Beta", "--on-signal", "shutdown"}).status, 0);

    // Ctrl+C reaches the whole group: the guests must not end with it.
    instance.signalGroup(SIGINT);
    // Saving can only succeed if QEMU survived the SIGINT that went to the whole group, so this
    // line also shows that the guests are shielded from it.
    ASSERT_TRUE(instance.prints("\tAlpha\tSaved session\n")) << instance.out() << instance.err();
    // The firmware ignores the power button, so Beta keeps shutting down.
    ASSERT_TRUE(instance.prints("\tBeta\tShutting down\n")) << instance.out() << instance.err();
    instance.signal(SIGTERM);
    // Twenty seconds instead of the usual minute: the instance must give up waiting for Beta, not
    // sit out some longer limit of its own.
    ASSERT_TRUE(instance.ends(20000)) << "a second signal ends the run at once";
    EXPECT_EQ(instance.status(), 0) << instance.err();
    EXPECT_EQ(instance.out().find("\tBeta\tStopped\n"), std::string::npos) << "never stopped by force";
    // Whatever of Beta still runs is this test's to end.
    endWhatStillRuns();
    // Asked after the leftover guest is gone. Alpha's session was saved before the second signal
    // and must not have been harmed by the abrupt end.
    EXPECT_EQ(state("Alpha"), "Saved session");
}

TEST_F(KestrelVMTest, SIGTERMSavesALinuxAndAWindowsGuestAndLeavesNothingRunning) {
    const QEMUTools tools;
    for (const auto& program : {tools.armBinary, tools.intelBinary, tools.swtpm})
        if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    createLinux("Alpha");
    ASSERT_EQ(
        kestrel({"create", "--os", "windows", "--name", "Lab", "--arch", "x86_64", "--cpus", "2", "--memory", "4"})
            .status,
        0);
    ASSERT_EQ(kestrel({"set", "Lab", "network=offline"}).status, 0);
    Foreground instance = start({"run", "Alpha"});
    ASSERT_TRUE(instance.prints("\tAlpha\tRunning\n")) << instance.err();
    const Outcome windows = kestrel({"run", "Lab", "--headless"});
    ASSERT_EQ(windows.status, 0) << windows.err;

    instance.signal(SIGTERM);
    // Allows three minutes, since the memory of two emulated guests has to be written to disk
    // before the instance may end.
    ASSERT_TRUE(instance.ends(180000)) << instance.out();
    EXPECT_EQ(instance.status(), 0) << instance.err();
    EXPECT_NE(instance.out().find("\tAlpha\tSaved session\n"), std::string::npos) << instance.out();
    EXPECT_NE(instance.out().find("\tLab\tSaved session\n"), std::string::npos) << instance.out();
    // Checked as soon as the instance has ended, without waiting: QEMU for both guests and swtpm
    // must be gone before it, not some time after.
    EXPECT_EQ(processesMentioning(root), 0);
    EXPECT_EQ(state("Alpha"), "Saved session");
    EXPECT_EQ(state("Lab"), "Saved session");
}

TEST_F(KestrelVMTest, AWindowsGuestThatCannotBeSavedIsAskedToShutDownAndNeverForced) {
    const QEMUTools tools;
    for (const auto& program : {tools.intelBinary, tools.swtpm})
        if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    ASSERT_EQ(
        kestrel({"create", "--os", "windows", "--name", "Lab", "--arch", "x86_64", "--cpus", "2", "--memory", "4"})
            .status,
        0);
    // A device that is not plugged in: QEMU waits for it; saving is refused.
    ASSERT_EQ(kestrel({"set", "Lab", "network=offline", "usb+=1234:5678:Dongle"}).status, 0);
    Foreground instance = start({"run", "Lab", "--headless"});
    // The machine starts although the USB device is absent from the host. That gives a running
    // guest whose memory cannot be saved, which is the case this test needs.
    ASSERT_TRUE(instance.prints("\tLab\tRunning\n")) << instance.err();

    instance.signal(SIGTERM);
    // The firmware ignores the power button: the guest keeps shutting down.
    ASSERT_TRUE(instance.prints("\tLab\tShutting down\n")) << instance.out() << instance.err();
    // The second signal goes out only after Shutting down was seen; sent earlier, it could cut
    // short the attempt to save, whose refusal is checked below.
    instance.signal(SIGTERM);
    ASSERT_TRUE(instance.ends(20000)) << "a second signal ends the run at once";
    EXPECT_EQ(instance.status(), 0);
    // The reason for the refused save reaches standard error, so a user can see why the machine
    // was asked to shut down instead.
    EXPECT_NE(instance.err().find("unassign physical USB devices before saving a memory session"), std::string::npos);
    EXPECT_EQ(instance.out().find("\tLab\tStopped\n"), std::string::npos) << "never stopped by force";
    // Whatever of the guest still runs is this test's to end.
    endWhatStillRuns();
    // No session was saved, so once its QEMU is gone the machine is merely stopped.
    EXPECT_EQ(state("Lab"), "Stopped");
}

// The guest of a killed instance whose QEMU is then stopped (SIGSTOP) answers
// nothing. Whatever takes it over (a command that becomes the instance, a new
// window, a foreground run) leaves it as it is, stopped, with its record, and
// a command sent to it says so within its bound; a force stop ends it at once.
TEST_F(KestrelVMTest, AStoppedGuestOfAKilledInstanceIsNeverHeldForNorKilledUnasked) {
    const QEMUTools tools;
    for (const auto& program : {tools.armBinary, tools.intelBinary, tools.swtpm})
        if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    // Who takes the orphaned guest over. For command no process is started beforehand: the pause
    // command further down finds no instance and becomes one itself.
    enum class Road { command, window, foreground };
    struct Guest {
        QString name;
        QStringList create;
        QStringList run;
    };
    const Guest guests[] = {
        {"Tux",
         {"create", "--os", "linux", "--name", "Tux", "--cpus", "2", "--memory", "2", "--disk", "8"},
         {"run", "Tux"}},
        {"Lab",
         {"create", "--os", "windows", "--name", "Lab", "--arch", "x86_64", "--cpus", "2", "--memory", "4"},
         {"run", "Lab", "--headless"}},
    };
    const std::pair<Road, const char*> roads[] = {
        {Road::command, "a command"}, {Road::window, "a new window"}, {Road::foreground, "a foreground run"}};
    // Reads the one-letter process state from /proc, where the line has the form "812 (name) T 1
    // ...". The name may itself contain a closing parenthesis, so the last one is sought, and the
    // letter stands two characters after it. A process that is gone gives '?', which matches no
    // state.
    const auto stateOf = [](pid_t process) {
        const std::string text = procFile("/proc/" + std::to_string(process) + "/stat").value_or("");
        const auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    };
    // Whether a runtime folder still holds the guest's record.
    const auto recorded = [](const std::string& id) {
        // Searches the runtime folders of all instances of this user, not just this test's, and
        // recognises the record by the machine's id. Without the record a later instance could not
        // find the guest again.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(runtimeParent(), error))
            if (entry.path().filename().string().starts_with(runtimePrefix))
                if (procFile(entry.path() / RuntimeFiles::guestRecord).value_or("").find(id) != std::string::npos)
                    return true;
        return false;
    };
    const auto since = [](std::chrono::steady_clock::time_point asked) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    };
    for (const Guest& guest : guests) {
        const std::string name = guest.name.toStdString();
        const Outcome created = kestrel(guest.create);
        ASSERT_EQ(created.status, 0) << created.err;
        const std::string id = created.out.substr(0, 36);
        ASSERT_EQ(kestrel({"set", guest.name, "network=offline"}).status, 0);
        // Each turn starts the machine afresh, kills its instance and stops its QEMU. The forced
        // stop at the end of a turn leaves the machine stopped, which the next turn needs for its
        // start.
        for (const auto& [road, roadName] : roads) {
            SCOPED_TRACE(name + " taken over by " + roadName);
            Foreground first = start(guest.run);
            ASSERT_TRUE(first.prints("\t" + name + "\tRunning\n")) << first.err();
            // SIGKILL leaves the instance no chance to save or end its guest, so QEMU runs on as
            // an orphan.
            first.signal(SIGKILL);
            ASSERT_TRUE(first.ends());
            const pid_t qemu = processMentioning("guest=" + name, "/usr/bin/qemu-system");
            ASSERT_GT(qemu, 0);
            // A stopped process keeps its sockets open, so connecting to it still works while no
            // answer ever comes. Only a time limit can tell this from a guest that is merely slow.
            ASSERT_EQ(::kill(qemu, SIGSTOP), 0);

            // Stays empty when a command does the takeover; otherwise it holds the window or
            // foreground process until the end of the turn.
            std::optional<Foreground> serving;
            if (road == Road::window) {
                adjustEnvironment = [](QProcessEnvironment& environment) {
                    environment.insert("QT_QPA_PLATFORM", "offscreen");
                };
                // Without a command the program opens its window. The offscreen platform of Qt
                // lets it do so without a display, and is set for this one process only.
                serving.emplace(start({}));
                adjustEnvironment = nullptr;
            } else if (road == Road::foreground) {
                // The same command that first started the guest. The machine is already running,
                // so it has to take over what is there and not start a second QEMU.
                serving.emplace(start(guest.run));
            }
            if (serving) {
                // Served once its takeover has settled; the guest shows as it was.
                ASSERT_TRUE(QTest::qWaitFor([&] { return !socket().empty(); }, 60000)) << serving->err();
                ASSERT_TRUE(QTest::qWaitFor([&] { return state(guest.name) == "Running"; }, 30000))
                    << state(guest.name);
            }

            auto asked = std::chrono::steady_clock::now();
            const Outcome paused = kestrel({"pause", guest.name});
            const auto pauseTook = since(asked);
            // Bounds the wait for an answer that never comes. Reaching the sentence below within
            // it shows that the command gave up by itself.
            EXPECT_LT(pauseTook, std::chrono::seconds(30));
            EXPECT_EQ(paused.status, 1);
            EXPECT_EQ(paused.err, name + " is not answering. Force stop ends it; its memory is lost.\n");
            // T stands for a stopped process. A guest that had been continued would show another
            // letter, and one that had been killed would give '?' or Z.
            EXPECT_EQ(stateOf(qemu), 'T') << "the guest was signalled";
            EXPECT_TRUE(recorded(id)) << "its record went";
            EXPECT_EQ(state(guest.name), "Running");

            asked = std::chrono::steady_clock::now();
            const Outcome stopped = kestrel({"stop", guest.name, "--force"});
            const auto stopTook = since(asked);
            EXPECT_EQ(stopped.status, 0) << stopped.err;
            EXPECT_TRUE(QTest::qWaitFor([&] { return processMentioning("guest=" + name, "") == 0; }, 10000));
            // Measured from the request until the process is gone, so the time that the polling
            // above took is included. The printed figure covers the command alone.
            EXPECT_LT(since(asked), std::chrono::seconds(5)) << "ended " << stopTook.count() << " ms after the ask";
            std::cout << name << " taken over by " << roadName << ": pause answered in " << pauseTook.count()
                      << " ms, stop --force in " << stopTook.count() << " ms\n";
            EXPECT_EQ(state(guest.name), "Stopped");
            // A window stays open when its machines rest, so it needs a signal to end. The
            // foreground run ends by itself.
            if (road == Road::window) serving->signal(SIGTERM);
            if (serving) {
                // Nothing of its own runs: it ends once its only guest rests.
                ASSERT_TRUE(serving->ends());
                EXPECT_EQ(serving->status(), 0) << serving->err();
            }
        }
    }
}

// An instance that is stopped (SIGSTOP) still accepts connections but answers
// nothing: a client says so within its deadline and names the process; one
// that works hears from it all along.
TEST_F(KestrelVMTest, AClientOfAStoppedInstanceSaysItIsNotAnsweringAndWhichProcessItIs) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    createLinux("Alpha");
    Foreground instance = start({"run", "Alpha"});
    ASSERT_TRUE(instance.prints("\tAlpha\tRunning\n")) << instance.err();
    const pid_t serving = instance.processID();
    // The kernel goes on accepting connections for a stopped process up to the length of its
    // queue, so a client connects and sends as usual and then hears nothing.
    instance.signal(SIGSTOP);
    const auto asked = std::chrono::steady_clock::now();
    const Outcome listed = kestrel({"list"});
    const auto took = std::chrono::steady_clock::now() - asked;
    // Continued before the checks, as the forced stop below needs an instance that answers.
    instance.signal(SIGCONT);
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "The Kestrel VM instance that serves this library (process " + std::to_string(serving) +
                              ", kestrel-vm) is not answering. Wait a moment and try again, or end that process; its "
                              "machines keep running.\n");
    EXPECT_LT(took, std::chrono::seconds(40));
    EXPECT_EQ(kestrel({"stop", "Alpha", "--force"}).status, 0);
    ASSERT_TRUE(instance.ends());
}

// What a machine was given from outside the library may have been replaced
// by a named pipe since: a start refuses it at once with a sentence that
// names it, and nothing waits on it.
TEST_F(KestrelVMTest, ANamedPipeInPlaceOfWhatAMachineUsesIsRefusedAtOnce) {
    const QEMUTools defaults;
    for (const auto& program : {defaults.armBinary, defaults.intelBinary, defaults.swtpm})
        if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    const std::string tux = createLinux("Tux");
    ASSERT_EQ(
        kestrel({"create", "--os", "windows", "--name", "Lab", "--arch", "x86_64", "--cpus", "2", "--memory", "4"})
            .status,
        0);
    const fs::path chosen = directory.path() / "chosen";
    fs::create_directories(chosen);
    // remove_all clears the path whatever lies there, a file or a whole folder, which lets the
    // shared folder be replaced the same way as an image.
    const auto pipe = [](const fs::path& path) {
        fs::remove_all(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    const auto file = [](const fs::path& path) {
        fs::remove_all(path);
        std::ofstream(path) << "medium";
    };
    // One thing a machine uses, replaced by a pipe: arrange sets it up, run is the start that must
    // be refused, sentence is the complete error text, and undo puts the machine or the settings
    // right for the next case.
    struct Case {
        const char* name;
        QStringList run;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string sentence;
    };
    const fs::path firmware = directory.path() / "firmware";
    const Case cases[] = {
        {"installer",
         {"run", "Tux"},
         [&] {
             // The setting is made while the path is still a plain file, and the pipe takes its
             // place afterwards. That way it is the start that meets the pipe, not the set
             // command.
             file(chosen / "debian.iso");
             ASSERT_EQ(kestrel({"set", "Tux", QString::fromStdString("installer=" + (chosen / "debian.iso").string())})
                           .status,
                       0);
             pipe(chosen / "debian.iso");
         },
         [&] {
             ASSERT_EQ(kestrel({"set", "Tux", "installer="}).status, 0);
         },
         "The installation image " + (chosen / "debian.iso").string() +
             " is a named pipe, not a file, so Kestrel VM does not use it. Choose the file itself in machine "
             "settings.\n"},
        {"shared folder",
         {"run", "Tux"},
         [&] {
             fs::create_directories(chosen / "share");
             ASSERT_EQ(kestrel({"set", "Tux", QString::fromStdString("share=" + (chosen / "share").string())}).status,
                       0);
             pipe(chosen / "share");
         },
         [&] {
             ASSERT_EQ(kestrel({"set", "Tux", "share="}).status, 0);
         },
         "The shared folder " + (chosen / "share").string() +
             " is a named pipe, not a folder, so Kestrel VM does not use it. Choose the folder itself in machine "
             "settings.\n"},
        {"saved memory",
         {"run", "Tux"},
         [&] { pipe(root / (tux + ".kestrelvm") / "Session.state"); },
         [&] { fs::remove(root / (tux + ".kestrelvm") / "Session.state"); },
         "The file Session.state in " + (root / (tux + ".kestrelvm")).string() +
             " is a named pipe, not a file of the bundle's own, so Kestrel VM does not use it. Put the file itself in "
             "its place, or move the bundle out of the library.\n"},
        {"driver CD",
         {"run", "Lab", "--headless"},
         [&] {
             file(chosen / "virtio-win.iso");
             ASSERT_EQ(
                 kestrel({"set", "Lab", QString::fromStdString("drivers=" + (chosen / "virtio-win.iso").string())})
                     .status,
                 0);
             pipe(chosen / "virtio-win.iso");
         },
         [&] {
             ASSERT_EQ(kestrel({"set", "Lab", "drivers="}).status, 0);
         },
         "The driver ISO " + (chosen / "virtio-win.iso").string() +
             " is a named pipe, not a file, so Kestrel VM does not use it. Choose the file itself in machine "
             "settings.\n"},
        {"firmware",
         {"run", "Lab", "--headless"},
         [&] {
             fs::create_directories(firmware);
             // Both firmware files are copied from the real folder and just the code image is then
             // replaced, so the pipe is the one thing wrong with the folder.
             for (const char* name : {"edk2-x86_64-code.fd", "edk2-i386-vars.fd"})
                 fs::copy_file(fs::path(defaults.firmwareDirectory) / name, firmware / name,
                               fs::copy_options::overwrite_existing);
             pipe(firmware / "edk2-x86_64-code.fd");
             // Saved in the settings that SetUp writes as well. A fresh QEMUTools is saved whole,
             // so the acceleration has to be turned off again along with the new folder.
             QtSettingsStore settings;
             QEMUTools tools;
             tools.hardwareAcceleration = false;
             tools.firmwareDirectory = firmware.string();
             tools.save(settings);
         },
         [&] {
             // Saving defaults with acceleration off restores exactly what SetUp had written.
             QtSettingsStore settings;
             QEMUTools tools;
             tools.hardwareAcceleration = false;
             tools.save(settings);
         },
         "The firmware " + (firmware / "edk2-x86_64-code.fd").string() +
             " is a named pipe, not a file, so Kestrel VM does not use it. Choose QEMU's firmware folder in "
             "Settings.\n"},
    };
    for (const Case& example : cases) {
        SCOPED_TRACE(example.name);
        example.arrange();
        const auto asked = std::chrono::steady_clock::now();
        const Outcome refused = kestrel(example.run);
        // The clock starts after arrange(), whose own commands take time. A start that tried to
        // read the pipe would wait far beyond ten seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, example.sentence);
        // The refusal comes before anything is left running: neither QEMU nor swtpm may remain
        // from the attempt.
        EXPECT_EQ(processesMentioning(root), 0);
        example.undo();
    }
    EXPECT_EQ(state("Tux"), "Stopped");
    EXPECT_EQ(state("Lab"), "Stopped");
}

// A file given as the library gets a sentence of its own.
TEST_F(KestrelVMTest, ALibraryThatIsAFileIsNamedAsSuch) {
    const fs::path file = directory.path() / "passwd";
    std::ofstream(file) << "root:x:0:0";
    auto child = process({"list"});
    // process() puts the library of the fixture first, so its arguments are replaced as a whole
    // while the prepared environment is kept.
    child->setArguments({"--data-root", QString::fromStdString(file.string()), "list"});
    child->start();
    ASSERT_TRUE(child->waitForFinished(60000));
    EXPECT_EQ(child->exitCode(), 1);
    EXPECT_EQ(child->readAllStandardError().toStdString(),
              "The machine library " + file.string() + " is not a folder. Choose a folder with --data-root.\n");
}

// A desktop session and an SSH or su session of the same user have different
// runtime folders; they still share one instance per library.
TEST_F(KestrelVMTest, TwoRuntimeFoldersShareTheOneInstanceOfALibrary) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    createLinux("Alpha");
    Foreground instance = start({"run", "Alpha"});
    ASSERT_TRUE(instance.prints("\tAlpha\tRunning\n")) << instance.err();
    const fs::path other = directory.path() / "other-session";
    fs::create_directories(other);
    fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
    // From here on each command runs as if from the other session, with the same library but
    // another runtime folder. The instance started above keeps the first one.
    adjustEnvironment = [&](QProcessEnvironment& environment) {
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(other.string()));
    };
    const Outcome paused = kestrel({"pause", "Alpha"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    // The line comes from the first process, which shows that the command from the other session
    // reached it and did not drive the guest by itself.
    EXPECT_TRUE(instance.prints("\tAlpha\tPaused\n"));
    // Had it become an instance of its own, it would have taken the lock of
    // its session's folder.
    std::error_code none;
    // The other session may never have made this folder. With the error code the loop then has
    // nothing to visit, which is a pass.
    for (const auto& entry : fs::directory_iterator(other / "kestrel-vm", none))
        EXPECT_NE(entry.path().extension(), ".lock") << "the other session served the library itself";
    // Its socket out of reach (moved away, as a cleaner of old files might):
    // the other session says which process serves the library, and from where.
    const fs::path serving = socket();
    const fs::path away = serving.string() + ".away";
    fs::rename(serving, away);
    const Outcome refused = kestrel({"resume", "Alpha"});
    // Moved back before the checks, because the state and stop commands below need the instance
    // within reach.
    fs::rename(away, serving);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Kestrel VM process " + std::to_string(instance.processID()) +
                               " serves this machine library from another session (its runtime folder is " +
                               (runtime / "kestrel-vm").string() +
                               ") and cannot be reached from here. Use that session, or end that process, then try "
                               "again.\n");
    // The refused resume changed nothing, and with the socket back in place the other session is
    // answered again.
    EXPECT_EQ(state("Alpha"), "Paused");
    EXPECT_EQ(kestrel({"stop", "Alpha", "--force"}).status, 0);
    ASSERT_TRUE(instance.ends());
    EXPECT_EQ(instance.status(), 0) << instance.err();
    adjustEnvironment = nullptr;
}

TEST_F(KestrelVMTest, CheckLibraryListsLeftoversAndCleansThemIntoTheTrash) {
    createLinux("Alpha");
    // A folder with the name that an interrupted creation leaves behind, made by hand.
    const fs::path staged = root / ".create-interrupted";
    fs::create_directories(staged);
    // One mebibyte of real bytes rather than a hole, so the file takes up space and the reported
    // size has something to count.
    std::ofstream(staged / "Disk.img") << std::string(1 << 20, 'k');

    const Outcome listed = kestrel({"check-library"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("creation"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(staged.string()), std::string::npos) << listed.out;
    // The expected size is worked out with the program's own functions, since the space a file
    // occupies depends on the file system. The JSON check below accepts anything from 1048576
    // bytes up for the same reason.
    EXPECT_NE(listed.out.find("\n1 leftover takes " + cli::sizeText(allocatedBytes(staged)) + ".\n"), std::string::npos)
        << listed.out;
    const json document = json::parse(kestrel({"check-library", "--json"}).out);
    ASSERT_EQ(document["leftovers"].size(), 1u);
    EXPECT_EQ(document["leftovers"][0]["kind"], "creation");
    EXPECT_EQ(document["leftovers"][0]["path"], staged.string());
    EXPECT_GE(document["leftovers"][0]["bytes"].get<std::uintmax_t>(), 1u << 20);
    EXPECT_TRUE(document["leftovers"][0]["machine"].is_null());

    // The folder was made a moment ago, so it might belong to a creation under way in another
    // process. It is kept, and the status of 1 tells a script that the clean was not complete.
    const Outcome recent = kestrel({"check-library", "--clean"});
    EXPECT_EQ(recent.status, 1);
    EXPECT_EQ(recent.err, "Kept " + staged.string() +
                              ": It may be a machine being created right now. Try again in a few minutes.\n");
    EXPECT_TRUE(fs::exists(staged));
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Both the folder and the file in it are made an hour old, so that neither counts as recent
    // work.
    for (const fs::path& path : {staged / "Disk.img", staged}) fs::last_write_time(path, old);
    const Outcome cleaned = kestrel({"check-library", "--clean"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out.find("Moved to the Trash: " + staged.string()), 0u) << cleaned.out;
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(data / "Trash" / "files" / staged.filename()));
    EXPECT_EQ(kestrel({"check-library"}).out, "No leftovers of interrupted work.\n");
    EXPECT_EQ(state("Alpha"), "Stopped");
}

// check-library --clean while a snapshot, a restore and a memory save are at
// work on a machine with a large disk: each is caught with its work in place
// (the process that does it stopped there for the while), and the clean keeps
// it, since that machine's lease is held. A Snapshots folder that is a link
// is reported and never walked.
TEST_F(KestrelVMTest, CheckLibraryCleanLeavesWorkInProgressAndLinkedSnapshotsAlone) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    const std::string id = createLinux("Alpha");
    const fs::path bundle = root / (id + ".kestrelvm");
    {
        // Data, not holes: the copies take a while.
        std::ofstream disk(bundle / "Disk.img", std::ios::in | std::ios::out | std::ios::binary);
        const std::string chunk(1 << 20, 'k');
        // Writes 512 times one mebibyte, thus 512 MiB, over the start of the disk. The file is
        // opened for reading as well as writing, because an output stream opened for writing alone
        // would cut it to nothing first.
        for (int mebibyte = 0; mebibyte < 512; ++mebibyte) disk.write(chunk.data(), chunk.size());
    }
    const fs::path trash = data / "Trash" / "files";
    // The first path under folder whose name starts with prefix; empty when none.
    const auto findUnder = [](const fs::path& folder, const std::string& prefix) {
        std::error_code none;
        for (const auto& entry : fs::directory_iterator(folder, none))
            if (entry.path().filename().string().starts_with(prefix)) return entry.path();
        return fs::path();
    };
    // Stops process as soon as its work shows, cleans, and lets it go on.
    const auto cleanWhileAtWork = [&](pid_t process, const std::function<fs::path()>& work) {
        // Keeps the path that work() found, so that the sentence expected from the clean can name
        // that very folder or file.
        fs::path found;
        const bool caught = QTest::qWaitFor(
            [&] {
                found = work();
                return !found.empty();
            },
            60000);
        ::kill(process, SIGSTOP);
        // Only an EXPECT, so that the process is continued below even when the work was never
        // seen. Leaving early would strand it in its stopped state.
        EXPECT_TRUE(caught) << "the work never showed";
        const Outcome cleaned = kestrel({"check-library", "--clean"});
        ::kill(process, SIGCONT);
        EXPECT_EQ(cleaned.status, 1) << cleaned.out;
        EXPECT_NE(cleaned.err.find("Kept " + found.string() +
                                   ": This machine is busy. Stop it before changing its disk or snapshots.\n"),
                  std::string::npos)
            << cleaned.err;
        EXPECT_EQ(cleaned.out, "") << "nothing was moved";
        // Nothing has been deleted in this test so far, so the Trash folder must not exist at all.
        EXPECT_FALSE(fs::exists(trash)) << "something went to the Trash";
    };

    Foreground snapshot = start({"snapshot", "Alpha"});
    // The snapshot command copies the disk in its own process, so that is the one to stop. Its
    // unfinished work lies under Snapshots, in the folder of the machine.
    cleanWhileAtWork(snapshot.processID(), [&] { return findUnder(root / "Snapshots" / id, ".pending-"); });
    ASSERT_TRUE(snapshot.ends(120000));
    ASSERT_EQ(snapshot.status(), 0) << snapshot.err();
    // Complete because ends() has collected the rest of the output.
    const std::string snapshotID = snapshot.out().substr(0, 36);

    Foreground restore = start({"restore", "Alpha", QString::fromStdString(snapshotID)});
    // A restore prepares its copy beside the bundles in the library, under a name that holds the
    // machine's id.
    cleanWhileAtWork(restore.processID(), [&] { return findUnder(root, ".restore-" + id + "-"); });
    ASSERT_TRUE(restore.ends(120000));
    EXPECT_EQ(restore.status(), 0) << restore.err();

    Foreground instance = start({"run", "Alpha"});
    ASSERT_TRUE(instance.prints("\tAlpha\tRunning\n")) << instance.err();
    // The save command merely asks; the instance does the work, so the instance is stopped below
    // and not this process. The clean gets its result all the same, which shows that it does not
    // need an answer from the instance.
    Foreground save = start({"save", "Alpha"});
    // The instance publishes the memory its QEMU writes.
    cleanWhileAtWork(instance.processID(), [&] {
        std::error_code none;
        return fs::exists(bundle / "Session.pending", none) ? bundle / "Session.pending" : fs::path();
    });
    ASSERT_TRUE(save.ends(120000));
    EXPECT_EQ(save.status(), 0) << save.err();
    // Alpha was the only running machine, so saving it ends the run.
    ASSERT_TRUE(instance.ends());
    EXPECT_EQ(state("Alpha"), "Saved session");
    EXPECT_EQ(json::parse(kestrel({"snapshots", "Alpha", "--json"}).out).size(), 2u) << "with the safety snapshot";

    // Snapshots moved elsewhere and linked: what lies there is not the
    // library's, however much it looks like a leftover.
    const fs::path elsewhere = directory.path() / "elsewhere";
    fs::rename(root / "Snapshots", elsewhere);
    fs::create_directory_symlink(elsewhere, root / "Snapshots");
    // Placed where a real leftover of a snapshot would be if the link were followed, and made an
    // hour old below. Its age would let it be moved, so only the link stands between it and the
    // Trash.
    const fs::path lookalike = elsewhere / id / ".pending-0A1B2C3D";
    fs::create_directories(lookalike);
    std::ofstream(lookalike / "Disk.img") << "not the library's";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::path& path : {lookalike / "Disk.img", lookalike}) fs::last_write_time(path, old);
    const Outcome linked = kestrel({"check-library", "--clean"});
    // A link is worth a note on standard error but is no failure, so the status stays 0.
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(linked.out, "No leftovers of interrupted work.\n");
    EXPECT_EQ(linked.err, (root / "Snapshots").string() +
                              " is a symbolic link, so check-library does not look inside it. Put the folder itself "
                              "in its place.\n");
    EXPECT_TRUE(fs::exists(lookalike / "Disk.img"));
    EXPECT_FALSE(fs::exists(trash));
    // Removes the link and not what it points to; the real folder then takes its place again.
    fs::remove(root / "Snapshots");
    fs::rename(elsewhere, root / "Snapshots");
}

TEST_F(KestrelVMTest, AGuestThatEndsWithAnErrorEndsTheRunWithStatusOne) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    createLinux("Alpha");
    Foreground instance = start({"run", "Alpha"});
    ASSERT_TRUE(instance.prints("\tAlpha\tRunning\n")) << instance.err();
    // Killed from outside while the instance serves it, as a crash of QEMU would look. The
    // instance has to report the end, print Stopped and pass the failure on in its status.
    const pid_t qemu = processMentioning(root, "/usr/bin/qemu-system");
    ASSERT_GT(qemu, 0);
    ::kill(qemu, SIGKILL);
    ASSERT_TRUE(instance.ends());
    EXPECT_EQ(instance.status(), 1);
    EXPECT_NE(instance.out().find("\tAlpha\tStopped\n"), std::string::npos) << instance.out();
    EXPECT_FALSE(instance.err().empty()) << "the error the window would show";
}

TEST_F(KestrelVMTest, TwoRunsShareOneInstanceWhoseGuestsOutliveItAndComeBackUnderTheNext) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    createLinux("Alpha");
    createLinux("Beta");
    // Both processes start at nearly the same time on a library that nobody serves yet, so either
    // may win. The test must not assume which one does.
    Foreground first = start({"run", "Alpha"});
    Foreground second = start({"run", "Beta"});
    // One of them serves both machines; the other returns once its machine runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.ends(0) || second.ends(0); }, 120000));
    Foreground& serving = first.ends(0) ? second : first;
    Foreground& handed = first.ends(0) ? first : second;
    EXPECT_EQ(handed.status(), 0) << handed.err();
    EXPECT_TRUE(serving.prints("\tAlpha\tRunning\n"));
    EXPECT_TRUE(serving.prints("\tBeta\tRunning\n"));
    for (const auto& machine : list()) EXPECT_EQ(machine["state"], "Running");

    // Killed: its guests outlive it, each holding its machine's lease, and
    // the socket file stays behind.
    const json beta = json::parse(kestrel({"show", "Beta", "--json"}).out);
    // The folder of Beta's display socket is the runtime folder of that guest. It is noted while
    // Beta runs, because a machine at rest has no socket to ask for.
    const fs::path betaRuntime = fs::path(beta["displaySocket"].get<std::string>()).parent_path();
    const fs::path stale = socket();
    serving.signal(SIGKILL);
    ASSERT_TRUE(serving.ends());
    EXPECT_TRUE(fs::exists(stale));
    // Two QEMU processes, one for each machine, and no instance.
    EXPECT_EQ(processesMentioning(root), 2) << "a guest ended with the instance";
    // A snapshot of a disk in use would catch it half written. The refusal works without any
    // instance because the lease lies with the guest.
    const auto refused = kestrel({"snapshot", "Alpha"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("This machine is busy. Stop it before changing its disk or snapshots."),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(state("Alpha"), "Running");

    // Beta's QEMU dies while no instance runs: its record goes with its
    // runtime folder at the next start, and the machine rests.
    const pid_t betaQEMU = processMentioning("guest=Beta", "/usr/bin/qemu");
    ASSERT_GT(betaQEMU, 0);
    ::kill(betaQEMU, SIGKILL);
    // Waits until the killed process has gone from the list, so that the count of 1 after the
    // commands below stands for Alpha alone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return processesMentioning(root) == 1; }, 10000));

    // With no instance, a command that drives the guest becomes one while it
    // works, and leaves the guest running when it ends.
    const auto paused = kestrel({"pause", "Alpha"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(state("Alpha"), "Paused");
    EXPECT_EQ(kestrel({"resume", "Alpha"}).status, 0);
    EXPECT_EQ(state("Alpha"), "Running");
    EXPECT_EQ(processesMentioning(root), 1) << "the command ended the guest with itself";

    // The next instance takes Alpha over and drives it like its own.
    Foreground again = start({"run", "Alpha"});
    ASSERT_TRUE(again.prints("\tAlpha\tRunning\n")) << again.err();
    // The takeover also clears away what Beta's dead QEMU left behind, and Beta is then shown as
    // stopped.
    EXPECT_FALSE(fs::exists(betaRuntime));
    EXPECT_EQ(state("Beta"), "Stopped");
    // A pause made in QEMU's own monitor shows as it is.
    const json alpha = json::parse(kestrel({"show", "Alpha", "--json"}).out);
    const fs::path alphaRuntime = fs::path(alpha["displaySocket"].get<std::string>()).parent_path();
    // Speaks to QEMU directly over its control socket, past the instance. The instance did not ask
    // for this pause, so it has to notice it, which is why the state is polled afterwards.
    QMP::exchange((alphaRuntime / "qmp.sock").string(), "human-monitor-command", {{"command-line", "stop"}});
    EXPECT_TRUE(QTest::qWaitFor([&] { return state("Alpha") == "Paused"; }, 10000)) << state("Alpha");
    EXPECT_EQ(kestrel({"resume", "Alpha"}).status, 0);
    EXPECT_EQ(state("Alpha"), "Running");
    EXPECT_EQ(kestrel({"pause", "Alpha"}).status, 0);
    EXPECT_EQ(state("Alpha"), "Paused");
    EXPECT_EQ(kestrel({"resume", "Alpha"}).status, 0);
    EXPECT_EQ(state("Alpha"), "Running");
    const auto saved = kestrel({"save", "Alpha"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    // Beta is at rest already, so saving Alpha leaves nothing to serve.
    ASSERT_TRUE(again.ends());
    EXPECT_EQ(again.status(), 0) << again.err();
    EXPECT_EQ(state("Alpha"), "Saved session");
}

// The Windows engine's guest outlives a killed instance too, swtpm with it,
// and comes back under the next.
TEST_F(KestrelVMTest, AWindowsGuestOutlivesAKilledInstanceAndComesBack) {
    const QEMUTools tools;
    for (const auto& program : {tools.intelBinary, tools.swtpm})
        if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    ASSERT_EQ(
        kestrel({"create", "--os", "windows", "--name", "Lab", "--arch", "x86_64", "--cpus", "2", "--memory", "4"})
            .status,
        0);
    ASSERT_EQ(kestrel({"set", "Lab", "network=offline"}).status, 0);
    Foreground first = start({"run", "Lab", "--headless"});
    ASSERT_TRUE(first.prints("\tLab\tRunning\n")) << first.err();
    first.signal(SIGKILL);
    ASSERT_TRUE(first.ends());
    ASSERT_GT(processMentioning(root, "/usr/bin/qemu-system"), 0) << "QEMU ended with the instance";
    const auto refused = kestrel({"snapshot", "Lab"});
    EXPECT_NE(refused.err.find("This machine is busy. Stop it before changing its disk or snapshots."),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(state("Lab"), "Running");

    // The guest left by the first process is running, so this run takes it over. That it pauses,
    // resumes and stops on command shows that the control connection is whole again.
    Foreground again = start({"run", "Lab", "--headless"});
    ASSERT_TRUE(again.prints("\tLab\tRunning\n")) << again.err();
    EXPECT_EQ(kestrel({"pause", "Lab"}).status, 0);
    EXPECT_EQ(state("Lab"), "Paused");
    EXPECT_EQ(kestrel({"resume", "Lab"}).status, 0);
    EXPECT_EQ(kestrel({"stop", "Lab", "--force"}).status, 0);
    ASSERT_TRUE(again.ends());
    EXPECT_EQ(again.status(), 0) << again.err();
    // Polled for a short while, so that QEMU and swtpm have time to leave the process list.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesMentioning(root) == 0; }, 10000));
}

// A guest that runs is taken over whatever changed since it started: here its
// manifest asks for more processors than this host has, which would refuse a
// start but must not leave the guest running unseen.
TEST_F(KestrelVMTest, ARunningGuestIsTakenOverEvenWhenItsMachineCouldNoLongerStartHere) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    const std::string id = createLinux("Alpha");
    Foreground first = start({"run", "Alpha"});
    ASSERT_TRUE(first.prints("\tAlpha\tRunning\n")) << first.err();
    first.signal(SIGKILL);
    ASSERT_TRUE(first.ends());
    const fs::path manifest = root / (id + ".kestrelvm") / "machine.json";
    json edited = json::parse(std::ifstream(manifest));
    // Two more than the processors in use here, so the value is out of range on whatever host runs
    // the test. It is written to the manifest directly, as the set command would refuse it.
    edited["cpuCount"] = HostFacts::current().activeCPUs + 2;
    std::ofstream(manifest) << edited.dump();

    // No instance is running, so this command takes the guest over itself. It must judge the guest
    // by what runs and not by whether the edited manifest could be started.
    const auto paused = kestrel({"pause", "Alpha"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(state("Alpha"), "Paused");
    const auto stopped = kestrel({"stop", "Alpha", "--force"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(state("Alpha"), "Stopped");
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesMentioning(root) == 0; }, 10000));
    // The same manifest does stop a fresh start, which shows that the edit was effective and that
    // the takeover passed in spite of it.
    const auto refused = kestrel({"run", "Alpha"});
    EXPECT_NE(refused.err.find("CPU cores."), std::string::npos) << refused.err;
}

// A Linux guest takes the port forwards and USB devices of a Windows guest:
// set accepts them, QEMU is given them, and the forward listens on the host's
// loopback address once the guest runs.
TEST_F(KestrelVMTest, ALinuxMachineTakesForwardsAndUSBDevicesAndItsForwardListens) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    createLinux("Lab");
    // Finds a free port by binding to port 0 on the loopback address: the kernel picks a number,
    // and getsockname() tells which. ntohs() turns it from network byte order into the number to
    // print.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof any;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length), 0);
    const std::string port = std::to_string(ntohs(any.sin_port));
    ::close(probe);  // free again for QEMU

    const Outcome set = kestrel({"set", "Lab", QString::fromStdString("forward+=" + port + ":22"), "usb+=1a86:7523"});
    ASSERT_EQ(set.status, 0) << set.err;
    Foreground instance = start({"run", "Lab"});
    ASSERT_TRUE(instance.prints("\tLab\tRunning\n")) << instance.err();
    const std::string qemu = qemuCommandLine(root);
    EXPECT_NE(qemu.find("hostfwd=tcp:127.0.0.1:" + port + "-:22"), std::string::npos) << qemu;
    EXPECT_NE(qemu.find("usb-host,vendorid=0x1a86,productid=0x7523"), std::string::npos) << qemu;

    // Asks the system rather than QEMU whether the port is open: listening TCP sockets with this
    // source port, as numbers and without a header line.
    QProcess ss;
    ss.start("ss", {"-Hltn", QString::fromStdString("sport = :" + port)});
    ASSERT_TRUE(ss.waitForFinished(10000));
    EXPECT_NE(ss.readAllStandardOutput().toStdString().find("127.0.0.1:" + port), std::string::npos)
        << "the forward listens on the loopback address";

    EXPECT_EQ(kestrel({"stop", "Lab", "--force"}).status, 0);
    ASSERT_TRUE(instance.ends());
    EXPECT_EQ(instance.status(), 0) << instance.err();
}

TEST_F(KestrelVMTest, AHeadlessWindowsMachineRunsWithoutQEMUsWindow) {
    const QEMUTools tools;
    for (const auto& program : {tools.intelBinary, tools.swtpm})
        if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    ASSERT_EQ(
        kestrel({"create", "--os", "windows", "--name", "Lab", "--arch", "x86_64", "--cpus", "2", "--memory", "4"})
            .status,
        0);
    ASSERT_EQ(kestrel({"set", "Lab", "network=offline"}).status, 0);
    Foreground instance = start({"run", "Lab", "--headless"});
    ASSERT_TRUE(instance.prints("\tLab\tRunning\n")) << instance.err();
    const std::string qemu = qemuCommandLine(root);
    // The arguments are separated by zero bytes, so this finds -display directly followed by none.
    // The length of 15 is needed: the literal begins with a zero byte, and without a length the
    // string would be empty and be found in any text. It counts three zero bytes, eight characters
    // and four.
    EXPECT_NE(qemu.find(std::string("\0-display\0none\0", 15)), std::string::npos) << "no display in QEMU's arguments";
    EXPECT_EQ(kestrel({"stop", "Lab", "--force"}).status, 0);
    ASSERT_TRUE(instance.ends());
    EXPECT_EQ(instance.status(), 0) << instance.err();
}

// An express installation whose QEMU refuses the installer's kernel (the test
// medium holds a few bytes in its place): the run fails in the phase's words,
// no file under the library holds the script or the password, and the machine
// is left with its installer for a start by hand.
TEST_F(KestrelVMTest, AnExpressInstallationThatCannotStartSaysSoAndKeepsItsInstaller) {
    if (::access(QEMUTools().intelBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "QEMU for x86_64 is not installed";
    adjustEnvironment = [](QProcessEnvironment& environment) {
        // The system's database only, as every host has it.
        environment.insert("OSINFO_USER_DIR", "/nonexistent/kestrel-test");
        environment.insert("OSINFO_LOCAL_DIR", "/nonexistent/kestrel-test");
    };
    const std::string password = "Horse battery 42";
    const fs::path medium = directory.path() / "debian.iso";
    // Writes an image with just the two installer paths and a volume label. That is enough for
    // create to accept an express installation, while the kernel in it is nothing that could be
    // booted.
    writeISO(medium, {"install.amd/vmlinuz", "install.amd/initrd.gz"}, "Debian 11.5.0 amd64 n");
    auto create = process({"create", "--installer", QString::fromStdString(medium.string()), "--name", "Deb",
                           "--express", "--user", "ada", "--password-file", "-"});
    create->start();
    // The dash after --password-file means standard input, so the password does not appear among
    // the arguments. Closing the channel afterwards marks the end of the input.
    create->write(QByteArray::fromStdString(password + "\n"));
    create->closeWriteChannel();
    ASSERT_TRUE(create->waitForFinished(180000));
    ASSERT_EQ(create->exitCode(), 0) << create->readAllStandardError().toStdString();

    const Outcome ran = kestrel({"run", "Deb"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err.rfind("The express installation did not finish: ", 0), 0u) << ran.err;
    // The beginning and the end of the message are checked separately, since the reason in between
    // comes from the failed start and may differ.
    EXPECT_NE(ran.err.find(" The machine keeps its installation medium: start it to install the system yourself, or "
                           "delete it.\n"),
              std::string::npos)
        << ran.err;
    EXPECT_EQ(state("Deb"), "Stopped");
    const json shown = json::parse(kestrel({"show", "Deb", "--json"}).out);
    EXPECT_NE(shown.dump().find("debian.iso"), std::string::npos) << "the installer stays: " << shown.dump();
    // Walks the whole library, not just the bundle, so a copy of the script left in some other
    // folder would be found too. The medium itself lies outside the library.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        EXPECT_NE(entry.path().filename(), BundleFiles::expressFolder) << entry.path();
        // A machine's sparse disk is zeros here; reading it would take long.
        if (!entry.is_regular_file() || entry.file_size() > (64u << 20)) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
        // The user name stands for the script, which has to contain it. A match in any small file
        // would mean that part of the script was left behind.
        EXPECT_EQ(bytes.find("ada"), std::string::npos) << "the script is gone: " << entry.path();
    }
}

// A guest of an express installation outlives its instance: the next one
// takes it over as Installing, and a forced stop ends the phase in its words
// with nothing of it left in the bundle.
TEST_F(KestrelVMTest, AnExpressInstallationTakenOverIsInstallingStill) {
    if (!qemuInstalled()) GTEST_SKIP() << "QEMU is not installed";
    const std::string alpha = createLinux("Alpha");
    createLinux("Beta");
    Foreground first = start({"run", "Alpha"});
    ASSERT_TRUE(first.prints("\tAlpha\tRunning\n")) << first.err();
    first.signal(SIGKILL);
    ASSERT_TRUE(first.ends());
    // What the phase keeps on the disk once QEMU has read the script.
    fs::path express;
    // Finds the bundle by the id at the start of its name without regard to case, so the test does
    // not rely on how the folder spells it.
    for (const auto& entry : fs::directory_iterator(root))
        if (QString::fromStdString(entry.path().filename().string())
                .startsWith(QString::fromStdString(alpha), Qt::CaseInsensitive))
            express = entry.path() / BundleFiles::expressFolder;
    ASSERT_FALSE(express.empty());
    // Made while Alpha's QEMU runs without an instance. This folder is what marks the guest as an
    // express installation to whoever takes it over next.
    fs::create_directory(express);
    std::ofstream(express / BundleFiles::expressCommandLine) << "auto=true priority=critical";

    // Starting another machine is enough: the new instance takes over every guest it finds for the
    // library, Alpha included, and its line is already in the output when Beta runs.
    Foreground second = start({"run", "Beta"});
    ASSERT_TRUE(second.prints("\tBeta\tRunning\n")) << second.err();
    EXPECT_NE(second.out().find("\tAlpha\tInstalling\n"), std::string::npos) << second.out();
    const Outcome stopped = kestrel({"stop", "Alpha", "--force"});
    // The stop itself worked, but the installation it ended did not finish, so the command reports
    // a failure.
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err.rfind("The express installation was stopped before it finished.", 0), 0u) << stopped.err;
    EXPECT_FALSE(fs::exists(express));
    EXPECT_EQ(kestrel({"stop", "Beta", "--force"}).status, 0);
    ASSERT_TRUE(second.ends());
}

}  // namespace
}  // namespace kestrel::testing
