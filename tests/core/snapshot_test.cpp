/*
 * Tests taking, listing and restoring snapshots of a machine's bundle on a real file system. The
 * fixture creates a machine whose large disk is almost entirely a hole, with a short marker
 * written far inside it. Tests then change the live bundle and read the marker to tell which
 * version of the disk is in place. A lease held by the test plays the part of a running machine,
 * and injected faults make single steps of a restore fail. After most operations the folders are
 * searched for leftover work entries, recognised by the prefixes .pending-, .restore- and
 * .rollback-.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <utility>

#include "core/fault_injection.h"
#include "core/machine_lease.h"
#include "core/manifest_codec.h"
#include "core/vm_error.h"
#include "tests/core/store_fixture.h"

using namespace kestrel;
using namespace kestrel::testing;

namespace {

// Starts each test with one stored machine and no snapshots.
class SnapshotTest : public StoreTest {
protected:
    Machine machine = linuxMachine("Original", 16);
    // Must be declared after machine, because members are initialised in that order and this path
    // contains the machine's id.
    fs::path snapshots = root / "Snapshots" / machine.id.text();

    void SetUp() override {
        store.create(machine, host);
        // The marker sits 1 GiB into a 16 GiB disk, so a copy that lost or shifted the hole before
        // it would be noticed. It is 13 bytes long, and "CHANGED  DATA" has two spaces to be the
        // same length, so it overwrites the marker completely.
        writeAt(store.file(machine.id, "Disk.img"), 1 << 30, "ORIGINAL DATA");
    }
    fs::path disk() const { return store.file(machine.id, "Disk.img"); }
};

}  // namespace

// Reading has no side effects: the Snapshots folder appears with the first snapshot, not with a
// listing.
TEST_F(SnapshotTest, ListingWithoutSnapshotsCreatesNothing) {
    EXPECT_TRUE(store.snapshots(machine.id).empty());
    EXPECT_FALSE(fs::exists(root / "Snapshots"));
}

TEST_F(SnapshotTest, SnapshotCopiesTheWholeBundleSparseWithModes) {
    std::ofstream(store.file(machine.id, "Session.state")) << "memory";
    fs::create_directory(store.file(machine.id, "TPM"));
    // Set explicitly so that the expected mode 0700 does not depend on the umask of the test run.
    fs::permissions(store.file(machine.id, "TPM"), fs::perms::owner_all);
    std::ofstream(store.file(machine.id, "TPM") / "tpm2-00.permall") << "tpm";

    const auto first = store.snapshot(machine, "First");
    const auto second = store.snapshot(machine, "Second");
    const auto listed = store.snapshots(machine.id);
    ASSERT_EQ(listed.size(), 2u);
    // The listing has the newest snapshot first.
    EXPECT_EQ(listed[0], second);
    EXPECT_EQ(listed[1], first);
    EXPECT_EQ(first.machineID, machine.id);

    const fs::path copy = snapshots / (first.id.text() + ".snapshot") / "Machine.kestrelvm";
    EXPECT_TRUE(fs::is_regular_file(copy / "machine.json"));
    EXPECT_TRUE(fs::is_regular_file(copy / "Session.state"));
    EXPECT_EQ(readAt(copy / "TPM" / "tpm2-00.permall", 0, 3), "tpm");
    EXPECT_EQ(readAt(copy / "Disk.img", 1 << 30, 13), "ORIGINAL DATA");
    // The size of a file includes its holes, so this shows the full 16 GiB. The next check counts
    // the blocks in use, which may exceed the original's by at most 1 MiB; a copy that filled the
    // holes would take up far more.
    EXPECT_EQ(fs::file_size(copy / "Disk.img"), 16ull << 30);
    EXPECT_LE(allocatedBytes(copy / "Disk.img"), allocatedBytes(disk()) + (1 << 20));
    EXPECT_EQ(modeOf(copy / "Disk.img"), 0600u);
    EXPECT_EQ(modeOf(copy / "TPM"), 0700u);
    // A snapshot is put together under a .pending- name, and none may remain once it is finished.
    EXPECT_TRUE(entriesStartingWith(snapshots, ".pending-").empty());

    // The copy is independent of the live bundle.
    writeAt(disk(), 1 << 30, "CHANGED  DATA");
    EXPECT_EQ(readAt(copy / "Disk.img", 1 << 30, 13), "ORIGINAL DATA");
}

TEST_F(SnapshotTest, SnapshotAndRestoreReportTheBundlesDataAsTheyCopy) {
    // The bundle's data: its small files and 1 MiB of the sparse disk.
    writeAt(disk(), 1 << 30, std::string(1 << 20, 'd'));
    std::ofstream(store.file(machine.id, "Session.state")) << "memory";
    // The holes of the disk are left out of the total. The 1 MiB block starts where the fixture
    // put its marker and covers it, so the marker adds nothing to the sum.
    const std::uint64_t data = (1 << 20) + fs::file_size(store.file(machine.id, "machine.json")) +
                               fs::file_size(store.file(machine.id, "Session.state"));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const auto progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
    const auto snapshot = store.snapshot(machine, "Reported", progress);
    ASSERT_FALSE(reports.empty());
    // The last report has to be complete, with the amount done equal to the total. The number of
    // reports and the steps between them are left open.
    EXPECT_EQ(reports.back(), std::make_pair(data, data));

    reports.clear();
    store.restore(snapshot, machine, progress);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(data, data));
}

TEST_F(SnapshotTest, BusyMachineIsRefusedWithoutLeftovers) {
    // Holding the lease is what makes the machine busy; no virtual machine is started.
    MachineLease running(root, machine.id);
    const std::string busy = "This machine is busy. Stop it before changing its disk or snapshots.";
    EXPECT_EQ(failure([&] { store.snapshot(machine, "x"); }), busy);
    EXPECT_EQ(errorKind([&] { store.snapshot(machine, "x"); }), VMError::Kind::busy);
    EXPECT_TRUE(entriesStartingWith(snapshots, ".pending-").empty());
    running.release();
    const auto snapshot = store.snapshot(machine, "x");
    // Leased again to show that restoring is refused in the same way. The snapshot needed for that
    // could be taken only while the lease was free.
    MachineLease again(root, machine.id);
    EXPECT_EQ(failure([&] { store.restore(snapshot, machine); }), busy);
    EXPECT_EQ(errorKind([&] { store.restore(snapshot, machine); }), VMError::Kind::busy);
}

TEST_F(SnapshotTest, ABrokenRecordFailsTheListing) {
    const auto snapshot = store.snapshot(machine, "x");
    fs::create_directories(snapshots / ".pending-ABC");  // ignored
    EXPECT_EQ(store.snapshots(machine.id).size(), 1u);
    // Whatever breaks it, the failure names the snapshot's folder.
    const std::string folder = snapshot.id.text() + ".snapshot";
    const fs::path record = snapshots / folder / "snapshot.json";
    // Valid JSON with an id of the wrong type. The broken record fails the whole listing instead
    // of being skipped, and the message begins with the folder so that the user can find it.
    std::ofstream(record) << "{\"id\": 1}";
    EXPECT_EQ(failure([&] { store.snapshots(machine.id); }), folder + ": The value of \"id\" is not a string.");
    fs::remove(record);
    // Looks for the beginning of the message alone, leaving the reason that may follow unchecked.
    EXPECT_NE(failure([&] { store.snapshots(machine.id); }).find(folder + ": Could not read the snapshot record"),
              std::string::npos);
}

TEST_F(SnapshotTest, RestoreBringsBackDiskSessionAndSettings) {
    std::ofstream(store.file(machine.id, "Session.state")) << "old memory";
    const auto snapshot = store.snapshot(machine, "Before");

    Machine changed = machine;
    changed.name = "Renamed";
    changed.cpuCount = 3;
    store.save(changed);
    writeAt(disk(), 1 << 30, "CHANGED  DATA");
    // Removed so that the restore has to bring back a missing file, not just replace changed ones.
    fs::remove(store.file(machine.id, "Session.state"));

    // Passes the renamed machine: a snapshot belongs to a machine by id, so other settings may
    // have changed since. The manifest from the snapshot then replaces them, and the store lists
    // the original name and processor count again.
    store.restore(snapshot, changed);
    EXPECT_EQ(store.machines(), std::vector<Machine>{machine});
    EXPECT_EQ(readAt(disk(), 1 << 30, 13), "ORIGINAL DATA");
    EXPECT_EQ(readAt(store.file(machine.id, "Session.state"), 0, 10), "old memory");
    EXPECT_TRUE(entriesStartingWith(root, ".restore-").empty());
    EXPECT_TRUE(entriesStartingWith(root, ".rollback-").empty());
    EXPECT_EQ(store.snapshots(machine.id).size(), 1u) << "the snapshot stays";
    store.restore(snapshot, machine);  // and can be restored again
}

TEST_F(SnapshotTest, RestoreRefusesForeignOrInvalidSnapshots) {
    const auto snapshot = store.snapshot(machine, "Before");
    auto other = linuxMachine("Other");
    EXPECT_EQ(failure([&] { store.restore(snapshot, other); }), "This snapshot belongs to a different machine.");
    EXPECT_EQ(errorKind([&] { store.restore(snapshot, other); }), VMError::Kind::invalid);

    const fs::path copied = snapshots / (snapshot.id.text() + ".snapshot") / "Machine.kestrelvm" / "machine.json";
    Machine foreign = machine;
    foreign.id = UUID::random();
    // Alters the manifest inside the snapshot while the record beside it still names the right
    // machine. The first check therefore passes, and the refusal must come from reading the copied
    // manifest.
    DurableFiles::atomicWrite(copied, encodeManifest(foreign));
    writeAt(disk(), 1 << 30, "CHANGED  DATA");
    EXPECT_EQ(failure([&] { store.restore(snapshot, machine); }),
              "The snapshot has an invalid machine identity or format.");
    EXPECT_EQ(errorKind([&] { store.restore(snapshot, machine); }), VMError::Kind::invalid);
    Machine newer = machine;
    // The id is right this time, so the schema version alone causes the refusal.
    newer.schemaVersion = 2;
    DurableFiles::atomicWrite(copied, encodeManifest(newer));
    EXPECT_EQ(failure([&] { store.restore(snapshot, machine); }),
              "The snapshot has an invalid machine identity or format.");
    // A refused restore leaves the live disk as it was, still with the changed marker.
    EXPECT_EQ(readAt(disk(), 1 << 30, 13), "CHANGED  DATA");
    EXPECT_TRUE(entriesStartingWith(root, ".restore-").empty());
}

TEST_F(SnapshotTest, RestoreWithoutAtomicExchangeRollsBack) {
    const auto snapshot = store.snapshot(machine, "Before");
    writeAt(disk(), 1 << 30, "CHANGED  DATA");

    // The file system cannot exchange and the copy cannot be moved in: the
    // previous bundle goes back and the move's error is raised.
    FaultPoints::setHook([](std::string_view step) {
        // The hook returns an error number to make a step fail, or 0 to let it go on. EINVAL is
        // what Linux reports when a file system cannot swap two names in one step, and it leads to
        // the fallback: the live bundle is moved aside to a .rollback- name, then the copy is
        // moved in.
        return step == "restore.exchange" ? EINVAL : step == "restore.publish" ? EIO : 0;
    });
    EXPECT_NE(failure([&] { store.restore(snapshot, machine); }).find("Input/output error"), std::string::npos);
    EXPECT_EQ(readAt(disk(), 1 << 30, 13), "CHANGED  DATA");
    EXPECT_TRUE(entriesStartingWith(root, ".rollback-").empty());

    // Neither can be moved into place: the message names where the original is.
    FaultPoints::setHook([](std::string_view step) {
        return step == "restore.exchange" ? EINVAL : (step == "restore.publish" || step == "restore.putBack") ? EIO : 0;
    });
    std::string message;
    // Calls restore once and keeps both kind and message. The pair of helpers used elsewhere would
    // call it twice, and the second call would find the bundle already moved away.
    try {
        store.restore(snapshot, machine);
    } catch (const VMError& error) {
        EXPECT_EQ(error.kind(), VMError::Kind::io);
        message = error.what();
    }
    // The hook is shared state that outlasts the call, so it has to be cleared or later restores
    // would fail as well.
    FaultPoints::setHook({});
    const auto rollbacks = entriesStartingWith(root, ".rollback-");
    // Has to stop the test if it fails, because the first entry is used right after.
    ASSERT_EQ(rollbacks.size(), 1u);
    EXPECT_EQ(message, "Restore failed. Your original machine is preserved at " + (root / rollbacks[0]).string() + ".");
    EXPECT_EQ(readAt(root / rollbacks[0] / "Disk.img", 1 << 30, 13), "CHANGED  DATA");

    // Without faults the fallback completes.
    fs::rename(root / rollbacks[0], store.bundle(machine.id));
    FaultPoints::setHook([](std::string_view step) { return step == "restore.exchange" ? EINVAL : 0; });
    store.restore(snapshot, machine);
    FaultPoints::setHook({});
    EXPECT_EQ(readAt(disk(), 1 << 30, 13), "ORIGINAL DATA");
    EXPECT_TRUE(entriesStartingWith(root, ".rollback-").empty());
}
