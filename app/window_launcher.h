#pragma once
// Finds the window's program beside `kestrel-vm`: in the build tree it lies
// in the same folder, once installed in the private program folder.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel {

// Ends every sentence about a window that cannot start.
inline constexpr const char* windowAdvice =
    "Reinstall Kestrel VM, or use the command line: \"kestrel-vm help\" lists the commands.";

// `self` is the running kestrel-vm; `installedRelative` the installed
// window program's path relative to the folder of the installed kestrel-vm.
// Nothing when `self` is not absolute: its folder is unknown then, and a
// relative one would make a program of that name in the current folder run.
std::optional<std::filesystem::path> windowProgram(const std::filesystem::path& self,
                                                   const std::filesystem::path& installedRelative);

// Replaces this process with the window program, passing the same
// arguments. Returns only when that fails, with a sentence saying why.
std::string execWindow(const std::filesystem::path& program, int argc, char** argv);

}  // namespace kestrel
