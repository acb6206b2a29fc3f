// The application's entry: reads the command line, chooses the storage root
// and either runs a kestrel-vm command, runs the native engine's self-test
// ("--verify-native": prints its report and exits with its status) or,
// without a command, starts the application window.
#include <unistd.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/process_parts.h"
#include "app/qt_settings_store.h"
#include "app/window_launcher.h"
#include "core/host_facts.h"
#include "core/machine_store.h"
#include "engine/usb_devices.h"
#include "engine/verification.h"
#include "library/cli/command_line.h"
#include "library/cli/command_main.h"
#include "library/cli/commands.h"
#include "library/instance_lock.h"
#include "library/storage_root.h"

namespace fs = std::filesystem;
using namespace kestrel;

namespace {

QCoro::Task<> verify(fs::path root, std::shared_ptr<hv::Backend> backend, HostFacts host) {
    const int status = co_await Verification::run(std::move(root), std::move(backend), host);
    QCoreApplication::exit(status);
}

fs::path workingDirectory() {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    return error ? fs::path("/") : current;
}

bool environmentHas(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// A question the window would ask, asked on the terminal; nothing when there
// is none to ask on.
std::optional<bool> confirm(const std::string& question) {
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return std::nullopt;
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

}  // namespace

int main(int argc, char** argv) {
    // The bytes as given: paths need not be text in any encoding.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto parsed = cli::parseCommandLine(arguments, workingDirectory());
    if (const auto* usage = std::get_if<cli::UsageError>(&parsed)) {
        std::fprintf(stderr, "%s\n%s\n", usage->message.c_str(), usage->hint.c_str());
        return cli::exitUsage;
    }
    const cli::CommandLine& line = std::get<cli::CommandLine>(parsed);
    if (line.version) {
        std::fputs(cli::versionLine().c_str(), stdout);
        return 0;
    }

    // Without a command the window's own program takes over this process: the
    // command line stays free of the graphical libraries.
    if (!line.invocation && !line.verifyNative) {
        if (!environmentHas("DISPLAY") && !environmentHas("WAYLAND_DISPLAY") && !environmentHas("QT_QPA_PLATFORM")) {
            std::fputs(
                "Kestrel VM needs a desktop session for its window. Without one, use the command line: "
                "\"kestrel-vm help\" lists the commands, and \"kestrel-vm run MACHINE --headless\" runs a machine "
                "without a window.\n",
                stderr);
            return 1;
        }
        std::error_code error;  // an unreadable link leaves the path empty: no window program
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        const auto window = windowProgram(self, KESTREL_WINDOW_RELATIVE);
        if (!window) {
            std::fprintf(stderr, "The Kestrel VM window is not installed beside kestrel-vm. %s\n", windowAdvice);
            return 1;
        }
        std::fprintf(stderr, "%s\n", execWindow(*window, argc, argv).c_str());
        return 1;
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QtSettingsStore::application);
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTREL_VERSION));
    const fs::path root = line.dataRoot.value_or(defaultStorageRoot());

    const ProcessParts parts = makeProcessParts();
    const HostFacts host = parts.host;
    const auto& settings = parts.settings;
    const auto& backend = parts.backend;

    if (line.invocation && !line.verifyNative) {
        cli::ProcessFacts facts{*settings,
                                backend,
                                host,
                                environmentHas("DISPLAY") || environmentHas("WAYLAND_DISPLAY"),
                                parts.runtimeFolder,
                                ::getuid(),
                                workingDirectory(),
                                &USBDevices::scan,
                                &confirm};
        return cli::runCommand(line, root, facts);
    }

    std::unique_ptr<MachineStore> store;
    try {
        store = std::make_unique<MachineStore>(root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Could not open machine storage: %s\n", error.what());
        return 1;
    }

    QTimer::singleShot(0, [root = store->root(), backend, host] { verify(root, backend, host); });
    return app.exec();
}
