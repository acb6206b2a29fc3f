#include "library/instance_claim.h"

#include <chrono>
#include <thread>

#include "core/vm_error.h"

namespace kestrel {

namespace {

// How long a process waits for an instance that holds the lock but does not
// answer yet (it is still starting): attempts, this far apart.
constexpr int connectAttempts = 150;
constexpr auto connectInterval = std::chrono::milliseconds(100);

}  // namespace

InstanceClaim claimInstance(const InstancePaths& paths, uid_t user, bool serve) {
    // Without a folder nobody serves, and a process that does not serve
    // leaves nothing behind.
    if (!checkRuntimeFolder(paths.folder, user, serve)) return {};
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        if (auto client = cli::ControlClient::connect(paths.socket, user)) return {std::move(client), nullptr};
        if (serve) {
            if (auto lock = InstanceLock::tryTake(paths.lock, true)) return {nullptr, std::move(lock)};
        } else if (!InstanceLock::isHeld(paths.lock)) {
            return {};
        }
        // The holder of the lock is about to listen.
        std::this_thread::sleep_for(connectInterval);
    }
    throw VMError(
        "Another Kestrel VM process holds this machine library but does not answer. Wait for it to finish, or "
        "end it, then try again.",
        VMError::Kind::busy);
}

}  // namespace kestrel
