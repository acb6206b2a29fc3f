#include "core/machine_store.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "core/bundle_file.h"
#include "core/bundle_files.h"
#include "core/decoding_error.h"
#include "core/durable_file.h"
#include "core/fault_injection.h"
#include "core/host_facts.h"
#include "core/machine_lease.h"
#include "core/manifest_codec.h"
#include "core/vm_error.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A file-system step; a test may make it fail with an injected errno.
void step(std::string_view name, const fs::path& path) {
    if (const int injected = FaultPoints::point(name)) fail("Could not complete the change", path, injected);
}

// Removes a staging directory when the operation leaves, however it leaves.
class Staging {
public:
    explicit Staging(fs::path path) : path_(std::move(path)) {}
    ~Staging() { DurableFiles::removeQuietly(path_); }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const fs::path& path() const { return path_; }
    // Leaves the path in place on the way out.
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

// Once the publishing rename is done the change has happened, and the
// operation has succeeded: a failed fsync of the folder leaves only its
// durability in doubt. It is not reported, and the caller deletes nothing that
// a power cut could make the only copy. A test may make the fsync fail here.
bool syncPublished(std::string_view point, const fs::path& directory) noexcept {
    try {
        step(point, directory);
        DurableFiles::syncDirectory(directory);
        return true;
    } catch (...) {
        return false;
    }
}

// Writes a file into a staging folder that is about to be published. The
// folder's fsync also makes its other new entries durable, so unlike a save
// its failure fails the operation: nothing has been published yet.
void writeStaged(const fs::path& path, std::string_view bytes) {
    if (const std::error_code unsaved = DurableFiles::atomicWrite(path, bytes))
        throw fs::filesystem_error("Could not save the folder", path.parent_path(), unsaved);
}

// Reads one item of a listing. Its failure, of whatever origin, names the
// item's folder, so that the user can find the one that breaks the listing;
// the error keeps its type and kind.
template <typename Read>
auto readListed(const fs::path& folder, const std::string& what, const Read& read) -> decltype(read()) {
    const std::string name = folder.filename().string();
    try {
        return read();
    } catch (const DecodingError& error) {
        throw DecodingError(error.kind(), name + ": " + error.what());
    } catch (const fs::filesystem_error& error) {
        throw fs::filesystem_error(name + ": Could not read the " + what, error.path1(), error.code());
    }
}

// A copy on a file system that clones files shares their data and needs
// almost no room; there only a failure of the copy tells.
bool clonesFiles(const fs::path& folder) {
    struct statfs status {};
    return ::statfs(folder.c_str(), &status) == 0 &&
           (status.f_type == BTRFS_SUPER_MAGIC || status.f_type == XFS_SUPER_MAGIC);
}

// Runs a copying operation, first comparing what it copies with the free
// space where the copy goes, and turns the file system's failures into plain
// sentences: a full disk says how much room is missing, and no failure shows
// a staging path. An error that is already a sentence passes unchanged.
template <typename Work>
auto copying(std::string_view operation, const fs::path& source, const fs::path& folder, const Work& work) {
    std::uint64_t needed = 0;
    try {
        needed = DurableFiles::treeDataBytes(source);
    } catch (const fs::filesystem_error& error) {
        throw VMError("Could not read " + source.string() + " for this " + std::string(operation) + ": " +
                          error.code().message() + ".",
                      VMError::Kind::io);
    }
    if (!clonesFiles(folder) && needed > freeSpace(folder))
        throw VMError(notEnoughFreeSpace(operation, needed, folder), VMError::Kind::io);
    try {
        return work();
    } catch (const fs::filesystem_error& error) {
        if (fullDisk(error.code())) throw VMError(notEnoughFreeSpace(operation, needed, folder), VMError::Kind::io);
        throw VMError(couldNotFinish(operation, error.code()), VMError::Kind::io);
    }
}

// The manifest as written, within the bound every reader keeps to: a
// manifest beyond it could not be read back, and the whole library would not
// list.
std::string boundedManifest(const Machine& machine) {
    std::string manifest = encodeManifest(machine);
    if (manifest.size() > bundleRecordLimit)
        throw VMError("This machine's settings take more than " + std::to_string(bundleRecordLimit >> 20) +
                          " MiB, more than Kestrel VM keeps. Shorten its notes, then try again.",
                      VMError::Kind::invalid);
    return manifest;
}

}  // namespace

bool fullDisk(const std::error_code& code) { return code == std::errc::no_space_on_device || code.value() == EDQUOT; }

std::string couldNotFinish(std::string_view operation, const std::error_code& code) {
    return "Could not finish this " + std::string(operation) + ": " + code.message() +
           ". Nothing was changed; try again once the problem is solved.";
}

std::uint64_t freeSpace(const fs::path& folder) {
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::string notEnoughFreeSpace(std::string_view operation, std::uint64_t needed, const fs::path& folder) {
    return "There is not enough free space for this " + std::string(operation) + ": it needs " + readableSize(needed) +
           " and " + readableSize(freeSpace(folder)) + " are free.";
}

MachineStore::MachineStore(fs::path root) : root_(std::move(root)) {
    // A file given as the library (a mistyped --data-root) is named as such,
    // not as a failed folder creation.
    std::error_code error;
    if (fs::exists(root_, error) && !fs::is_directory(root_, error))
        throw VMError("The machine library " + root_.string() + " is not a folder. Choose a folder with --data-root.",
                      VMError::Kind::invalid);
    DurableFiles::makeDirectories(root_, 0700);
}

fs::path MachineStore::bundle(const UUID& id) const { return root_ / (id.text() + ".kestrelvm"); }

fs::path MachineStore::file(const UUID& id, const std::string& name) const { return bundle(id) / name; }

std::vector<Machine> MachineStore::machines() const {
    std::vector<Machine> machines;
    for (const auto& entry : fs::directory_iterator(root_)) {
        if (entry.path().extension() != ".kestrelvm") continue;
        Machine machine = readListed(entry.path(), "manifest", [&] {
            return decodeManifest(readBundleFile(entry.path() / BundleFiles::manifest));
        });
        const std::string directory = entry.path().filename().string();
        if (directory != machine.id.text() + ".kestrelvm")
            throw VMError("A machine bundle has a mismatched identity: " + directory, VMError::Kind::invalid);
        if (machine.schemaVersion != 1)
            throw VMError(machine.name + " was saved by a newer app. Update Kestrel VM to open it.",
                          VMError::Kind::invalid);
        machines.push_back(std::move(machine));
    }
    std::stable_sort(machines.begin(), machines.end(),
                     [](const Machine& a, const Machine& b) { return a.createdAt > b.createdAt; });
    return machines;
}

void MachineStore::save(const Machine& machine) const {
    if (!itemExists(bundle(machine.id))) throw VMError("The machine bundle is missing.", VMError::Kind::io);
    // Once the new manifest is in place the save has happened, durable or not.
    const std::string manifest = boundedManifest(machine);
    (void)DurableFiles::atomicWrite(file(machine.id, BundleFiles::manifest), manifest);
}

void MachineStore::create(const Machine& machine, const HostFacts& host, const DiskWriter& writeDisk,
                          const BundleWriter& addFiles) const {
    machine.validate(host.activeCPUs, host.physicalMemory);
    const std::string manifest = boundedManifest(machine);
    const fs::path target = bundle(machine.id);
    if (itemExists(target)) throw VMError("A machine with this identity already exists.", VMError::Kind::invalid);

    try {
        createStaged(machine, manifest, target, writeDisk, addFiles);
    } catch (const fs::filesystem_error& error) {
        // The failure is told in plain words: the staging folder it names
        // is gone by now and means nothing to the user.
        if (fullDisk(error.code()))
            throw VMError("There is not enough free space to create this machine. Free some space on " +
                              root_.string() + ", then try again.",
                          VMError::Kind::io);
        throw VMError("Could not create this machine: " + error.code().message() +
                          ". Nothing was changed; try again once the problem is solved.",
                      VMError::Kind::io);
    }
}

void MachineStore::createStaged(const Machine& machine, const std::string& manifest, const fs::path& target,
                                const DiskWriter& writeDisk, const BundleWriter& addFiles) const {
    // Under the new machine's lease and named after it, so that a clean-up
    // never takes a creation at work for a leftover.
    MachineLease lease(root_, machine.id);
    Staging staging(root_ / (".create-" + machine.id.text() + "-" + UUID::random().text().substr(0, 8)));
    step("create.stage", staging.path());
    if (::mkdir(staging.path().c_str(), 0700) != 0) fail("Could not create the folder", staging.path(), errno);

    const fs::path disk = staging.path() / BundleFiles::disk;
    if (writeDisk) {
        writeDisk(disk);
    } else {
        makeSparseDisk(disk, machine.diskGiB);
    }
    if (addFiles) addFiles(staging.path());

    step("create.manifest", staging.path());
    writeStaged(staging.path() / BundleFiles::manifest, manifest);

    step("create.publish", target);
    DurableFiles::renameNoReplace(staging.path(), target);
    syncPublished("create.published", root_);
}

void MachineStore::makeSparseDisk(const fs::path& disk, std::int64_t gib) {
    const int fd =
        FaultPoints::point("create.disk") ? -1 : ::open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw VMError("Could not create the virtual disk.", VMError::Kind::io);
    // Setting the length writes no data, so the image stays sparse.
    int sizeError = FaultPoints::point("create.size");
    if (sizeError == 0 && ::ftruncate(fd, static_cast<off_t>(gib) << 30) != 0) sizeError = errno;
    ::close(fd);
    if (sizeError != 0) fail("Could not size the virtual disk", disk, sizeError);
}

void MachineStore::clone(const Machine& machine, const Machine& copy,
                         const DurableFiles::CopyProgress& progress) const {
    if (copy.id == machine.id) throw VMError("A copy needs an identity of its own.", VMError::Kind::invalid);
    const std::string manifest = boundedManifest(copy);
    const fs::path target = bundle(copy.id);
    if (itemExists(target)) throw VMError("A machine with this identity already exists.", VMError::Kind::invalid);
    MachineLease lease(root_, machine.id);
    const fs::path source = bundle(machine.id);
    checkBundleFiles(source);
    // Saved memory belongs to the running guest it was taken from, and the
    // log to its runs: neither is the copy's.
    // An unfinished express installation's script is not the copy's either.
    const std::set<fs::path> leftOut{BundleFiles::sessionState, BundleFiles::sessionPending, BundleFiles::windowsLog,
                                     BundleFiles::manifest, BundleFiles::expressFolder};
    std::vector<fs::path> items;
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(source)) {
        if (leftOut.contains(entry.path().filename())) continue;
        items.push_back(entry.path().filename());
        total += entry.is_directory() ? DurableFiles::treeDataBytes(entry.path())
                                      : DurableFiles::fileDataBytes(entry.path());
    }
    copying("copy", source, root_, [&] {
        MachineLease copyLease(root_, copy.id);
        Staging staging(root_ / (".create-" + copy.id.text() + "-" + UUID::random().text().substr(0, 8)));
        step("clone.stage", staging.path());
        if (::mkdir(staging.path().c_str(), 0700) != 0) fail("Could not create the folder", staging.path(), errno);
        std::uint64_t before = 0;
        for (const fs::path& item : items) {
            step("clone.copy", staging.path());
            const fs::path from = source / item;
            const std::uint64_t size =
                fs::is_directory(from) ? DurableFiles::treeDataBytes(from) : DurableFiles::fileDataBytes(from);
            const DurableFiles::CopyProgress whole = [&](std::uint64_t done, std::uint64_t) {
                if (progress) progress(before + done, total);
            };
            if (fs::is_directory(from))
                DurableFiles::copyTree(from, staging.path() / item, whole);
            else
                DurableFiles::copyFile(from, staging.path() / item, whole);
            before += size;
        }
        step("clone.manifest", staging.path());
        writeStaged(staging.path() / BundleFiles::manifest, manifest);
        step("clone.publish", target);
        DurableFiles::renameNoReplace(staging.path(), target);
        syncPublished("clone.published", root_);
    });
}

fs::path MachineStore::snapshotFolder(const MachineSnapshot& snapshot) const {
    return root_ / "Snapshots" / snapshot.machineID.text() / (snapshot.id.text() + ".snapshot");
}

std::vector<MachineSnapshot> MachineStore::snapshots(const UUID& machineID) const {
    const fs::path directory = root_ / "Snapshots" / machineID.text();
    std::vector<MachineSnapshot> snapshots;
    if (!itemExists(directory)) return snapshots;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() != ".snapshot") continue;
        snapshots.push_back(readListed(entry.path(), "snapshot record", [&] {
            return decodeSnapshotRecord(readBundleFile(entry.path() / BundleFiles::snapshotRecord));
        }));
    }
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const MachineSnapshot& a, const MachineSnapshot& b) { return a.createdAt > b.createdAt; });
    return snapshots;
}

MachineSnapshot MachineStore::snapshot(const Machine& machine, const std::string& name,
                                       const DurableFiles::CopyProgress& progress) const {
    MachineLease lease(root_, machine.id);
    // A disk that is a link would be copied as the link, not as the data.
    checkBundleFiles(bundle(machine.id));
    const MachineSnapshot record = MachineSnapshot::make(machine.id, name);
    const fs::path directory = root_ / "Snapshots" / machine.id.text();
    return copying("snapshot", bundle(machine.id), root_, [&] {
        fs::create_directories(directory);

        Staging staging(directory / (".pending-" + record.id.text()));
        step("snapshot.stage", staging.path());
        fs::create_directory(staging.path());

        step("snapshot.copy", staging.path());
        DurableFiles::copyTree(bundle(machine.id), staging.path() / BundleFiles::snapshotBundle, progress);

        step("snapshot.record", staging.path());
        writeStaged(staging.path() / BundleFiles::snapshotRecord, encodeSnapshotRecord(record));

        step("snapshot.publish", staging.path());
        DurableFiles::renameNoReplace(staging.path(), directory / (record.id.text() + ".snapshot"));
        syncPublished("snapshot.published", directory);
        return record;
    });
}

void MachineStore::restore(const MachineSnapshot& snapshot, const Machine& machine,
                           const DurableFiles::CopyProgress& progress) const {
    if (snapshot.machineID != machine.id)
        throw VMError("This snapshot belongs to a different machine.", VMError::Kind::invalid);
    MachineLease lease(root_, machine.id);
    const fs::path source = snapshotFolder(snapshot) / BundleFiles::snapshotBundle;
    // What is published must be the bundle's own files: a link in the
    // snapshot would leave the disk as it is while the restore "succeeds".
    checkBundleFiles(source);
    copying("restore", source, root_, [&] { restoreFrom(source, machine, progress); });
}

void MachineStore::restoreFrom(const fs::path& source, const Machine& machine,
                               const DurableFiles::CopyProgress& progress) const {
    const fs::path live = bundle(machine.id);
    // Named after the machine from the first byte: whoever finds them knows
    // whose lease decides whether they are still at work.
    const std::string unique = UUID::random().text().substr(0, 8);
    Staging restoring(root_ / (".restore-" + machine.id.text() + "-" + unique));
    const fs::path rollback = root_ / (".rollback-" + machine.id.text() + "-" + unique);

    step("restore.copy", restoring.path());
    DurableFiles::copyTree(source, restoring.path(), progress);

    // Read from the snapshot, which the copy equals, so that no failure
    // names the staging folder.
    step("restore.verify", restoring.path());
    const Machine restored = decodeManifest(readBundleFile(source / BundleFiles::manifest));
    if (restored.id != machine.id || restored.schemaVersion != 1)
        throw VMError("The snapshot has an invalid machine identity or format.", VMError::Kind::invalid);

    // One atomic exchange: at every moment the live path holds either the
    // whole old bundle or the whole new one, even if the process dies here.
    const int injected = FaultPoints::point("restore.exchange");
    if (injected != 0 && injected != EINVAL) fail("Could not complete the change", live, injected);
    if (injected == 0 && DurableFiles::exchange(restoring.path(), live)) {
        // The staging path now holds the previous bundle. The Staging guard
        // removes it once the exchange is durable; until then it may be the
        // only bundle left after a power cut, so it stays, as a rollback.
        if (!syncPublished("restore.exchanged", root_)) {
            std::error_code ignored;
            fs::rename(restoring.path(), rollback, ignored);
            restoring.keep();
        }
        return;
    }

    // Without exchange support: move the live bundle aside, then the copy in.
    step("restore.retire", live);
    DurableFiles::renameNoReplace(live, rollback);
    try {
        step("restore.publish", live);
        DurableFiles::renameNoReplace(restoring.path(), live);
    } catch (...) {
        try {
            step("restore.putBack", live);
            DurableFiles::renameNoReplace(rollback, live);
        } catch (...) {
            throw VMError("Restore failed. Your original machine is preserved at " + rollback.string() + ".",
                          VMError::Kind::io);
        }
        DurableFiles::syncDirectory(root_);
        throw;
    }
    if (syncPublished("restore.published", root_)) DurableFiles::removeQuietly(rollback);
}

std::string readableSize(std::uint64_t bytes) {
    char text[32];
    if (bytes >= (1ull << 30))
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1ull << 30));
    else
        std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / (1ull << 20));
    return text;
}

}  // namespace kestrel
