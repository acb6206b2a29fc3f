#pragma once
// Where a kestrel-vm command runs: handed to the instance that serves the
// storage root when there is one; otherwise in this process, which becomes
// the instance itself for `run`. The application's entry hands in what it
// owns: settings, the native engine's backend and the host's facts.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/host_facts.h"
#include "engine/usb_devices.h"
#include "library/cli/command_line.h"

namespace kestrel {

class SettingsStore;
namespace hv {
class Backend;
}

namespace cli {

struct ProcessFacts {
    SettingsStore& settings;
    std::shared_ptr<hv::Backend> backend;
    HostFacts host;
    bool hasDisplay = false;              // DISPLAY or WAYLAND_DISPLAY is set
    std::filesystem::path runtimeFolder;  // where instances of this user are found (runtimeFolder())
    uid_t user = 0;
    std::filesystem::path workingDirectory;
    std::function<std::vector<HostUSBDevice>()> scanUSB;
    // Asks the question on the terminal and gives the answer (true for yes);
    // nothing when there is no terminal to ask on.
    std::function<std::optional<bool>(const std::string& question)> confirm;
};

// What a command that asks first says when it cannot ask and was not given
// --yes; nothing for a command that does not ask.
std::optional<std::string_view> unconfirmedRefusal(Command command);

// Runs the command of line (which has one) on the library at root and
// returns the exit status. Work in this process runs in the Qt event loop.
int runCommand(const CommandLine& line, const std::filesystem::path& root, ProcessFacts& facts);

}  // namespace cli
}  // namespace kestrel
