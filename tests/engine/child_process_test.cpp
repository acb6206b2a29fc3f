// The supervisor of the engines' external programs, with the fake QEMU as the
// child: where its output goes, how its end is reported, and how it is ended.
#include "engine/child_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QTest>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tests/core/temporary_directory.h"
#include "tests/engine/native_test_fixture.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::await;
using ::testing::HasSubstr;

struct Ending {
    int status = -1;
    bool crashed = false;
    int reports = 0;
};

class ChildProcessTest : public ::testing::Test {
public:
    void TearDown() override { qunsetenv("KESTREL_FAKE_QEMU_SCRIPT"); }

    void script(const nlohmann::json& script) {
        const fs::path file = directory.path() / "script.json";
        std::ofstream(file) << script.dump();
        qputenv("KESTREL_FAKE_QEMU_SCRIPT", QByteArray::fromStdString(file.string()));
    }
    // The fake QEMU with a QMP socket in the temporary folder.
    std::unique_ptr<ChildProcess> child() {
        auto process = std::make_unique<ChildProcess>(
            KESTREL_FAKE_QEMU, std::vector<std::string>{"-qmp", "unix:" + (directory.path() / "q.sock").string()});
        QObject::connect(process.get(), &ChildProcess::finished, [this](int status, bool crashed) {
            ending.status = status;
            ending.crashed = crashed;
            ++ending.reports;
        });
        return process;
    }
    bool ended() {
        return QTest::qWaitFor([this] { return ending.reports > 0; }, 10000);
    }

    testing::TemporaryDirectory directory;
    Ending ending;
};

TEST_F(ChildProcessTest, KeepsTheEndOfStandardErrorAndReportsTheEndOnce) {
    script({{"exitCode", 3}});  // complains on standard error and ends at once
    auto process = child();
    process->keepDiagnostics(15);
    process->launch();
    EXPECT_TRUE(process->running());
    ASSERT_TRUE(ended());
    EXPECT_FALSE(process->running());
    EXPECT_EQ(process->processID(), 0);
    EXPECT_EQ(ending.status, 3);
    EXPECT_FALSE(ending.crashed);
    // Of "fake-qemu: invalid option\n", only the last 15 bytes are kept.
    EXPECT_EQ(process->lastDiagnostic(), "invalid option");
    QTest::qWait(50);
    EXPECT_EQ(ending.reports, 1);
}

TEST_F(ChildProcessTest, SharesBothStreamsWithALog) {
    script({{"exitCode", 0}});
    const fs::path log = directory.path() / "child.log";
    const int descriptor = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    auto process = child();
    process->logTo(descriptor);
    process->launch();
    ::close(descriptor);  // the child holds its own copies
    ASSERT_TRUE(ended());
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("fake-qemu: started"));         // standard output
    EXPECT_THAT(text.str(), HasSubstr("fake-qemu: invalid option"));  // standard error
    EXPECT_EQ(process->lastDiagnostic(), "");
}

TEST_F(ChildProcessTest, EndsGentlyThenFirmly) {
    struct Case {
        const char* name;
        nlohmann::json script;
        int status;
        bool crashed;
    };
    const std::vector<Case> cases{
        {"leaves on SIGTERM", nlohmann::json::object(), 0, false},
        {"ignores SIGTERM", {{"ignoreTerm", true}}, SIGKILL, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ending = {};
        script(test.script);
        auto process = child();
        process->launch();
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(directory.path() / "q.sock"); }, 5000));
        await(ChildProcess::end(process.get(), {5, std::chrono::milliseconds(20), 100}));
        // The end is reported by the time end() returns.
        EXPECT_FALSE(process->running());
        EXPECT_EQ(ending.reports, 1);
        EXPECT_EQ(ending.status, test.status);
        EXPECT_EQ(ending.crashed, test.crashed);
        fs::remove(directory.path() / "q.sock");
    }
}

TEST_F(ChildProcessTest, AProgramThatCannotStartFailsTheLaunch) {
    ChildProcess process((directory.path() / "missing").string(), {});
    EXPECT_THROW(process.launch(), std::runtime_error);
    EXPECT_FALSE(process.running());
}

}  // namespace
}  // namespace kestrel
