#pragma once
// Where the instance of a storage root is found: a private per-user runtime
// folder ($XDG_RUNTIME_DIR/kestrel-vm, else /tmp/kestrel-vm-<uid>) holding an
// advisory lock and a control socket, both named after the root. Whoever
// holds the lock serves the root; only the holder may replace the socket, so
// two processes starting at once never both serve.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrel {

struct InstancePaths {
    std::filesystem::path folder;
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// The runtime folder for this user; nothing is created. An unset, empty or
// relative XDG_RUNTIME_DIR falls back to the temporary folder.
std::filesystem::path runtimeFolder(const std::optional<std::string>& xdgRuntimeDir, uid_t uid,
                                    const std::filesystem::path& temporary = "/tmp");
// The first 16 hex digits of the SHA-256 of the canonical storage root.
std::string instanceKey(const std::filesystem::path& canonicalRoot);
InstancePaths instancePaths(const std::filesystem::path& folder, const std::string& key);

// Creates the folder with mode 0700, or accepts an existing one only when it
// is a directory (not a link) that belongs to uid; its mode is narrowed to
// 0700. Throws VMError otherwise, and when the socket path would not fit a
// Unix socket address.
void prepareRuntimeFolder(const InstancePaths& paths, uid_t uid);

// The advisory lock of one storage root, held until destroyed. Closed on
// exec, so that no engine process inherits it.
class InstanceLock {
public:
    // The lock when no other process holds it, null when one does. Without
    // create, a missing lock file means nobody holds it and gives null too.
    // Throws VMError when the file cannot be opened.
    static std::unique_ptr<InstanceLock> tryTake(const std::filesystem::path& file, bool create);
    // Whether some process holds the lock now (false when the file is missing).
    static bool isHeld(const std::filesystem::path& file);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
};

}  // namespace kestrel
