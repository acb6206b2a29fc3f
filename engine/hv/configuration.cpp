/*
 * Checks a virtual machine's configuration before use. Disk images are tested when their
 * attachment is made; the rest is tested by validate(), which throws at the first broken rule and
 * ends with the backend's own rules. Save and restore support is a separate question that goes
 * straight to the backend.
 */
#include "engine/hv/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "core/vm_error.h"
#include "engine/hv/backend.h"

namespace kestrel::hv {

namespace fs = std::filesystem;

// Opening in the requested mode also shows that this process has the access it needs: an image
// without write permission fails here unless readOnly is set. The attachment keeps only the path
// and the mode, not the descriptor.
DiskImageAttachment DiskImageAttachment::make(const fs::path& url, bool readOnly) {
    // Without waiting: a named pipe in the image's place would hold the caller
    // for ever. What was opened must be a file.
    const int fd = ::open(url.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw fs::filesystem_error("Could not open the disk image", url,
                                   std::error_code(errno, std::generic_category()));
    struct stat status {};
    // fstat examines the file that was opened, not whatever the path names by now. The result is
    // stored so that the descriptor is closed before either outcome.
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular)
        throw VMError("The disk image " + url.string() + " is not a regular file, so Kestrel VM does not use it.",
                      VMError::Kind::invalid);
    return DiskImageAttachment{url, readOnly};
}

void Configuration::validate() const {
    constexpr std::uint64_t MiB = 1ULL << 20;
    // Tested first because the last step calls through this pointer.
    if (!backend) throw VMError("The virtual machine has no virtualization backend.", VMError::Kind::unsupported);
    if (cpuCount < 1) throw VMError("The virtual machine needs at least one processor.", VMError::Kind::invalid);
    // The remainder test refuses partial megabytes: 128 MiB passes, while 128 MiB plus 512 bytes
    // leaves 512 and fails.
    if (memorySize < 128 * MiB || memorySize % MiB != 0)
        throw VMError("The virtual machine needs a whole number of megabytes of memory, at least 128 MB.",
                      VMError::Kind::invalid);

    // Platform and boot loader are valid only as a pair. A GenericPlatform with a MacOSBootLoader
    // makes both flags false and is refused.
    const bool generic =
        std::holds_alternative<GenericPlatform>(platform) && std::holds_alternative<EFIBootLoader>(bootLoader);
    const bool mac =
        std::holds_alternative<MacPlatform>(platform) && std::holds_alternative<MacOSBootLoader>(bootLoader);
    if (!generic && !mac)
        throw VMError("The virtual machine needs a platform and a boot loader that suits it.", VMError::Kind::invalid);
    // std::get cannot throw here, since generic is true only when the boot loader holds an
    // EFIBootLoader.
    if (generic && std::get<EFIBootLoader>(bootLoader).variableStore.url.empty())
        throw VMError("The EFI boot loader needs a variable store.", VMError::Kind::invalid);

    // A configuration without graphics devices passes; a device without displays does not.
    for (const auto& device : graphicsDevices) {
        if (device.displays.empty())
            throw VMError("A graphics device needs at least one display.", VMError::Kind::invalid);
        for (const auto& display : device.displays) {
            if (display.width < 1 || display.width > 16384 || display.height < 1 || display.height > 16384)
                throw VMError("Each display needs a width and height between 1 and 16384 pixels.",
                              VMError::Kind::invalid);
            if (device.kind == GraphicsKind::mac && display.pixelsPerInch < 1)
                throw VMError("A Mac display needs its pixel density.", VMError::Kind::invalid);
        }
    }

    std::set<std::string> tags;
    for (const auto& share : directorySharingDevices) {
        // The insertion comes last, so only well-formed tags enter the set, and a false second
        // marks a duplicate. The length counts bytes: 18 two-byte UTF-8 letters already fill the
        // 36.
        if (share.tag.empty() || share.tag.size() > 36 || share.tag.find(',') != std::string::npos ||
            !tags.insert(share.tag).second)
            throw VMError("Each shared folder needs its own tag of 1 to 36 bytes without commas.",
                          VMError::Kind::invalid);
        // With an error code, is_directory returns false instead of throwing, so a missing or
        // unreadable path gets the same message as a plain file.
        std::error_code error;
        if (!fs::is_directory(share.directory, error))
            throw VMError("The shared folder " + share.directory.string() + " is not a directory.",
                          VMError::Kind::invalid);
    }

    // Comes last, so a backend's validate() can rely on the rules above.
    backend->validate(*this);
}

// Does not run validate(), so success here says nothing about the shared rules.
void Configuration::validateSaveRestoreSupport() const {
    if (!backend) throw VMError("The virtual machine has no virtualization backend.", VMError::Kind::unsupported);
    backend->validateSaveRestoreSupport(*this);
}

}  // namespace kestrel::hv
