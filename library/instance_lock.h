#pragma once
// Where the instance of a storage root is found: a private per-user runtime
// folder ($XDG_RUNTIME_DIR/kestrel-vm, else kestrel-vm in the user's cache
// folder) holding an advisory lock and a control socket, both named after the
// root. Whoever holds the lock serves the root; only the holder may replace
// the socket, so two processes starting at once never both serve. Nothing in
// the folder is trusted before the folder itself is checked: it decides who
// can plant a socket or a lock there.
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
    // A second lock in the storage root itself (".instance.lock"), held with
    // the first: processes with different runtime folders (a desktop session
    // and an SSH or su session of the same user) still find one instance.
    // It says where its holder listens. Empty: none.
    std::filesystem::path rootLock;
};

// The runtime folder for this user; nothing is created. An unset, empty or
// relative XDG_RUNTIME_DIR falls back to the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache): never a shared folder such as /tmp, where
// another user could create the name first. Empty when neither is known.
std::filesystem::path runtimeFolder(const std::optional<std::string>& xdgRuntimeDir,
                                    const std::optional<std::string>& xdgCacheHome,
                                    const std::optional<std::string>& home);
// The first 16 hex digits of the SHA-256 of the canonical storage root.
std::string instanceKey(const std::filesystem::path& canonicalRoot);
InstancePaths instancePaths(const std::filesystem::path& folder, const std::string& key,
                            const std::filesystem::path& canonicalRoot = {});

// The one check of the runtime folder, made by every process before it uses
// anything inside: the folder is a directory (not a link) that belongs to uid
// and that no other user may enter or write (mode 0700). With create, a
// missing folder is made first (with its missing parents, mode 0700).
// Without, a missing folder gives false: nobody serves from it. Throws
// VMError saying which check failed.
bool checkRuntimeFolder(const std::filesystem::path& folder, uid_t uid, bool create);

// A user as messages name one: "name, user ID 1001", or the ID alone.
std::string userName(uid_t uid);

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

    // Replaces the lock file's content (a note for whoever finds it held).
    void note(const std::string& text);
    // Holds other for as long as this lock is held.
    void holdWith(std::unique_ptr<InstanceLock> other) { companion_ = std::move(other); }

private:
    explicit InstanceLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
    std::unique_ptr<InstanceLock> companion_;
};

}  // namespace kestrel
