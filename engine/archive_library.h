#pragma once
// libarchive, opened when a medium is first read rather than linked: with the
// compression and XML libraries it pulls in it would slow every start of the
// window and the command line, though most never look at a medium. Its types
// come from its headers; its functions only through this table.
#include <archive.h>
#include <archive_entry.h>

namespace kestrel::Archive {

#define KESTREL_ARCHIVE_FUNCTIONS(F)       \
    F(archive_error_string)                \
    F(archive_read_new)                    \
    F(archive_read_free)                   \
    F(archive_read_support_format_iso9660) \
    F(archive_read_open_filename)          \
    F(archive_read_next_header)            \
    F(archive_read_data_skip)              \
    F(archive_read_data)                   \
    F(archive_entry_pathname)              \
    F(archive_write_new)                   \
    F(archive_write_free)                  \
    F(archive_write_set_format_cpio_newc)  \
    F(archive_write_set_format_iso9660)    \
    F(archive_write_set_format_option)     \
    F(archive_write_set_bytes_per_block)   \
    F(archive_write_open_fd)               \
    F(archive_write_header)                \
    F(archive_write_data)                  \
    F(archive_write_close)                 \
    F(archive_entry_new)                   \
    F(archive_entry_free)                  \
    F(archive_entry_set_pathname)          \
    F(archive_entry_set_filetype)          \
    F(archive_entry_set_perm)              \
    F(archive_entry_set_size)

struct Library {
#define KESTREL_ARCHIVE_MEMBER(name) decltype(&::name) name;
    KESTREL_ARCHIVE_FUNCTIONS(KESTREL_ARCHIVE_MEMBER)
#undef KESTREL_ARCHIVE_MEMBER
};

// The opened library, or null when libarchive is not installed. Opened once
// per process and kept open; a failure is not remembered, so a library
// installed meanwhile is found next time.
const Library* library();

}  // namespace kestrel::Archive
