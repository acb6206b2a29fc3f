// Create, snapshot and restore interrupted at each file-system step, by an
// injected error or by killing the process there, must leave the library
// readable, the live bundle wholly old or wholly new, and nothing half-made
// visible. Once the publishing rename has happened, the operation has
// succeeded: a failing fsync after it neither fails it nor deletes anything.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/fault_injection.h"
#include "tests/core/store_fixture.h"

using namespace kestrel;
using namespace kestrel::testing;

namespace {

enum class Interruption { error, kill };

struct Operation {
    const char* name;
    std::vector<const char*> steps;  // up to the publishing rename
    const char* published;           // the folder's fsync after it
};

// A manifest or record written into a staging folder must be durable before
// the folder is published, so there "write.published" fails the operation.
const std::vector<Operation> operations = {
    {"create",
     {"create.stage", "create.disk", "create.size", "create.manifest", "write.published", "create.publish"},
     "create.published"},
    {"snapshot",
     {"snapshot.stage", "snapshot.copy", "snapshot.record", "write.published", "snapshot.publish"},
     "snapshot.published"},
    {"restore", {"restore.copy", "restore.verify", "restore.exchange"}, "restore.exchanged"},
    {"save", {}, "write.published"},
};

class StoreFaultTest : public StoreTest {
protected:
    Machine live = linuxMachine("Original", 8);
    Machine created = linuxMachine("Created", 8);
    MachineSnapshot snapshot;
    std::size_t liveSnapshots = 0;
    Machine saved;  // what the last save wrote

    void SetUp() override {
        store.create(live, host);
        writeAt(store.file(live.id, "Disk.img"), 4096, "ORIGINAL");
        snapshot = store.snapshot(live, "Base");
        moveOn();
        liveSnapshots = store.snapshots(live.id).size();
    }

    // The live bundle moves on from the snapshot, so a restore is visible.
    void moveOn() {
        live.name = "Changed";
        store.save(live);
        writeAt(store.file(live.id, "Disk.img"), 4096, "CHANGED ");
    }

    void run(const std::string& operation) {
        if (operation == "create") store.create(created, host);
        if (operation == "snapshot") store.snapshot(live, "Interrupted");
        if (operation == "restore") store.restore(snapshot, live);
        if (operation == "save") {
            // Whatever ran before, the manifest changes and the disk stays.
            const auto machines = store.machines();
            saved = *std::find_if(machines.begin(), machines.end(), [&](const Machine& m) { return m.id == live.id; });
            ++saved.cpuCount;
            store.save(saved);
        }
    }

    void interrupt(const std::string& operation, std::string step, Interruption how) {
        if (how == Interruption::error) {
            FaultPoints::setHook([step](std::string_view at) { return at == step ? EIO : 0; });
            EXPECT_ANY_THROW(run(operation)) << step;
            FaultPoints::setHook({});
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            FaultPoints::setHook([step](std::string_view at) {
                if (at == step) ::kill(::getpid(), SIGKILL);
                return 0;
            });
            try {
                run(operation);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << " was not reached";
    }

    // With stagingRemoved no staging folder may remain: the operation ended by
    // itself and had nothing to keep.
    void expectConsistent(const std::string& context, bool stagingRemoved) {
        SCOPED_TRACE(context);
        std::vector<Machine> machines;
        ASSERT_NO_THROW(machines = store.machines());
        bool sawLive = false;
        for (const auto& m : machines) {
            const std::string marker = readAt(store.file(m.id, "Disk.img"), 4096, 8);
            if (m.id == live.id) {
                sawLive = true;
                // Wholly old or wholly new: the manifest and the disk agree.
                EXPECT_TRUE((m.name == "Changed" && marker == "CHANGED ") ||
                            (m.name == "Original" && marker == "ORIGINAL"))
                    << m.name << " with disk " << marker;
            } else {
                EXPECT_EQ(m, created);
                EXPECT_EQ(fs::file_size(store.file(m.id, "Disk.img")), 8ull << 30);
            }
        }
        EXPECT_TRUE(sawLive);

        std::vector<MachineSnapshot> listed;
        ASSERT_NO_THROW(listed = store.snapshots(live.id));
        EXPECT_GE(listed.size(), liveSnapshots);
        EXPECT_LE(listed.size(), liveSnapshots + 1);
        for (const auto& s : listed) {
            const fs::path copy =
                root / "Snapshots" / live.id.text() / (s.id.text() + ".snapshot") / "Machine.kestrelvm";
            EXPECT_TRUE(fs::is_regular_file(copy / "machine.json"));
            EXPECT_EQ(fs::file_size(copy / "Disk.img"), 8ull << 30);
        }
        if (stagingRemoved) {
            for (const char* prefix : {".create-", ".restore-", ".rollback-"})
                EXPECT_TRUE(entriesStartingWith(root, prefix).empty()) << prefix;
            EXPECT_TRUE(entriesStartingWith(root / "Snapshots" / live.id.text(), ".pending-").empty());
        }
    }
};

}  // namespace

TEST_F(StoreFaultTest, InjectedErrorAtEachStep) {
    for (const auto& operation : operations) {
        for (const char* step : operation.steps) {
            interrupt(operation.name, step, Interruption::error);
            expectConsistent(step, true);
        }
    }
}

TEST_F(StoreFaultTest, ProcessKilledAtEachStep) {
    for (const auto& operation : operations) {
        auto steps = operation.steps;
        steps.push_back(operation.published);
        for (const char* step : steps) {
            interrupt(operation.name, step, Interruption::kill);
            expectConsistent(step, false);
        }
    }
}

TEST_F(StoreFaultTest, AFailedFsyncAfterPublishingKeepsTheChangeAndDeletesNothing) {
    struct Case {
        const char* operation;
        std::map<std::string, int, std::less<>> faults;
    };
    std::vector<Case> cases;
    for (const auto& operation : operations) cases.push_back({operation.name, {{operation.published, EIO}}});
    cases.push_back({"restore", {{"restore.exchange", EINVAL}, {"restore.published", EIO}}});  // no exchange

    for (const auto& c : cases) {
        std::string label;
        for (const auto& [point, error] : c.faults) label += (label.empty() ? "" : " + ") + point;
        FaultPoints::setHook([&](std::string_view at) {
            const auto found = c.faults.find(at);
            return found == c.faults.end() ? 0 : found->second;
        });
        EXPECT_NO_THROW(run(c.operation)) << label;
        FaultPoints::setHook({});
        expectConsistent(label, false);

        const std::string operation = c.operation;
        if (operation == "create") {
            EXPECT_EQ(store.machines().size(), 2u) << label;
        }
        if (operation == "snapshot") {
            EXPECT_EQ(store.snapshots(live.id).size(), ++liveSnapshots) << label;
        }
        if (operation == "save") {
            const auto machines = store.machines();
            EXPECT_NE(std::find(machines.begin(), machines.end(), saved), machines.end()) << label;
        }
        if (operation != "restore") continue;
        EXPECT_EQ(readAt(store.file(live.id, "Disk.img"), 4096, 8), "ORIGINAL") << label;
        // The previous bundle may be all a power cut leaves: it stays.
        EXPECT_TRUE(entriesStartingWith(root, ".restore-").empty()) << label;
        const auto kept = entriesStartingWith(root, ".rollback-");
        ASSERT_EQ(kept.size(), 1u) << label;
        EXPECT_EQ(readAt(root / kept[0] / "Disk.img", 4096, 8), "CHANGED ") << label;
        fs::remove_all(root / kept[0]);
        moveOn();
    }
}
