/*
 * Looks for the window program in two places, then replaces the process with it; both steps report
 * failure by returning.
 */
#include "app/window_launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/executable_file.h"

namespace kestrel {

namespace {
constexpr const char* windowName = "kestrel-vm-window";
}  // namespace

std::optional<std::filesystem::path> windowProgram(const std::filesystem::path& self,
                                                   const std::filesystem::path& installedRelative) {
    if (!self.is_absolute()) return std::nullopt;
    const std::filesystem::path folder = self.parent_path();
    // The program in the same folder wins over the installed one. Normalizing works on the text
    // alone: /usr/bin with ../lib/x gives /usr/lib/x.
    for (const auto& candidate : {folder / windowName, (folder / installedRelative).lexically_normal()})
        if (isExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

std::string execWindow(const std::filesystem::path& program, int argc, char** argv) {
    // The program's path replaces argv[0], so copying starts at 1.
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    // execv finds the list's end by this null.
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
    return "Could not start the Kestrel VM window (" + program.string() + "): " + std::strerror(errno) + ". " +
           windowAdvice;
}

}  // namespace kestrel
