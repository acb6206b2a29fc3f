#pragma once
// A session's private directory for its control sockets. It lives directly
// under /tmp with a short name so that socket paths stay far below the
// 104-byte limit of a Unix-domain address.
#include <filesystem>

namespace kestrel {

// Where runtime folders live, and how their names begin.
inline constexpr const char* runtimePrefix = "krl-";
inline std::filesystem::path runtimeParent() { return "/tmp"; }

// Creates "/tmp/krl-" + the first 12 characters of a fresh random UUID, mode
// 0700. Throws std::filesystem::filesystem_error (for example on a name clash).
std::filesystem::path createRuntimeDirectory();

// Removes the directory and everything in it; errors are ignored.
void removeRuntimeDirectory(const std::filesystem::path& directory) noexcept;

}  // namespace kestrel
