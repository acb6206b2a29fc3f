#include "engine/installer_media.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/vm_error.h"

namespace kestrel::InstallerMedia {

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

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
    Reader reader(archive_read_new(), &archive_read_free);
    if (!reader) return std::nullopt;
    archive_read_support_format_iso9660(reader.get());
    if (archive_read_open_filename(reader.get(), medium.c_str(), 64 * 1024) != ARCHIVE_OK) return std::nullopt;
    bool intel = false;
    bool arm = false;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const std::string path = normalised(archive_entry_pathname(entry));
        if (path == "efi/boot/bootx64.efi") intel = true;
        if (path == "efi/boot/bootaa64.efi") arm = true;
        // Only the tree is wanted: the reader seeks past each file's data.
        if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) break;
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
