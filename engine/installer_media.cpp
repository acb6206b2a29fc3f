#include "engine/installer_media.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "core/vm_error.h"
#include "engine/archive_library.h"

namespace kestrel::InstallerMedia {

namespace {

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "./EFI/BOOT/x", "/efi/boot/x" and "EFI/BOOT/x" name the same file.
std::string normalised(const char* pathname) {
    std::string path = lowercase(pathname ? pathname : "");
    if (path.starts_with("./")) path.erase(0, 2);
    while (path.starts_with('/')) path.erase(0, 1);
    return path;
}

}  // namespace

std::optional<GuestArchitecture> architecture(const std::filesystem::path& medium) {
    // Only a file or a disk is read: a named pipe in the medium's place would
    // hold the caller (the window's or the instance's main thread) for ever.
    struct stat status {};
    if (::stat(medium.c_str(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)))
        return std::nullopt;
    // Without libarchive the medium says nothing, as an unreadable one does.
    const Archive::Library* library = Archive::library();
    if (!library) return std::nullopt;
    const std::unique_ptr<archive, decltype(library->archive_read_free)> reader(library->archive_read_new(),
                                                                                library->archive_read_free);
    if (!reader) return std::nullopt;
    library->archive_read_support_format_iso9660(reader.get());
    if (library->archive_read_open_filename(reader.get(), medium.c_str(), 64 * 1024) != ARCHIVE_OK) return std::nullopt;
    bool intel = false;
    bool arm = false;
    archive_entry* entry = nullptr;
    while (library->archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const std::string path = normalised(library->archive_entry_pathname(entry));
        if (path == "efi/boot/bootx64.efi") intel = true;
        if (path == "efi/boot/bootaa64.efi") arm = true;
        // Only the tree is wanted: the reader seeks past each file's data.
        if (library->archive_read_data_skip(reader.get()) != ARCHIVE_OK) break;
    }
    if (intel == arm) return std::nullopt;
    return intel ? GuestArchitecture::x86_64 : GuestArchitecture::arm64;
}

void requireMatching(const std::filesystem::path& medium, GuestArchitecture machine) {
    if (machine != GuestArchitecture::arm64 && machine != GuestArchitecture::x86_64) return;
    const auto found = architecture(medium);
    if (!found || *found == machine) return;
    const std::string mediumName(name(*found));
    const std::string machineName(name(machine));
    throw VMError("This installation medium is for " + mediumName + " computers, but this machine is " + machineName +
                      ". Choose an " + machineName + " ISO, or create an " + mediumName + " machine for it.",
                  VMError::Kind::invalid);
}

}  // namespace kestrel::InstallerMedia
