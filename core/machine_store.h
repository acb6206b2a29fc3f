#pragma once
// The storage root: machine bundles, their manifests, snapshots and locks.
// Holds no state besides the root; every call goes to the file system.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/durable_file.h"
#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_snapshot.h"

namespace kestrel {

// Bytes as the user reads sizes: GB of 2^30 bytes to one decimal, or whole
// MB (2^20 bytes) below a GB.
std::string readableSize(std::uint64_t bytes);

class MachineStore {
public:
    // Creates the root (mode 0700 for new directories) if it is missing.
    explicit MachineStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path bundle(const UUID& id) const;
    std::filesystem::path file(const UUID& id, const std::string& name) const;

    // Every machine under the root, newest first. One bad bundle fails all,
    // with an error that names its folder.
    std::vector<Machine> machines() const;
    // Rewrites the manifest atomically; does not validate.
    void save(const Machine& machine) const;
    // Writes a new machine's disk at the path given (a file that does not
    // exist yet); throws when it cannot.
    using DiskWriter = std::function<void(const std::filesystem::path& disk)>;
    // Adds what else a new machine starts with to its staged bundle (the
    // folder given); throws when it cannot.
    using BundleWriter = std::function<void(const std::filesystem::path& bundle)>;
    // Validates against the host, then creates the bundle with a sparse disk
    // of the machine's size, or with the disk writeDisk makes, and with what
    // addFiles adds.
    void create(const Machine& machine, const HostFacts& host, const DiskWriter& writeDisk = {},
                const BundleWriter& addFiles = {}) const;
    // Copies a machine at rest into a new bundle for copy (a machine of its
    // own id and name): disk, firmware variables and TPM, without saved
    // memory, log or snapshots. Takes the machine's lease while it copies.
    void clone(const Machine& machine, const Machine& copy, const DurableFiles::CopyProgress& progress = {}) const;

    // The folder that holds one snapshot: its record and its copy of the bundle.
    std::filesystem::path snapshotFolder(const MachineSnapshot& snapshot) const;
    // Newest first; one bad record fails all, naming its snapshot's folder.
    std::vector<MachineSnapshot> snapshots(const UUID& machineID) const;
    // Both copy a whole bundle, reporting the copy's progress as they go.
    MachineSnapshot snapshot(const Machine& machine, const std::string& name,
                             const DurableFiles::CopyProgress& progress = {}) const;
    void restore(const MachineSnapshot& snapshot, const Machine& machine,
                 const DurableFiles::CopyProgress& progress = {}) const;

private:
    void createStaged(const Machine& machine, const std::string& manifest, const std::filesystem::path& target,
                      const DiskWriter& writeDisk, const BundleWriter& addFiles) const;
    static void makeSparseDisk(const std::filesystem::path& disk, std::int64_t gib);
    void restoreFrom(const std::filesystem::path& source, const Machine& machine,
                     const DurableFiles::CopyProgress& progress) const;

    std::filesystem::path root_;
};

// A file-system failure that more free space would mend (ENOSPC, EDQUOT).
bool fullDisk(const std::error_code& code);
// "Could not finish this <operation>: <the system's words>. Nothing was
// changed; try again once the problem is solved."
std::string couldNotFinish(std::string_view operation, const std::error_code& code);

// Bytes this user may still write in folder; the most there is when unknown.
std::uint64_t freeSpace(const std::filesystem::path& folder);
// "There is not enough free space for this <operation>: it needs 12.4 GB and
// 3.1 GB are free.", with what folder has free now.
std::string notEnoughFreeSpace(std::string_view operation, std::uint64_t needed, const std::filesystem::path& folder);

}  // namespace kestrel
