#pragma once
// What the application gives its windows besides the library: the settings
// the tool record is saved to, the native engine's backend (for the
// self-test), the panels and link opener, the folder of the application's
// data files, and the scan of the host's USB devices (tests hand in their own
// devices).
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "engine/usb_devices.h"

namespace kestrel {
class SettingsStore;
namespace hv {
class Backend;
}
}  // namespace kestrel

namespace kestrel::ui {

class Pick;

struct WindowContext {
    SettingsStore& settings;
    std::shared_ptr<hv::Backend> backend;
    Pick& pick;
    std::filesystem::path resources;
    std::function<std::vector<HostUSBDevice>()> scanUSB = USBDevices::scan;
};

}  // namespace kestrel::ui
