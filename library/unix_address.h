#pragma once
// The address of a Unix socket at a path of any length. Every Unix socket
// address holds 104 bytes of path, the terminating zero included; a longer
// path (a runtime folder deep in a long home folder) is reached through its
// open folder instead, as /proc/self/fd/N/NAME, which stays short whatever
// the folder's own path. The folder is held open while the address lives.
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

namespace kestrel {

class UnixAddress {
public:
    static constexpr std::size_t pathLimit = 104;

    // Throws VMError when the long path's folder cannot be opened.
    explicit UnixAddress(const std::filesystem::path& socket);
    ~UnixAddress();
    UnixAddress(const UnixAddress&) = delete;
    UnixAddress& operator=(const UnixAddress&) = delete;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

private:
    sockaddr_un address_{};
    int folder_ = -1;
};

}  // namespace kestrel
