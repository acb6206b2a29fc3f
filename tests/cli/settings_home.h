#pragma once
// The configuration folder (XDG_CONFIG_HOME) of this test process and of the
// kestrel-vm processes it starts.
#include <filesystem>

namespace kestrel::testing {

inline std::filesystem::path settingsHome;

}  // namespace kestrel::testing
