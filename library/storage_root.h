#pragma once
// The storage root when no "--data-root" names one: the per-user data folder
// ($XDG_DATA_HOME, usually ~/.local/share) with "Kestrel VM/Virtual Machines".
#include <filesystem>

namespace kestrel {

std::filesystem::path defaultStorageRoot();

}  // namespace kestrel
