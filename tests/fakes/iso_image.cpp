#include "tests/fakes/iso_image.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace kestrel::testing {

void writeISO(const std::filesystem::path& path, const std::vector<std::string>& files) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    const auto check = [&](int status) {
        if (status != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer.get()));
    };
    check(archive_write_set_format_iso9660(writer.get()));
    // Rock Ridge keeps the names' case, as distribution media do.
    check(archive_write_set_format_option(writer.get(), "iso9660", "rockridge", "1"));
    check(archive_write_open_filename(writer.get(), path.c_str()));
    const std::string contents = "boot loader";
    for (const auto& file : files) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), file.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents.size()));
        check(archive_write_header(writer.get(), entry.get()));
        if (archive_write_data(writer.get(), contents.data(), contents.size()) < 0)
            throw std::runtime_error(archive_error_string(writer.get()));
    }
    check(archive_write_close(writer.get()));
}

}  // namespace kestrel::testing
