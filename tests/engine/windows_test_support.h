#pragma once
// What the Windows session tests share: bundles in a store under a temporary
// root, a way to run a task to its end and keep its error text, and a record
// of the session's stop reports.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/machine.h"
#include "core/machine_store.h"
#include "engine/qmp_commands.h"
#include "engine/session.h"
#include "engine/windows_session.h"

namespace kestrel::testing {

// QCoro::waitFor never returns when the task throws: the error is caught
// inside the coroutine.
inline QCoro::Task<> capture(QCoro::Task<> task, std::optional<std::string>& failure) {
    try {
        co_await task;
    } catch (const std::exception& error) {
        failure = error.what();
    }
}
// Runs a task to its end on a nested event loop and returns its error text.
inline std::optional<std::string> failureOf(QCoro::Task<> task) {
    std::optional<std::string> failure;
    QCoro::waitFor(capture(std::move(task), failure));
    return failure;
}

// The run status QEMU reports for a running session; a failed query is a
// test failure.
inline QMP::RunStatus runStatus(const WindowsSession& session) {
    QMP::RunStatus answer = QMP::RunStatus::other;
    // Outside the await: GCC 12 destroys a braced temporary inside one twice.
    const QMP::Monitor monitor{session.qmpSocket(), GuestWords::windows};
    QCoro::waitFor([&]() -> QCoro::Task<> {
        try {
            answer = co_await QMP::queryStatus(monitor);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }());
    return answer;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A bundle with an empty sparse disk, in a store under a temporary root.
class Bundles {
public:
    Bundles() : store_(std::filesystem::path(root_.path().toStdString()) / "Machines") {}

    std::filesystem::path root() const { return root_.path().toStdString(); }
    const MachineStore& store() const { return store_; }

    Machine machine(GuestArchitecture architecture) {
        auto machine = Machine::make(UUID::random(), "Test Windows", GuestOS::windows, architecture, 2, 4, 32);
        machine.network = VMNetwork::offline;
        const std::filesystem::path bundle = store_.bundle(machine.id);
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle / "Disk.img").close();
        std::filesystem::resize_file(bundle / "Disk.img", 64 << 20);
        return machine;
    }
    std::filesystem::path bundle(const Machine& machine) const { return store_.bundle(machine.id); }

private:
    QTemporaryDir root_;
    MachineStore store_;
};

struct StopRecord {
    int calls = 0;
    std::optional<std::string> error;
};

inline void recordStops(Session& session, std::shared_ptr<StopRecord> record) {
    QObject::connect(&session, &Session::stopped, [record](std::optional<VMError> error) {
        ++record->calls;
        if (error) record->error = error->what();
    });
}

// Quits QEMU and expects a clean end with nothing left behind.
inline void quitCleanly(WindowsSession& session, const std::shared_ptr<StopRecord>& stops) {
    const std::filesystem::path runtime = session.runtime();
    EXPECT_EQ(failureOf(session.forceStop()), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stops->calls > 0; }, 20000));
    EXPECT_EQ(stops->error, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(runtime));
}

}  // namespace kestrel::testing
