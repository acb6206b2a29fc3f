// The application window's own program. `kestrel-vm` without a command hands
// over to it (see window_launcher.h), so that the command line never loads
// the graphical libraries it does not use. It takes the same options.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/process_parts.h"
#include "library/cli/command_line.h"
#include "library/cli/commands.h"
#include "library/storage_root.h"
#include "ui/shell/desktop_application.h"

namespace {

std::filesystem::path workingDirectory() {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::filesystem::path("/") : current;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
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
    const kestrel::ProcessParts parts = kestrel::makeProcessParts();
    return kestrel::ui::runDesktop(argc, argv, line.dataRoot.value_or(kestrel::defaultStorageRoot()),
                                   {*parts.settings, parts.backend, parts.host, parts.runtimeFolder}, line.installer);
}
