#pragma once
// Whether a tool or program can be started from a path: asked before a
// start, so that a missing or unusable program is named rather than failing
// inside a launch.
#include <filesystem>

namespace kestrel {

// A regular file this process may execute; any error reading it counts as no.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace kestrel
