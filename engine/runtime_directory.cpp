#include "engine/runtime_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/uuid.h"

namespace kestrel {

std::filesystem::path createRuntimeDirectory() {
    const std::filesystem::path directory = runtimeParent() / (runtimePrefix + UUID::random().text().substr(0, 12));
    // mkdir, not create_directories: /tmp must exist already, and an existing
    // directory of the same name must fail instead of being shared.
    if (::mkdir(directory.c_str(), 0700) != 0)
        throw std::filesystem::filesystem_error("cannot create the runtime directory", directory,
                                                std::error_code(errno, std::generic_category()));
    // The umask can only clear bits, but be explicit about who may enter.
    ::chmod(directory.c_str(), 0700);
    return directory;
}

void removeRuntimeDirectory(const std::filesystem::path& directory) noexcept {
    if (directory.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

}  // namespace kestrel
