#include "library/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <cstring>

#include "core/vm_error.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// Bytes of a socket path, the terminating zero included, that every Unix
// socket address holds.
constexpr std::size_t socketPathLimit = 104;

std::string systemError() { return std::strerror(errno); }

// Opened without following a link; an open that fails for a missing file
// gives -1 with errno ENOENT.
int openLockFile(const fs::path& file, bool create) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int descriptor = ::open(file.c_str(), flags, 0600);
    if (descriptor < 0 && !(errno == ENOENT && !create))
        throw VMError("Could not open the instance lock " + file.string() + ": " + systemError(), VMError::Kind::io);
    return descriptor;
}

}  // namespace

fs::path runtimeFolder(const std::optional<std::string>& xdgRuntimeDir, uid_t uid, const fs::path& temporary) {
    if (xdgRuntimeDir && !xdgRuntimeDir->empty() && fs::path(*xdgRuntimeDir).is_absolute())
        return fs::path(*xdgRuntimeDir) / "kestrel-vm";
    return temporary / ("kestrel-vm-" + std::to_string(uid));
}

std::string instanceKey(const fs::path& canonicalRoot) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(canonicalRoot.string()), QCryptographicHash::Sha256);
    return digest.toHex().left(16).toStdString();
}

InstancePaths instancePaths(const fs::path& folder, const std::string& key) {
    return InstancePaths{folder, folder / (key + ".lock"), folder / (key + ".socket")};
}

void prepareRuntimeFolder(const InstancePaths& paths, uid_t uid) {
    const fs::path& folder = paths.folder;
    if (paths.socket.string().size() + 1 > socketPathLimit)
        throw VMError("The control socket " + paths.socket.string() +
                          " is too long for a Unix socket. Point XDG_RUNTIME_DIR at a shorter folder.",
                      VMError::Kind::unsupported);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw VMError("Could not create the runtime folder " + folder.string() + ": " + systemError(),
                      VMError::Kind::io);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        throw VMError("Could not read the runtime folder " + folder.string() + ": " + systemError(), VMError::Kind::io);
    if (!S_ISDIR(status.st_mode) || status.st_uid != uid)
        throw VMError("The runtime folder " + folder.string() +
                          " is not a folder of yours (it may be a link or belong to another user). Remove it, then "
                          "try again.",
                      VMError::Kind::invalid);
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        throw VMError("Could not close the runtime folder " + folder.string() + " to other users: " + systemError(),
                      VMError::Kind::io);
}

std::unique_ptr<InstanceLock> InstanceLock::tryTake(const fs::path& file, bool create) {
    const int descriptor = openLockFile(file, create);
    if (descriptor < 0) return nullptr;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK) return nullptr;
        errno = error;
        throw VMError("Could not lock " + file.string() + ": " + systemError(), VMError::Kind::io);
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(descriptor));
}

bool InstanceLock::isHeld(const fs::path& file) {
    const int descriptor = openLockFile(file, false);
    if (descriptor < 0) return false;
    const bool held = ::flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return held;
}

InstanceLock::~InstanceLock() { ::close(descriptor_); }

}  // namespace kestrel
