// The part that owns a running QEMU, against the real QEMU with its firmware
// only (software emulation): readiness, events from changes nobody in Kestrel
// made, the force stop of a QEMU that cannot answer, finding a QEMU again by
// its record, and how an end is read.
#include "engine/qemu_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <QProcess>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/bundle_files.h"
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
    const Polling readiness{1500, 20ms};

    std::unique_ptr<QEMUInstance> launched(std::optional<GuestRecord> record = std::nullopt) {
        const fs::path runtime = createRuntimeDirectory();
        auto instance = std::make_unique<QEMUInstance>("/usr/bin/qemu-system-x86_64", firmwareOnly(runtime), runtime,
                                                       QMP::Subject::vm);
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

    const auto records = guestRecords(root);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, pid);
    EXPECT_EQ(records[0].engine, "native");
    EXPECT_EQ(records[0].runtime, runtime);
    EXPECT_TRUE(recordedProcessLives(records[0]));
    EXPECT_TRUE(guestRecords(directory.path() / "elsewhere").empty());
    GuestRecord stranger = records[0];
    stranger.startTime += 1;  // the same pid, another process
    EXPECT_FALSE(recordedProcessLives(stranger));

    auto instance = std::make_unique<QEMUInstance>(records[0], QMP::Subject::vm);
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
