// The application window's own program. `kestrel-vm` without a command hands
// over to it (see window_launcher.h), so that the command line never loads
// the graphical libraries it does not use. It takes the same options.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/command_line.h"
#include "library/commands.h"
#include "library/storage_root.h"
#include "ui/desktop_application.h"

namespace {

std::filesystem::path workingDirectory() {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::filesystem::path("/") : current;
}

// An installation image named on the command line ("Open with" from a file
// manager): the one argument that is an existing file rather than an option
// or an option's value. It leaves the rest to the command-line parser.
std::optional<std::filesystem::path> takeImage(std::vector<std::string>& arguments) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument.empty() || argument.front() == '-') continue;
        if (index > 0 && arguments[index - 1] == "--data-root") continue;
        std::error_code error;
        if (!std::filesystem::is_regular_file(argument, error)) continue;
        const std::filesystem::path image = std::filesystem::absolute(argument, error);
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(index));
        return image;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto image = takeImage(arguments);
    const auto parsed = kestrel::cli::parseCommandLine(arguments, workingDirectory());
    if (const auto* usage = std::get_if<kestrel::cli::UsageError>(&parsed)) {
        std::fprintf(stderr, "%s\n%s\n", usage->message.c_str(), usage->hint.c_str());
        return kestrel::cli::exitUsage;
    }
    const auto& line = std::get<kestrel::cli::CommandLine>(parsed);
    if (line.invocation || line.verifyNative) {
        std::fputs("The window takes no command; use kestrel-vm for commands.\n", stderr);
        return kestrel::cli::exitUsage;
    }
    return kestrel::ui::runDesktop(argc, argv, line.dataRoot.value_or(kestrel::defaultStorageRoot()), image);
}
