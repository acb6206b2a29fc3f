/*
 * Settles which process holds the machine library, then answers later starts from the window's
 * process. claimLibrary returns either the lock or, with a null lock, whether the process already
 * listening accepted the request to come to the front. The lock then moves into WindowInstance,
 * which serves the socket and passes front requests to the window.
 */
#include "ui/window_instance.h"

#include <chrono>
#include <thread>

#include "core/vm_error.h"
#include "engine/usb_devices.h"
#include "library/control_client.h"
#include "ui/main_window.h"

namespace kestrel::ui {

namespace {

// How long a second start waits for a window that holds the lock but does
// not answer yet: attempts, this far apart.
constexpr int connectAttempts = 150;
// 150 attempts with 100 ms between them wait about 15 seconds, plus the time the attempts take.
constexpr auto connectInterval = std::chrono::milliseconds(100);

// Discards the output of the exchange, of which only the exit code is used.
class Silent : public cli::CommandOutput {
public:
    void out(const std::string&) override {}
    void err(const std::string&) override {}
    void progress(double) override {}
    void endProgress() override {}
};

}  // namespace

LibraryClaim claimLibrary(const InstancePaths& paths, uid_t user) {
    prepareRuntimeFolder(paths, user);
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        if (auto client = cli::ControlClient::connect(paths.socket)) {
            Silent output;
            return LibraryClaim{nullptr, client->exchange({{"front", true}}, output) == cli::exitSuccess};
        }
        // Tried only once connecting has failed, so a listening process is asked first.
        if (auto lock = InstanceLock::tryTake(paths.lock, true)) return LibraryClaim{std::move(lock), false};
        // The holder of the lock is about to listen.
        std::this_thread::sleep_for(connectInterval);
    }
    throw VMError(
        "Another Kestrel VM process holds this machine library but does not answer. Wait for it to finish, or "
        "end it, then try again.",
        VMError::Kind::busy);
}

WindowInstance::WindowInstance(VMLibrary& library, std::shared_ptr<hv::Backend> backend, bool hasDisplay,
                               std::unique_ptr<InstanceLock> lock, uid_t user, const std::filesystem::path& socket,
                               MainWindow& window)
    : context_{library, std::move(backend), hasDisplay, [] { return USBDevices::scan(); }, &runs_},
      instance_(context_, std::move(lock), user) {
    // Connected before serving starts, so that no front request is emitted without a receiver.
    connect(&instance_, &Instance::frontRequested, &window, &MainWindow::bringToFront);
    instance_.serve(socket);
}

WindowInstance::~WindowInstance() = default;

}  // namespace kestrel::ui
