#pragma once
// What the application gives its windows besides the library: the settings
// the tool record is saved to, the native engine's backend (for the
// self-test), the panels and link opener, and the folder of the
// application's data files.
#include <filesystem>
#include <memory>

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
};

}  // namespace kestrel::ui
