#pragma once
// What interrupted work leaves behind. Staging folders of a creation, a
// restore or a snapshot, and a partial memory file, stay where the store put
// them (a rollback may be the only copy of a machine); they are listed with
// the space they take and moved to the Trash only when asked. The private
// runtime folders of guests whose processes are gone are removed when an
// instance starts.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.h"

namespace kestrel {

enum class LeftoverKind { creation, restore, rollback, snapshot, memory };

// As the command line names the kind: "creation", "restore", "rollback",
// "snapshot", "memory".
std::string_view leftoverKindName(LeftoverKind kind);

struct Leftover {
    LeftoverKind kind = LeftoverKind::creation;
    std::filesystem::path path;
    std::uintmax_t bytes = 0;  // allocated on disk
    // The machine whose lease guards it, when it belongs to one.
    std::optional<UUID> machine;
};

// Leftovers above this many bytes together are worth a line in the window.
inline constexpr std::uintmax_t leftoverNoticeBytes = 1'000'000'000;

// Every leftover under the storage root, by path. Unreadable parts are
// skipped: this is a report, never a reason to fail.
std::vector<Leftover> findLeftovers(const std::filesystem::path& root);
std::uintmax_t totalBytes(const std::vector<Leftover>& leftovers);

// Bytes the file or tree takes on disk (holes of sparse files take none);
// links are counted as themselves, never followed.
std::uintmax_t allocatedBytes(const std::filesystem::path& path) noexcept;

struct CleanOutcome {
    std::vector<Leftover> moved;
    // Each one kept, with the sentence that says why.
    std::vector<std::pair<Leftover, std::string>> kept;
};

// How long a creation's staging folder must have been left alone before it
// counts as abandoned.
inline constexpr std::chrono::minutes creationQuiet{10};

// Moves each leftover to the Trash while holding its machine's lease; a
// machine whose lease is held elsewhere keeps its leftovers, and so do a
// creation that changed within creationQuiet and a rollback whose machine
// has no bundle. Blocking.
CleanOutcome moveLeftoversToTrash(const std::filesystem::path& root, const std::vector<Leftover>& leftovers);

// Runtime folders of user's guests (in parent, as the engine makes them)
// that no live process serves: none of their sockets is bound by a process,
// and the folder is older than grace, so that a start still on its way to
// its first socket keeps its folder.
std::vector<std::filesystem::path> staleRuntimeDirectories(uid_t user, const std::filesystem::path& parent,
                                                           std::chrono::seconds grace);
// Removes them from /tmp; errors are ignored.
void removeStaleRuntimeDirectories(uid_t user);

}  // namespace kestrel
