/*
 * Fills a socket address, either with the path itself or through a descriptor of its folder that
 * the destructor closes.
 */
#include "library/unix_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/vm_error.h"

namespace kestrel {

UnixAddress::UnixAddress(const std::filesystem::path& socket) {
    address_.sun_family = AF_UNIX;
    std::string path = socket.string();
    // The extra byte is the terminating zero: 103 characters still fit, 104 take the detour.
    if (path.size() + 1 > pathLimit) {
        const std::filesystem::path folder = socket.parent_path();
        folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0)
            throw VMError("Could not open the folder of the control socket " + path + ": " + std::strerror(errno),
                          VMError::Kind::io);
        path = "/proc/self/fd/" + std::to_string(folder_) + "/" + socket.filename().string();
        // The name alone can still be too long: after "/proc/self/fd/7/" (16 characters) 87
        // remain. The folder is closed by hand because a throwing constructor never reaches the
        // destructor.
        if (path.size() + 1 > pathLimit) {
            ::close(folder_);
            throw VMError("The control socket's name " + socket.filename().string() + " is too long.",
                          VMError::Kind::unsupported);
        }
    }
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
}

UnixAddress::~UnixAddress() {
    if (folder_ >= 0) ::close(folder_);
}

}  // namespace kestrel
