/*
 * Finds what unfinished work left in a storage root, measures it and moves it to the trash.
 * findLeftovers only reads and recognizes items by name and place; moveLeftoversToTrash takes such
 * a list, but checks each item again under its machine's lease, because work may have started
 * since the search. A separate pair of functions at the end finds and removes a user's runtime
 * folders in which no socket is bound any more. File types are read without following links, so a
 * link to a folder does not count as a folder.
 */
#include "library/leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/bundle_file.h"
#include "core/bundle_files.h"
#include "core/machine_lease.h"
#include "core/vm_error.h"
#include "engine/runtime_directory.h"
#include "library/trash.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// A path that is missing or cannot be read gives false, not an exception.
bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

bool isRegular(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

// The machine a staged bundle copy belongs to, from its manifest. Read as any
// bundle file is: a named pipe in its place would hold the search forever.
std::optional<UUID> manifestID(const fs::path& bundle) {
    std::string text;
    try {
        text = readBundleFile(bundle / BundleFiles::manifest);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
    // the return below.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("id") || !document["id"].is_string()) return std::nullopt;
    return UUID::parse(document["id"].get<std::string>());
}

// The machine a staging folder's name begins with (".restore-<ID>-…"); older
// names hold only a random part.
std::optional<UUID> machineInName(const std::string& name, std::string_view prefix) {
    const std::string rest = name.substr(prefix.size());
    // A UUID's text has 36 characters, so the dash sits at index 36 and at least one character
    // must follow: 38 in all pass, 37 do not.
    if (rest.size() <= 37 || rest[36] != '-') return std::nullopt;
    return UUID::parse(rest.substr(0, 36));
}

// Whose staging folder this is: by its name, else by the manifest copied in.
std::optional<UUID> stagingMachine(const fs::path& folder, std::string_view prefix) {
    // The name comes first because it tells the machine even if the copy stopped before its
    // manifest was written.
    if (const auto named = machineInName(folder.filename().string(), prefix)) return named;
    return manifestID(folder);
}

void add(std::vector<Leftover>& found, LeftoverKind kind, const fs::path& path, std::optional<UUID> machine) {
    found.push_back(Leftover{kind, path, allocatedBytes(path), machine});
}

std::vector<fs::path> entries(const fs::path& directory) {
    std::vector<fs::path> list;
    std::error_code error;
    // An error ends the loop and keeps what was read so far; a missing directory gives an empty
    // list.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        list.push_back(it->path());
    return list;
}

// Paths of Unix sockets bound by live processes (of this network namespace).
std::set<std::string> boundSocketPaths() {
    std::set<std::string> paths;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        // The path is the last column, so a line ending in "12345 /run/a/s" gives "/run/a/s".
        // Unnamed sockets have no path and are skipped.
        const auto slash = line.find(" /");
        if (slash != std::string::npos) paths.insert(line.substr(slash + 1));
    }
    return paths;
}

// The latest change to the folder or to what it holds directly.
std::chrono::system_clock::time_point lastChange(const fs::path& folder) {
    const auto changed = [](const fs::path& path) {
        struct stat status {};
        // An entry that vanished counts as 1970, so it does not raise the maximum.
        if (::lstat(path.c_str(), &status) != 0) return std::chrono::system_clock::time_point{};
        return std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
    };
    // Writing to a file leaves its folder's own time alone, so the entries are looked at too.
    // Changes deeper down do not show.
    auto latest = changed(folder);
    for (const fs::path& entry : entries(folder)) latest = std::max(latest, changed(entry));
    return latest;
}

}  // namespace

std::string_view leftoverKindName(LeftoverKind kind) {
    switch (kind) {
        case LeftoverKind::creation:
            return "creation";
        case LeftoverKind::restore:
            return "restore";
        case LeftoverKind::rollback:
            return "rollback";
        case LeftoverKind::snapshot:
            return "snapshot";
        case LeftoverKind::memory:
            return "memory";
    }
    return "creation";
}

std::uintmax_t allocatedBytes(const fs::path& path) noexcept {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes. A sparse disk image thus counts with the space it takes, not its nominal length.
    std::uintmax_t bytes = static_cast<std::uintmax_t>(status.st_blocks) * 512;
    if (!S_ISDIR(status.st_mode)) return bytes;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        bytes += allocatedBytes(it->path());
    return bytes;
}

std::vector<Leftover> findLeftovers(const fs::path& root) {
    std::vector<Leftover> found;
    for (const fs::path& entry : entries(root)) {
        const std::string name = entry.filename().string();
        if (!isDirectory(entry)) continue;
        // A creation is matched to a machine by its name alone; without an ID there, it is later
        // moved without a lease.
        if (name.starts_with(".create-")) add(found, LeftoverKind::creation, entry, machineInName(name, ".create-"));
        if (name.starts_with(".restore-")) add(found, LeftoverKind::restore, entry, stagingMachine(entry, ".restore-"));
        if (name.starts_with(".rollback-"))
            add(found, LeftoverKind::rollback, entry, stagingMachine(entry, ".rollback-"));
        // The bundle itself is no leftover, only the pending session inside it. Its machine is
        // read from the bundle's name, "<ID>.kestrelvm". A dangling link in that place is reported
        // as well, since the link itself is what is tested.
        if (entry.extension() == ".kestrelvm") {
            const fs::path pending = entry / BundleFiles::sessionPending;
            std::error_code error;
            if (fs::exists(fs::symlink_status(pending, error)))
                add(found, LeftoverKind::memory, pending, UUID::parse(entry.stem().string()));
        }
    }
    // Never walked through a link: what it leads to is not the library's.
    if (isDirectory(root / "Snapshots"))
        for (const fs::path& machine : entries(root / "Snapshots")) {
            if (!isDirectory(machine)) continue;
            for (const fs::path& entry : entries(machine))
                if (entry.filename().string().starts_with(".pending-") && isDirectory(entry))
                    add(found, LeftoverKind::snapshot, entry, UUID::parse(machine.filename().string()));
        }
    // Directory order is unspecified; sorting gives the same list for the same content.
    std::sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) { return a.path < b.path; });
    return found;
}

std::uintmax_t totalBytes(const std::vector<Leftover>& leftovers) {
    std::uintmax_t total = 0;
    for (const Leftover& leftover : leftovers) total += leftover.bytes;
    return total;
}

// Each item stands alone: whatever throws for one puts it in kept with the message, and the loop
// goes on with the next.
CleanOutcome moveLeftoversToTrash(const fs::path& root, const std::vector<Leftover>& leftovers) {
    CleanOutcome outcome;
    for (const Leftover& leftover : leftovers) {
        try {
            // A creation holds no lease: one that changed lately may still be at work.
            if (leftover.kind == LeftoverKind::creation &&
                std::chrono::system_clock::now() - lastChange(leftover.path) < creationQuiet)
                throw VMError("It may be a machine being created right now. Try again in a few minutes.",
                              VMError::Kind::busy);
            // Lives to the end of this try block, so it covers both the rollback test and the
            // move. If the machine is busy, the constructor throws and the item is kept.
            std::optional<MachineLease> lease;
            if (leftover.machine) lease.emplace(root, *leftover.machine);
            // After a power cut in a restore, the rollback may be all that is left of the machine.
            if (leftover.kind == LeftoverKind::rollback &&
                (!leftover.machine ||
                 !isRegular(root / (leftover.machine->text() + ".kestrelvm") / BundleFiles::manifest)))
                throw VMError("It may be the only copy of its machine, whose bundle is missing.",
                              VMError::Kind::invalid);
            Trash::moveToTrash({leftover.path});
            // Reached only once the move has succeeded, so an item lands in either moved or kept.
            outcome.moved.push_back(leftover);
        } catch (const std::exception& error) {
            outcome.kept.emplace_back(leftover, error.what());
        }
    }
    return outcome;
}

// A folder is stale if it has the runtime prefix, is a real directory of this user, has not
// changed for the grace period, and holds no bound socket.
std::vector<fs::path> staleRuntimeDirectories(uid_t user, const fs::path& parent, std::chrono::seconds grace) {
    std::vector<fs::path> candidates;
    const auto now = std::chrono::system_clock::now();
    for (const fs::path& entry : entries(parent)) {
        if (!entry.filename().string().starts_with(runtimePrefix)) continue;
        struct stat status {};
        if (::lstat(entry.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != user) continue;
        const auto changed = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
        // Spares a folder whose owner has just made it and not bound its socket yet. With a grace
        // of 10 minutes, one changed 9 minutes ago is skipped; so is one dated in the future.
        if (now - changed < grace) continue;
        candidates.push_back(entry);
    }
    if (candidates.empty()) return candidates;
    std::sort(candidates.begin(), candidates.end());
    // Read after the candidates are collected, so that a socket bound during the search is still
    // seen.
    const std::set<std::string> bound = boundSocketPaths();
    std::vector<fs::path> stale;
    for (const fs::path& directory : candidates) {
        // The slash keeps "/run/a-1" from matching "/run/a-10/s".
        const std::string inside = directory.string() + "/";
        // Paths below the directory sort together, starting at the first one not less than inside.
        // If that one lies elsewhere, none is below it.
        const auto next = bound.lower_bound(inside);
        if (next == bound.end() || !next->starts_with(inside)) stale.push_back(directory);
    }
    return stale;
}

void removeStaleRuntimeDirectories(uid_t user) {
    for (const fs::path& directory : staleRuntimeDirectories(user, runtimeParent(), std::chrono::minutes(10)))
        removeRuntimeDirectory(directory);
}

}  // namespace kestrel
