/*
 * Guards paths that come from a bundle or from the user by asking the kernel what type of file
 * they are, and throws when the type is wrong. Bundle files must be regular files themselves,
 * while paths chosen by the user are followed through links and judged by what lies at the end. A
 * wrong type or an oversized file becomes a VMError; a failed system call becomes a
 * filesystem_error carrying its errno. checkBundleFiles looks by name alone, whereas
 * readBundleFile and checkChosen also judge the descriptor they opened.
 */
#include "core/bundle_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/bundle_files.h"
#include "core/vm_error.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

std::string where(const fs::path& file) { return file.filename().string() + " in " + file.parent_path().string(); }

// What a file is, when it is not a regular file.
std::string kindOf(mode_t mode) {
    // Only a mode from lstat can say this; stat and fstat describe what a link leads to.
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void refuse(const fs::path& file, mode_t mode) {
    throw VMError("The file " + where(file) + " is " + kindOf(mode) +
                      ", not a file of the bundle's own, so Kestrel VM does not use it. Put the file itself in its "
                      "place, or move the bundle out of the library.",
                  VMError::Kind::invalid);
}

// A file that is what it should be but cannot be read: the platform's error.
[[noreturn]] void unreadable(const fs::path& file, int error) {
    throw fs::filesystem_error("Could not read the file", file, std::error_code(error, std::generic_category()));
}

}  // namespace

std::string readBundleFile(const fs::path& file, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a
    // writer; the type is checked on what was opened, not on a name that may
    // change in between.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        // Saved at once, because lstat below may overwrite errno.
        const int error = errno;
        struct stat status {};
        // With O_NOFOLLOW, open fails with ELOOP when the last component is a link. lstat then
        // supplies the mode for the message; if it fails too, the ELOOP itself is reported.
        if (error == ELOOP && ::lstat(file.c_str(), &status) == 0) refuse(file, status.st_mode);
        unreadable(file, error);
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        // errno and the mode are both taken before close, which may change errno.
        const int error = errno;
        const mode_t mode = status.st_mode;
        ::close(descriptor);
        // status started zeroed, so a mode of 0 means fstat failed and error holds its errno. Any
        // other mode means fstat worked and the type was wrong, and error has no meaning.
        if (mode == 0) unreadable(file, error);
        refuse(file, mode);
    }
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        // A signal arrived before any byte was read; nothing is lost by reading again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(descriptor);
            unreadable(file, error);
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
        // Tested after each chunk, so memory use stays within limit plus one chunk. With the
        // default limit of 1048576, sixteen full chunks of 65536 pass and one byte more is
        // refused.
        if (bytes.size() > limit) {
            ::close(descriptor);
            throw VMError("The file " + where(file) + " is larger than " + std::to_string(limit / (1024 * 1024)) +
                              " MiB, far more than Kestrel VM ever writes there. Put a good copy in its place, or "
                              "move the bundle out of the library.",
                          VMError::Kind::invalid);
        }
    }
    ::close(descriptor);
    return bytes;
}

namespace {

// what begins the message and remedy ends it, so the first must read as the start of a sentence
// and the second as a sentence of its own.
[[noreturn]] void refuseChosen(const fs::path& path, const std::string& what, const std::string& remedy, mode_t mode,
                               bool folder) {
    throw VMError(what + " " + path.string() + " is " + kindOf(mode) + ", not " + (folder ? "a folder" : "a file") +
                      ", so Kestrel VM does not use it. " + remedy,
                  VMError::Kind::invalid);
}

// The folder flag selects the type test, the O_DIRECTORY flag and the wording, so files and
// folders share one order of checks.
void checkChosen(const fs::path& path, const std::string& what, const std::string& remedy, bool folder) {
    const auto fits = [folder](mode_t mode) { return folder ? S_ISDIR(mode) : S_ISREG(mode); };
    struct stat status {};
    // Looked at before anything is opened: opening some devices does things.
    if (::stat(path.c_str(), &status) != 0) unreadable(path, errno);
    if (!fits(status.st_mode)) refuseChosen(path, what, remedy, status.st_mode, folder);
    // Checked again on what was opened: the name may have changed meanwhile.
    const int descriptor =
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (folder ? O_DIRECTORY : 0));
    if (descriptor < 0) unreadable(path, errno);
    const bool opened = ::fstat(descriptor, &status) == 0;
    // Kept from fstat before close can replace it; it is used only when opened is false.
    const int error = errno;
    ::close(descriptor);
    if (!opened) unreadable(path, error);
    if (!fits(status.st_mode)) refuseChosen(path, what, remedy, status.st_mode, folder);
}

}  // namespace

void checkChosenFile(const fs::path& file, const std::string& what, const std::string& remedy) {
    checkChosen(file, what, remedy, false);
}

void checkChosenFolder(const fs::path& folder, const std::string& what, const std::string& remedy) {
    checkChosen(folder, what, remedy, true);
}

void checkBundleFiles(const fs::path& bundle) {
    for (const char* name :
         {BundleFiles::manifest, BundleFiles::disk, BundleFiles::sessionState, BundleFiles::sessionPending,
          BundleFiles::windowsVariables, BundleFiles::windowsLog, BundleFiles::efiVariables, BundleFiles::hardwareModel,
          BundleFiles::machineIdentifier, BundleFiles::auxiliaryStorage}) {
        // lstat examines the entry itself, so a link is refused even when it leads to a regular
        // file.
        const fs::path file = bundle / name;
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0) {
            // A machine need not have each of these files, so an absent one is skipped; other
            // errors stop the check.
            if (errno == ENOENT) continue;
            unreadable(file, errno);
        }
        if (!S_ISREG(status.st_mode)) refuse(file, status.st_mode);
    }
}

}  // namespace kestrel
