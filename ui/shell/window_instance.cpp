/*
 * Claims a storage root for this process or hands the start over to the process that holds it. The
 * lock from claimLibrary goes on into WindowInstance, which serves commands on the window's
 * library and passes requests from later starts to the window.
 */
#include "ui/shell/window_instance.h"

#include "engine/usb_devices.h"
#include "library/instance_claim.h"
#include "ui/library_window/main_window.h"

namespace kestrel::ui {

namespace {

// Drops what the request would print; claimLibrary goes by the exit code alone.
class Silent : public cli::CommandOutput {
public:
    void out(const std::string&) override {}
    void err(const std::string&) override {}
    void progress(double) override {}
    void endProgress() override {}
};

}  // namespace

LibraryClaim claimLibrary(const InstancePaths& paths, uid_t user,
                          const std::optional<std::filesystem::path>& installer) {
    InstanceClaim claim = claimInstance(paths, user, true);
    // Without a client the lock is ours, and its ownership passes to the caller.
    if (!claim.client) return LibraryClaim{std::move(claim.lock), false};
    Silent output;
    nlohmann::json request{{"front", true}};
    if (installer) request["installer"] = installer->string();
    return LibraryClaim{nullptr, claim.client->exchange(request, output) == cli::exitSuccess};
}

// context_ points to runs_, and both are declared before instance_, so instance_ is destroyed
// first.
WindowInstance::WindowInstance(VMLibrary& library, std::shared_ptr<hv::Backend> backend, bool hasDisplay,
                               std::unique_ptr<InstanceLock> lock, uid_t user, const std::filesystem::path& socket,
                               MainWindow& window)
    : context_{library, std::move(backend), hasDisplay, [] { return USBDevices::scan(); }, &runs_},
      instance_(cli::commandRunner(context_), std::move(lock), user) {
    connect(&instance_, &Instance::frontRequested, &window, &MainWindow::bringToFront);
    connect(&instance_, &Instance::installerRequested, this, &WindowInstance::installerRequested);
    // Serving starts after the signals are connected, so that no request finds them without a
    // receiver.
    instance_.serve(socket);
}

WindowInstance::~WindowInstance() = default;

}  // namespace kestrel::ui
