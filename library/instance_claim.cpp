#include "library/instance_claim.h"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/bundle_file.h"
#include "core/vm_error.h"

namespace kestrel {

namespace {

// How long a process waits for an instance that holds the lock but does not
// answer yet (it is still starting): attempts, this far apart.
constexpr int connectAttempts = 150;
constexpr auto connectInterval = std::chrono::milliseconds(100);

// What the holder of the storage root's lock wrote into it.
struct RootNote {
    std::filesystem::path socket;
    std::filesystem::path folder;
    long long process = 0;
};

std::optional<RootNote> readRootNote(const std::filesystem::path& file) {
    try {
        const auto json = nlohmann::json::parse(readBundleFile(file, 64 * 1024));
        RootNote note{json.at("socket").get<std::string>(), json.at("folder").get<std::string>(),
                      json.at("process").get<long long>()};
        return note;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The instance of another session (another runtime folder) that holds the
// root's lock, reached through the socket its note names. Nothing when the
// root's lock is free or names this session's own socket.
std::unique_ptr<cli::ControlClient> otherSession(const InstancePaths& paths, uid_t user,
                                                 std::optional<RootNote>& found) {
    found.reset();
    if (paths.rootLock.empty() || !InstanceLock::isHeld(paths.rootLock)) return nullptr;
    found = readRootNote(paths.rootLock);
    if (!found || found->socket == paths.socket) return nullptr;
    // Its folder is checked as this session's own would be.
    if (!checkRuntimeFolder(found->folder, user, false)) return nullptr;
    return cli::ControlClient::connect(found->socket, user);
}

std::unique_ptr<InstanceLock> takeBoth(const InstancePaths& paths) {
    auto lock = InstanceLock::tryTake(paths.lock, true);
    if (!lock || paths.rootLock.empty()) return lock;
    auto rootLock = InstanceLock::tryTake(paths.rootLock, true);
    if (!rootLock) return nullptr;  // another session serves: its note tells where
    rootLock->note(nlohmann::json{{"socket", paths.socket.string()},
                                  {"folder", paths.folder.string()},
                                  {"process", static_cast<long long>(::getpid())}}
                       .dump());
    lock->holdWith(std::move(rootLock));
    return lock;
}

}  // namespace

InstanceClaim claimInstance(const InstancePaths& paths, uid_t user, bool serve) {
    // Without a folder nobody serves from this session, and a process that
    // does not serve leaves nothing behind.
    const bool folder = checkRuntimeFolder(paths.folder, user, serve);
    std::optional<RootNote> note;
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        if (folder)
            if (auto client = cli::ControlClient::connect(paths.socket, user)) return {std::move(client), nullptr};
        if (auto client = otherSession(paths, user, note)) return {std::move(client), nullptr};
        if (serve) {
            if (auto lock = takeBoth(paths)) return {nullptr, std::move(lock)};
        } else if (!(folder && InstanceLock::isHeld(paths.lock)) &&
                   (paths.rootLock.empty() || !InstanceLock::isHeld(paths.rootLock))) {
            return {};
        }
        // The holder of the lock is about to listen.
        std::this_thread::sleep_for(connectInterval);
    }
    if (note && note->socket != paths.socket)
        throw VMError("Kestrel VM process " + std::to_string(note->process) +
                          " serves this machine library from another session (its runtime folder is " +
                          note->folder.string() +
                          ") and cannot be reached from here. Use that session, or end that process, then try again.",
                      VMError::Kind::busy);
    throw VMError(
        "Another Kestrel VM process holds this machine library but does not answer. Wait for it to finish, or "
        "end it, then try again.",
        VMError::Kind::busy);
}

}  // namespace kestrel
