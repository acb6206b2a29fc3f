// The part that owns a running QEMU, against the real QEMU with its firmware
// only (software emulation): readiness, events from changes nobody in Kestrel
// made, the force stop of a QEMU that cannot answer, finding a QEMU again by
// its record, and how an end is read.
#include "engine/qemu_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <QProcess>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/bundle_files.h"
#include "core/qemu_tools.h"
#include "engine/runtime_directory.h"
#include "tests/core/temporary_directory.h"
#include "tests/fakes/await_task.h"
#include "tests/fakes/human_monitor.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::await;
using testing::humanMonitorCommand;
using testing::TemporaryDirectory;

bool processExists(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

std::vector<std::string> firmwareOnly(const fs::path& runtime) {
    return {"-nodefaults",
            "-machine",
            "q35",
            "-accel",
            "tcg",
            "-m",
            "128M",
            "-display",
            "none",
            "-qmp",
            "unix:" + (runtime / RuntimeFiles::qmpSocket).string() + ",server=on,wait=off",
            "-qmp",
            "unix:" + (runtime / RuntimeFiles::eventSocket).string() + ",server=on,wait=off"};
}

class QEMUInstanceTest : public ::testing::Test {
public:
    TemporaryDirectory directory;
    const Polling readiness{30s, 20ms};

    std::unique_ptr<QEMUInstance> launched(std::optional<GuestRecord> record = std::nullopt) {
        const fs::path runtime = createRuntimeDirectory();
        auto instance = std::make_unique<QEMUInstance>("/usr/bin/qemu-system-x86_64", firmwareOnly(runtime), runtime,
                                                       GuestWords::vm);
        if (record) instance->recordAs(*record);
        QObject::connect(instance.get(), &QEMUInstance::ended,
                         [this](QEMUEnd end, const QEMUExit&) { ends.push_back(end); });
        const QEMUAnswer answer = await(instance->launch(readiness));
        EXPECT_EQ(answer.outcome, QEMUAnswer::Outcome::answered);
        EXPECT_EQ(answer.status, QMP::RunStatus::running);
        return instance;
    }

    std::vector<QEMUEnd> ends;
};

TEST_F(QEMUInstanceTest, APauseMadeInQEMUsOwnMonitorIsReportedAsItHappens) {
    auto instance = launched();
    std::vector<QMP::RunStatus> reported;
    QObject::connect(instance.get(), &QEMUInstance::statusChanged,
                     [&](QMP::RunStatus status) { reported.push_back(status); });
    await(humanMonitorCommand(instance->monitor(), "stop"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reported.empty(); }, 10000));
    EXPECT_EQ(reported.back(), QMP::RunStatus::paused);
    await(humanMonitorCommand(instance->monitor(), "cont"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reported.back() == QMP::RunStatus::running; }, 10000));
    EXPECT_EQ(instance->status(), QMP::RunStatus::running);

    await(instance->forceStop());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ends.empty(); }, 5000));
    EXPECT_EQ(ends, std::vector<QEMUEnd>{QEMUEnd::forced});
}

TEST_F(QEMUInstanceTest, ForceStopEndsAQEMUThatIsStoppedWithinItsBounds) {
    auto instance = launched();
    const std::int64_t pid = instance->processID();
    const fs::path runtime = instance->runtime();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    // "quit" cannot be heard and SIGTERM waits for SIGCONT: only the later
    // steps end it, and each within its bound.
    const QEMUInstance::StopBounds bounds{500ms, 500ms, 2000ms};
    await(instance->forceStop(bounds));
    EXPECT_FALSE(instance->running());
    EXPECT_FALSE(processExists(pid));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ends.empty(); }, 5000));
    EXPECT_EQ(ends.front(), QEMUEnd::forced);
    instance.reset();
    EXPECT_FALSE(fs::exists(runtime));
}

// The record names the process by pid and start time; an instance takes over
// a QEMU that another process launched, hears its events, and learns of its
// end; the record goes with it.
TEST_F(QEMUInstanceTest, ARecordedQEMUIsTakenOverAndAGoneOneIsNot) {
    const fs::path root = directory.path() / "root";
    fs::create_directories(root);
    const fs::path runtime = createRuntimeDirectory();
    QProcess earlier;  // what an earlier Kestrel launched
    QStringList arguments;
    for (const auto& argument : firmwareOnly(runtime)) arguments << QString::fromStdString(argument);
    earlier.start("/usr/bin/qemu-system-x86_64", arguments);
    ASSERT_TRUE(earlier.waitForStarted());
    const std::int64_t pid = earlier.processId();
    ASSERT_TRUE(QTest::qWaitFor([&] { return processStartTime(pid).has_value(); }, 1000));
    writeGuestRecord(
        GuestRecord{"E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D", "native", root, pid, *processStartTime(pid), runtime});

    const auto records = guestRecords(root, guestPrograms(QEMUTools{}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, pid);
    EXPECT_EQ(records[0].engine, "native");
    EXPECT_EQ(records[0].runtime, runtime);
    EXPECT_TRUE(recordedProcessLives(records[0]));
    EXPECT_TRUE(guestRecords(directory.path() / "elsewhere", guestPrograms(QEMUTools{})).empty());
    GuestRecord stranger = records[0];
    stranger.startTime += 1;  // the same pid, another process
    EXPECT_FALSE(recordedProcessLives(stranger));

    auto instance = std::make_unique<QEMUInstance>(records[0], GuestWords::vm);
    std::vector<QMP::RunStatus> reported;
    QObject::connect(instance.get(), &QEMUInstance::ended,
                     [this](QEMUEnd end, const QEMUExit&) { ends.push_back(end); });
    QObject::connect(instance.get(), &QEMUInstance::statusChanged,
                     [&](QMP::RunStatus status) { reported.push_back(status); });
    const QEMUAnswer answer = await(instance->attach(readiness));
    ASSERT_EQ(answer.outcome, QEMUAnswer::Outcome::answered);
    EXPECT_EQ(answer.status, QMP::RunStatus::running);
    await(humanMonitorCommand(instance->monitor(), "stop"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reported.empty(); }, 10000));
    EXPECT_EQ(reported.back(), QMP::RunStatus::paused);

    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ends.empty(); }, 10000));
    EXPECT_EQ(ends.front(), QEMUEnd::failed);
    EXPECT_FALSE(fs::exists(runtime / RuntimeFiles::guestRecord));
    instance.reset();
    EXPECT_FALSE(fs::exists(runtime));
}

// A QEMU launched by an earlier process, with its record, as a crashed
// instance leaves it.
struct EarlierQEMU {
    fs::path runtime = createRuntimeDirectory();
    QProcess process;
    GuestRecord record;

    explicit EarlierQEMU(const fs::path& root) {
        QStringList arguments;
        for (const auto& argument : firmwareOnly(runtime)) arguments << QString::fromStdString(argument);
        process.start("/usr/bin/qemu-system-x86_64", arguments);
        EXPECT_TRUE(process.waitForStarted());
        const std::int64_t pid = process.processId();
        EXPECT_TRUE(QTest::qWaitFor([&] { return processStartTime(pid).has_value(); }, 1000));
        record = GuestRecord{"E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D", "windows", root, pid,
                             processStartTime(pid).value_or(0),      runtime};
        writeGuestRecord(record);
        // Until both monitors listen, a takeover would only find it starting.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return fs::exists(runtime / RuntimeFiles::qmpSocket) && fs::exists(runtime / RuntimeFiles::eventSocket);
            },
            10000));
    }
    ~EarlierQEMU() {
        ::kill(static_cast<pid_t>(process.processId()), SIGCONT);
        process.kill();
        process.waitForFinished(5000);
        removeRuntimeDirectory(runtime);
    }
};

// The process state letter of /proc/<pid>/stat ("T" for stopped).
char processState(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A stopped QEMU accepts connections (the kernel queues them) and answers
// nothing. A takeover waits for it no longer than its wall-clock bound and
// leaves it stopped with its record. A force stop then asks nothing (however
// long "quit" would be waited for) and ends it by signals at once; a QEMU
// continued instead greets on the event monitor it had queued and answers
// again.
class StoppedQEMUTest : public QEMUInstanceTest {
public:
    void takeOver(const bool continued);
};

TEST_F(StoppedQEMUTest, AStoppedQEMUIsLeftAloneByATakeoverAndEndedAtOnceByAForceStop) { takeOver(false); }

// Disabled: under load (four runs at once on two cores) about one run in
// eight never hears the continued QEMU answer within 10 s. To be made
// deterministic, then enabled again.
TEST_F(StoppedQEMUTest, DISABLED_AStoppedQEMUThatIsContinuedAnswersAgain) { takeOver(true); }

void StoppedQEMUTest::takeOver(const bool continued) {
    const fs::path root = directory.path() / "root";
    fs::create_directories(root);
    {
        SCOPED_TRACE(continued ? "continued" : "force stopped");
        EarlierQEMU earlier(root);
        const std::int64_t pid = earlier.record.pid;
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
        auto instance = std::make_unique<QEMUInstance>(earlier.record, GuestWords::windows);
        ends.clear();
        QObject::connect(instance.get(), &QEMUInstance::ended,
                         [this](QEMUEnd end, const QEMUExit&) { ends.push_back(end); });
        const auto asked = std::chrono::steady_clock::now();
        const QEMUAnswer answer = await(instance->attach(Polling{QEMUInstance::takeoverBound, 200ms}));
        EXPECT_EQ(answer.outcome, QEMUAnswer::Outcome::silent);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, QEMUInstance::takeoverBound + 3s);
        EXPECT_FALSE(instance->answering());
        EXPECT_TRUE(instance->running());
        EXPECT_EQ(processState(pid), 'T') << "the takeover signalled the guest";
        EXPECT_TRUE(fs::exists(earlier.runtime / RuntimeFiles::guestRecord));

        if (continued) {
            ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
            EXPECT_TRUE(QTest::qWaitFor([&] { return instance->answering(); }, 10000));
            EXPECT_EQ(instance->status(), QMP::RunStatus::running);
            return;
        }
        const auto forced = std::chrono::steady_clock::now();
        await(instance->forceStop(QEMUInstance::StopBounds{60s, 2s, 2s}));
        EXPECT_LT(std::chrono::steady_clock::now() - forced, 5s);
        EXPECT_FALSE(instance->running());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ends.empty(); }, 5000));
        EXPECT_EQ(ends.front(), QEMUEnd::forced);
    }
}

// A record is read as a bundle's files are and trusted only when its process
// is its guest: anything else is removed, and the process it names is never
// signalled. Nothing here may wait on the record.
TEST_F(QEMUInstanceTest, ARecordThatIsNotItsGuestsIsRemovedAndNamesNobody) {
    const fs::path root = directory.path() / "root";
    fs::create_directories(root);
    EarlierQEMU guest(root);  // a real guest, in its own folder
    QProcess stranger;        // another program of this user
    stranger.start("/bin/sleep", {"60"});
    ASSERT_TRUE(stranger.waitForStarted());
    const std::int64_t strangerPID = stranger.processId();
    ASSERT_TRUE(QTest::qWaitFor([&] { return processStartTime(strangerPID).has_value(); }, 1000));

    const auto recordNaming = [&](std::int64_t pid) {
        return nlohmann::json{{"machine", "0C8B2E5A-3F4D-4E6F-8A9B-1C2D3E4F5A6B"},
                              {"engine", "native"},
                              {"root", root.string()},
                              {"pid", pid},
                              {"startTime", *processStartTime(pid)}}
            .dump();
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& record)> make;
    };
    const Case cases[] = {
        {"a named pipe", [](const fs::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
        {"a link to an endless device", [](const fs::path& record) { fs::create_symlink("/dev/zero", record); }},
        {"a huge file", [](const fs::path& record) { std::ofstream(record) << std::string(8 << 20, ' '); }},
        {"not a record", [](const fs::path& record) { std::ofstream(record) << "{\"machine\": 1}"; }},
        {"another program, its right start time",
         [&](const fs::path& record) { std::ofstream(record) << recordNaming(strangerPID); }},
        {"a QEMU that uses another folder",
         [&](const fs::path& record) { std::ofstream(record) << recordNaming(guest.record.pid); }},
    };
    for (const Case& example : cases) {
        SCOPED_TRACE(example.name);
        const fs::path runtime = createRuntimeDirectory();
        example.make(runtime / RuntimeFiles::guestRecord);
        const auto asked = std::chrono::steady_clock::now();
        const auto records = guestRecords(root, guestPrograms(QEMUTools{}));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        ASSERT_EQ(records.size(), 1u) << "only the real guest's record counts";
        EXPECT_EQ(records[0].runtime, guest.runtime);
        EXPECT_FALSE(fs::exists(fs::symlink_status(runtime / RuntimeFiles::guestRecord)));
        removeRuntimeDirectory(runtime);
    }
    EXPECT_EQ(processState(strangerPID), 'S') << "the stranger was signalled";
    EXPECT_TRUE(recordedGuestLives(guest.record, guestPrograms(QEMUTools{})));
    stranger.kill();
    stranger.waitForFinished(5000);
}

TEST(QEMUExitTest, EachEndIsReadAsItsKind) {
    struct Case {
        const char* name;
        QEMUExit exit;
        QEMUEnd end;
    };
    const Case cases[] = {
        {"status 0", {true, false, 0, false, std::nullopt, ""}, QEMUEnd::poweredOff},
        {"status 1", {true, false, 1, false, std::nullopt, ""}, QEMUEnd::failed},
        {"killed", {true, true, 9, false, std::nullopt, ""}, QEMUEnd::failed},
        {"forced, killed", {true, true, 9, true, std::nullopt, ""}, QEMUEnd::forced},
        {"fault, then forced", {true, true, 15, true, QMP::RunStatus::internalError, ""}, QEMUEnd::fault},
        {"panic", {true, false, 0, false, QMP::RunStatus::guestPanicked, ""}, QEMUEnd::fault},
        {"another's child, guest shut down",
         {false, false, 0, false, std::nullopt, "guest-shutdown"},
         QEMUEnd::poweredOff},
        {"another's child, window closed", {false, false, 0, false, std::nullopt, "host-ui"}, QEMUEnd::poweredOff},
        {"another's child, no word", {false, false, 0, false, std::nullopt, ""}, QEMUEnd::failed},
        {"another's child, forced", {false, false, 0, true, std::nullopt, ""}, QEMUEnd::forced},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        EXPECT_EQ(classify(example.exit), example.end);
    }
}

}  // namespace
}  // namespace kestrel
