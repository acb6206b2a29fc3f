/*
 * Works out where a storage root's lock and socket live, checks the folder around them, and wraps
 * flock in an object that holds the lock for its lifetime. runtimeFolder and instanceKey supply
 * the parts that instancePaths joins; checkRuntimeFolder has to pass before those paths are used.
 * The kernel ties the lock to the open descriptor, so it also goes when the process dies, and a
 * lock file left on disk does not mean that it is held.
 */
#include "library/instance_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/durable_file.h"
#include "core/vm_error.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

std::string systemError() { return std::strerror(errno); }

}  // namespace

std::string userName(uid_t uid) {
    // sysconf gives -1 when the system names no size; 16384 bytes are used then. A lookup that
    // fails or finds no entry falls back to the bare ID.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name) + ", user ID " + std::to_string(uid);
    return "user ID " + std::to_string(uid);
}

namespace {

// Opened without following a link; an open that fails for a missing file
// gives -1 with errno ENOENT.
int openLockFile(const fs::path& file, bool create) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int descriptor = ::open(file.c_str(), flags, 0600);
    // A missing file that was not to be created is the one failure that returns; tryTake and
    // isHeld read the -1 as "nobody holds it".
    if (descriptor < 0 && !(errno == ENOENT && !create))
        throw VMError("Could not open the instance lock " + file.string() + ": " + systemError(), VMError::Kind::io);
    return descriptor;
}

}  // namespace

fs::path runtimeFolder(const std::optional<std::string>& xdgRuntimeDir, const std::optional<std::string>& xdgCacheHome,
                       const std::optional<std::string>& home) {
    auto usable = [](const std::optional<std::string>& value) {
        return value && !value->empty() && fs::path(*value).is_absolute();
    };
    if (usable(xdgRuntimeDir)) return fs::path(*xdgRuntimeDir) / "kestrel-vm";
    if (usable(xdgCacheHome)) return fs::path(*xdgCacheHome) / "kestrel-vm";
    if (usable(home)) return fs::path(*home) / ".cache" / "kestrel-vm";
    // checkRuntimeFolder turns this empty path into an error for the user.
    return {};
}

std::string instanceKey(const fs::path& canonicalRoot) {
    // The hash sees only the spelling of the path, so the root must be canonical already: two
    // spellings of one folder would give two keys, and so two locks.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(canonicalRoot.string()), QCryptographicHash::Sha256);
    return digest.toHex().left(16).toStdString();
}

InstancePaths instancePaths(const fs::path& folder, const std::string& key, const fs::path& canonicalRoot) {
    return InstancePaths{folder, folder / (key + ".lock"), folder / (key + ".socket"),
                         canonicalRoot.empty() ? fs::path() : canonicalRoot / ".instance.lock"};
}

bool checkRuntimeFolder(const fs::path& folder, uid_t uid, bool create) {
    if (folder.empty())
        throw VMError(
            "There is no private folder for Kestrel VM's control socket. Set XDG_RUNTIME_DIR or HOME, then try "
            "again.",
            VMError::Kind::invalid);
    if (create) {
        // The chmod runs only if mkdir made the folder. One that was there before keeps its mode
        // and is judged as found.
        DurableFiles::makeDirectories(folder.parent_path(), 0700);
        // A umask may narrow the mode further; the check below wants it exact.
        if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 0700);
    }
    // The owner and mode are read from this descriptor, not by name again, so they belong to the
    // very folder that was opened.
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    struct stat status {};
    if (descriptor >= 0) {
        const bool read = ::fstat(descriptor, &status) == 0;
        ::close(descriptor);
        if (!read)
            throw VMError("Could not read the runtime folder " + folder.string() + ": " + systemError(),
                          VMError::Kind::io);
    } else if (openError == ENOENT && !create) {
        return false;
    } else if (openError == ELOOP || openError == ENOTDIR) {
        // A link can cause either error when both open flags are set. lstat only picks the
        // wording; the folder is refused in both cases.
        struct stat link {};
        const bool isLink = ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        throw VMError("The runtime folder " + folder.string() + (isLink ? " is a symbolic link" : " is not a folder") +
                          ", so Kestrel VM does not trust it. Remove it, then try again.",
                      VMError::Kind::invalid);
    } else {
        throw VMError("Could not open the runtime folder " + folder.string() + ": " + std::strerror(openError),
                      VMError::Kind::io);
    }
    if (status.st_uid != uid)
        throw VMError("The runtime folder " + folder.string() + " belongs to another user (" + userName(status.st_uid) +
                          "), so Kestrel VM does not trust it. Remove it, or ask an administrator to, then try again.",
                      VMError::Kind::invalid);
    // Tests the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0 and passes.
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw VMError("The runtime folder " + folder.string() + " is open to other users (mode " + mode +
                          "), so Kestrel VM does not trust it. Remove it, then try again.",
                      VMError::Kind::invalid);
    }
    return true;
}

std::unique_ptr<InstanceLock> InstanceLock::tryTake(const fs::path& file, bool create) {
    const int descriptor = openLockFile(file, create);
    if (descriptor < 0) return nullptr;
    // Does not wait. flock treats each open separately, so a second tryTake within this process
    // gives null as well.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // close may overwrite errno, which is needed for the choice and the message below.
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
    // A shared lock conflicts only with an exclusive one, so two probes at once do not mistake
    // each other for a holder. The close below drops it again.
    const bool held = ::flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return held;
}

// Closing releases the lock; companion_ is destroyed after this body, so the root's lock goes
// second. The file stays: if it were unlinked, two processes could lock different files of the
// same name.
InstanceLock::~InstanceLock() { ::close(descriptor_); }

// Truncating first leaves no tail of a longer old note. A reader can meet the file empty in
// between; readRootNote then gives nothing.
void InstanceLock::note(const std::string& text) {
    // Best effort: without the note, another session says who holds the lock
    // less precisely.
    if (::ftruncate(descriptor_, 0) == 0) (void)!::pwrite(descriptor_, text.data(), text.size(), 0);
}

}  // namespace kestrel
