/*
 * Checks execute permission and file type together, because a directory can carry execute
 * permission too.
 */
#include "core/executable_file.h"

#include <unistd.h>

#include <system_error>

namespace kestrel {

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path, error);
}

}  // namespace kestrel
