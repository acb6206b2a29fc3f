/*
 * Guards the way of a guest's memory to its final file: room is checked before the save, a failure
 * is put in plain words, and a finished file is published. Publishing goes in a fixed order,
 * contents to disk first, then the rename, then the directory, so that the final name does not
 * stand for incomplete data after a power cut.
 */
#include "library/saved_memory_publishing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/durable_file.h"
#include "core/machine_store.h"
#include "core/vm_error.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {
constexpr const char* operation = "memory save";

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}
}  // namespace

void checkRoomForSavedMemory(const fs::path& folder, std::uint64_t memoryBytes) {
    // Exactly as much room as memory is enough.
    if (memoryBytes > freeSpace(folder))
        throw VMError(notEnoughFreeSpace(operation, memoryBytes, folder), VMError::Kind::io);
}

// Rethrows the failure only to sort it by type. The file system's errors are caught ahead of
// std::exception, their base, because they carry a code; other errors can only be searched for the
// system's text.
std::exception_ptr plainSaveFailure(std::exception_ptr failure, const fs::path& folder, std::uint64_t memoryBytes) {
    try {
        std::rethrow_exception(failure);
    } catch (const fs::filesystem_error& error) {
        if (fullDisk(error.code()))
            return std::make_exception_ptr(
                VMError(notEnoughFreeSpace(operation, memoryBytes, folder), VMError::Kind::io));
        return std::make_exception_ptr(VMError(couldNotFinish(operation, error.code()), VMError::Kind::io));
    } catch (const std::exception& error) {
        // QEMU reports its own write failures with the system's words.
        for (const int code : {ENOSPC, EDQUOT})
            if (std::string(error.what()).find(std::strerror(code)) != std::string::npos)
                return std::make_exception_ptr(
                    VMError(notEnoughFreeSpace(operation, memoryBytes, folder), VMError::Kind::io));
    } catch (...) {
    }
    // An error without a full-disk text, or one not derived from std::exception, comes out as it
    // went in.
    return failure;
}

void publishSavedMemory(const fs::path& pending, const fs::path& saved) {
    const int descriptor = ::open(pending.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) fail("Could not open the saved memory", pending, errno);
    // Without this the rename could reach the disk ahead of the memory it names.
    if (::fsync(descriptor) != 0) {
        // Kept first, because close may overwrite errno.
        const int error = errno;
        ::close(descriptor);
        fail("Could not write the saved memory to disk", pending, error);
    }
    ::close(descriptor);
    try {
        DurableFiles::renameNoReplace(pending, saved);
    } catch (const fs::filesystem_error& error) {
        // Only a name already taken becomes advice for the user; other errors of the rename go on
        // as they are.
        if (error.code() == std::errc::file_exists)
            throw VMError(
                "An older saved memory file (Session.state) is still in the machine's folder. Shut the machine "
                "down, clear its saved session, then save again.",
                VMError::Kind::rejected);
        throw;
    }
    // The new name must survive a power cut as well; the file itself is
    // complete either way, so a failure here no longer undoes the save.
    try {
        DurableFiles::syncDirectory(saved.parent_path());
    } catch (const std::exception&) {
    }
}

}  // namespace kestrel
