// A bundle's files taken for what they claim to be: links, FIFOs, devices and
// huge files in place of a manifest, a record or a disk are refused at once,
// naming the bundle and the file, and change nothing. A full disk is reported
// in plain words, before the copy where the size is known.
#include "core/bundle_file.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "core/fault_injection.h"
#include "tests/core/store_fixture.h"

namespace kestrel::testing {
namespace {

// The common end of each refusal; the tests put the file, its folder and the words for its kind in
// front of it.
constexpr const char* refusedEnd =
    ", not a file of the bundle's own, so Kestrel VM does not use it. Put the file itself in its place, or move the "
    "bundle out of the library.";

// Turns a file into something else: the kinds a hostile or careless bundle
// may hold. Devices need root (mknod); the kind is skipped without it.
struct Kind {
    // Shown in the trace of a failing test, whereas the next field holds the words the refusal
    // itself must use.
    const char* name;
    const char* described;
    // Creates the object at the given path, which must be free, since creating a link, pipe or
    // device fails on an existing name. False means that nothing was made and the caller skips the
    // kind.
    std::function<bool(const fs::path&)> make;
};

// Reading some of these would not end: /dev/zero has no end of file, and opening a FIFO for
// reading waits for a writer. A refusal therefore has to come from the type of the file, before
// its content is read.
const std::vector<Kind> kinds{
    {"link to /dev/zero", "a symbolic link",
     [](const fs::path& file) {
         fs::create_symlink("/dev/zero", file);
         return true;
     }},
    {"link to a regular file", "a symbolic link",
     [](const fs::path& file) {
         // The target is an ordinary readable file, so the link itself is the one possible reason
         // for the refusal.
         std::ofstream(file.string() + ".real") << "{}";
         fs::create_symlink(file.string() + ".real", file);
         return true;
     }},
    {"FIFO", "a named pipe", [](const fs::path& file) { return ::mkfifo(file.c_str(), 0600) == 0; }},
    {"device", "a device",
     [](const fs::path& file) { return ::mknod(file.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0; }},
    {"folder", "a folder", [](const fs::path& file) { return fs::create_directory(file); }},
};

TEST_F(StoreTest, AManifestOrRecordThatIsNotAFileOfTheBundleFailsTheListingAtOnce) {
    const auto machine = linuxMachine("Target");
    store.create(machine, host);
    const auto snapshot = store.snapshot(machine, "x");
    const fs::path manifest = store.file(machine.id, "machine.json");
    const fs::path record =
        root / "Snapshots" / machine.id.text() / (snapshot.id.text() + ".snapshot") / "snapshot.json";
    // Kept apart from the copy saved in each round, for the last step, which spoils the manifest
    // by resizing it.
    const std::string good = DurableFiles::readFile(manifest);
    for (const auto& kind : kinds)
        for (const fs::path& file : {manifest, record}) {
            SCOPED_TRACE(std::string(kind.name) + " as " + file.filename().string());
            // Each round saves the valid content and puts it back, so that one damaged file at a
            // time is the cause of the failure.
            const std::string saved = DurableFiles::readFile(file);
            // The name has to be free before the other kind of file can be made there.
            fs::remove(file);
            if (!kind.make(file)) {
                std::ofstream(file) << saved;
                continue;  // not possible here (a device without root)
            }
            // Listing machines reads the manifest and listing snapshots reads the record, so each
            // file is tested through the call that opens it.
            const std::string message = failure([&] {
                if (file == manifest)
                    store.machines();
                else
                    store.snapshots(machine.id);
            });
            EXPECT_EQ(message, "The file " + file.filename().string() + " in " + file.parent_path().string() + " is " +
                                   kind.described + refusedEnd);
            // Removal comes before writing: opening the path while it is still a link would write
            // through to the target, and opening a FIFO would wait for a reader. remove_all also
            // takes a folder and does not follow links.
            fs::remove_all(file);
            std::ofstream(file) << saved;
        }
    // One machine is listed again, so the refusals left nothing behind that keeps a restored
    // bundle from being read.
    EXPECT_EQ(store.machines().size(), 1u);

    // Huge: read no further than the bound.
    fs::resize_file(manifest, 64ull << 20);
    EXPECT_EQ(failure([&] { store.machines(); }),
              "The file machine.json in " + store.bundle(machine.id).string() +
                  " is larger than 1 MiB, far more than Kestrel VM ever writes there. Put a good copy in its place, or "
                  "move the bundle out of the library.");
    // Truncation cuts off the long tail; writing the text over the start alone would leave the
    // file at 64 MiB.
    std::ofstream(manifest, std::ios::trunc) << good;
    EXPECT_EQ(store.machines().size(), 1u);
}

TEST_F(StoreTest, SnapshotAndRestoreRefuseADiskThatIsNotAFileOfTheBundleAndChangeNothing) {
    const auto machine = linuxMachine("Target");
    store.create(machine, host);
    // A marker for the state in the snapshot. The live disk later gets "CHANGED " at the same
    // offset, also eight bytes, so one read tells which of the two contents it holds.
    writeAt(store.file(machine.id, "Disk.img"), 4096, "ORIGINAL");
    const auto snapshot = store.snapshot(machine, "Base");
    const fs::path snapshotDisk =
        root / "Snapshots" / machine.id.text() / (snapshot.id.text() + ".snapshot") / "Machine.kestrelvm" / "Disk.img";
    const fs::path disk = store.file(machine.id, "Disk.img");
    const fs::path elsewhere = temporary.path() / "elsewhere.img";
    // The real disk is moved away, which frees its name for the other kinds and keeps its content
    // for the restore below.
    fs::rename(disk, elsewhere);
    writeAt(elsewhere, 4096, "CHANGED ");

    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        if (!kind.make(disk)) continue;
        EXPECT_EQ(failure([&] { store.snapshot(machine, "Linked"); }),
                  "The file Disk.img in " + store.bundle(machine.id).string() + " is " + kind.described + refusedEnd);
        // The count is still one, "Base", and no staging folder remains: the refused snapshot was
        // neither published nor left half made.
        EXPECT_EQ(store.snapshots(machine.id).size(), 1u);
        EXPECT_TRUE(entriesStartingWith(root / "Snapshots" / machine.id.text(), ".pending-").empty());
        fs::remove_all(disk);
    }

    // A snapshot whose disk became a link would publish the link: the disk
    // would stay as it is while the restore "succeeds".
    DurableFiles::copyFile(elsewhere, disk);
    fs::remove(snapshotDisk);
    fs::create_symlink(disk, snapshotDisk);
    EXPECT_EQ(failure([&] { store.restore(snapshot, machine); }),
              "The file Disk.img in " + snapshotDisk.parent_path().string() + " is a symbolic link" + refusedEnd);
    // "ORIGINAL" here would mean that the restore had gone ahead in spite of the error.
    EXPECT_EQ(readAt(disk, 4096, 8), "CHANGED ");
    // symlink_status looks at the entry itself; a check that follows links would also pass for a
    // link to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(disk)));
    EXPECT_TRUE(entriesStartingWith(root, ".restore-").empty());
    EXPECT_TRUE(entriesStartingWith(root, ".rollback-").empty());
}

// A small file system of its own for the root, where the test may mount one.
class FullDiskTest : public ::testing::Test {
protected:
    TemporaryDirectory temporary;
    fs::path mount = temporary.path() / "small";
    fs::path root = mount / "Virtual Machines";
    HostFacts host{8, 32ULL << 30, GuestArchitecture::x86_64, false};
    bool mounted = false;

    void SetUp() override {
        fs::create_directory(mount);
        // The result is kept because TearDown also runs after a skip, and it must unmount only
        // what was mounted here.
        mounted = ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=8m") == 0;
        if (!mounted) GTEST_SKIP() << "mounting a small tmpfs needs root (CAP_SYS_ADMIN)";
    }
    void TearDown() override {
        // A detaching unmount succeeds even while something still uses the file system.
        if (mounted) ::umount2(mount.c_str(), MNT_DETACH);
    }
    // Free space as the sentence writes it, in whole MB.
    static std::string freeMegabytes(const fs::path& folder) {
        struct statvfs status {};
        ::statvfs(folder.c_str(), &status);
        char text[32];
        // Available blocks times the fragment size, divided by 2^20 and rounded to a whole number:
        // 1700 blocks of 4096 bytes are 6.64 and print as "7".
        std::snprintf(text, sizeof text, "%.0f",
                      static_cast<double>(status.f_bavail) * static_cast<double>(status.f_frsize) / (1 << 20));
        return text;
    }
};

TEST_F(FullDiskTest, ACopyThatCannotFitIsRefusedBeforeAnythingIsWritten) {
    MachineStore store(root);
    const auto machine = linuxMachine("Target", 8);
    store.create(machine, host);
    // Five of the eight MiB are taken, which leaves less than three for a copy that needs five.
    writeAt(store.file(machine.id, "Disk.img"), 0, std::string(5 << 20, 'd'));
    const std::string message = failure([&] { store.snapshot(machine, "Too big"); });
    // The free figure depends on what the file system uses for itself, so the text before and
    // after it is checked and the number is not.
    EXPECT_TRUE(message.starts_with("There is not enough free space for this snapshot: it needs 5 MB and ")) << message;
    EXPECT_TRUE(message.ends_with(" MB are free.")) << message;
    EXPECT_TRUE(entriesStartingWith(root / "Snapshots" / machine.id.text(), ".pending-").empty());
}

TEST_F(FullDiskTest, AFileSystemThatFillsUpMidwayIsNamedPlainlyAndLeavesNothingHalfWritten) {
    MachineStore store(root);
    const auto machine = linuxMachine("Target", 8);
    store.create(machine, host);
    // One MiB fits into this file system several times over, so the shortage below comes from the
    // injected error and not from real use.
    writeAt(store.file(machine.id, "Disk.img"), 0, std::string(1 << 20, 'd'));
    const auto snapshot = store.snapshot(machine, "Base");
    // Two points fail while a snapshot is made and one during a restore. All three start from the
    // same "Base" snapshot, which works only because a failed step leaves nothing behind.
    for (const char* step : {"snapshot.copy", "snapshot.record", "restore.copy"}) {
        SCOPED_TRACE(step);
        // The hook returns an errno value for the chosen point and 0, meaning no fault, for the
        // others.
        FaultPoints::setHook([step](std::string_view at) { return at == step ? ENOSPC : 0; });
        const std::string message = failure([&] {
            if (std::string_view(step).starts_with("snapshot"))
                store.snapshot(machine, "Full");
            else
                store.restore(snapshot, machine);
        });
        // Cleared before the checks, so that the store calls there and in the next round run
        // without the fault.
        FaultPoints::setHook({});
        const std::string operation = std::string_view(step).starts_with("snapshot") ? "snapshot" : "restore";
        EXPECT_EQ(message, "There is not enough free space for this " + operation + ": it needs 1 MB and " +
                               freeMegabytes(root) + " MB are free.");
        EXPECT_EQ(message.find(".pending-"), std::string::npos);
        EXPECT_EQ(store.snapshots(machine.id).size(), 1u);
        EXPECT_TRUE(entriesStartingWith(root / "Snapshots" / machine.id.text(), ".pending-").empty());
        EXPECT_TRUE(entriesStartingWith(root, ".restore-").empty());
    }
    // Another failure of the file system says what failed, without a path.
    FaultPoints::setHook([](std::string_view at) { return at == "snapshot.copy" ? EIO : 0; });
    EXPECT_EQ(failure([&] { store.snapshot(machine, "Broken"); }),
              "Could not finish this snapshot: Input/output error. Nothing was changed; try again once the problem is "
              "solved.");
    FaultPoints::setHook({});
}

}  // namespace
}  // namespace kestrel::testing
