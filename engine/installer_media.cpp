#include "engine/installer_media.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/shared_library.h"
#include "core/vm_error.h"

namespace kestrel::InstallerMedia {

namespace {

// libarchive, opened when a medium is first read rather than linked: with
// the compression and XML libraries it pulls in it would slow every start of
// the window and the command line, though most never look at a medium. Its
// types come from its header; its functions only through this table.
struct ArchiveLibrary {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_support_format_iso9660) support_format_iso9660;
    decltype(&::archive_read_open_fd) open_fd;
    decltype(&::archive_read_next_header) next_header;
    decltype(&::archive_read_data_skip) data_skip;
    decltype(&::archive_entry_pathname) entry_pathname;
};

std::optional<ArchiveLibrary> load() {
    SharedLibrary shared("libarchive.so.13");
    ArchiveLibrary library{};
    shared.resolve("archive_read_new", library.read_new);
    shared.resolve("archive_read_free", library.read_free);
    shared.resolve("archive_read_support_format_iso9660", library.support_format_iso9660);
    shared.resolve("archive_read_open_fd", library.open_fd);
    shared.resolve("archive_read_next_header", library.next_header);
    shared.resolve("archive_read_data_skip", library.data_skip);
    shared.resolve("archive_entry_pathname", library.entry_pathname);
    if (!shared.complete()) return std::nullopt;
    shared.keep();
    return library;
}

// Opened once per process and kept open; a failure is not remembered, so a
// library installed meanwhile is found next time.
const ArchiveLibrary* archiveLibrary() {
    static std::mutex lock;
    static std::optional<ArchiveLibrary> opened;
    std::lock_guard guard(lock);
    if (!opened) opened = load();
    return opened ? &*opened : nullptr;
}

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
    // hold the caller for ever. Opened without waiting, and checked on what
    // was opened, not on a name that may change in between.
    struct stat status {};
    if (::stat(medium.c_str(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)))
        return std::nullopt;
    const int descriptor = ::open(medium.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return std::nullopt;
    const std::unique_ptr<int, void (*)(int*)> closing(new int(descriptor), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    if (::fstat(descriptor, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) return std::nullopt;
    // Without libarchive the medium says nothing, as an unreadable one does.
    const ArchiveLibrary* library = archiveLibrary();
    if (!library) return std::nullopt;
    const std::unique_ptr<archive, decltype(library->read_free)> reader(library->read_new(), library->read_free);
    if (!reader) return std::nullopt;
    library->support_format_iso9660(reader.get());
    if (library->open_fd(reader.get(), descriptor, 64 * 1024) != ARCHIVE_OK) return std::nullopt;
    bool intel = false;
    bool arm = false;
    archive_entry* entry = nullptr;
    while (library->next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const std::string path = normalised(library->entry_pathname(entry));
        if (path == "efi/boot/bootx64.efi") intel = true;
        if (path == "efi/boot/bootaa64.efi") arm = true;
        // Only the tree is wanted: the reader seeks past each file's data.
        if (library->data_skip(reader.get()) != ARCHIVE_OK) break;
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
