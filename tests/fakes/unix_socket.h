/*
 * Opens stream sockets by path and reports failure through the return value, without exceptions.
 * The listening and the connecting side build their address with the same function, so equal paths
 * meet at the same socket. A returned descriptor belongs to the caller, unless a Listener holds
 * it.
 */
#pragma once
// Listening and connecting Unix-domain stream sockets for the fakes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kestrel::fakes {

inline sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is never written, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// Removes whatever file has the path first, since bind() fails with EADDRINUSE on a socket file
// left by an earlier run.
inline int listenOn(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    const auto address = unixAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening socket closed however its scope ends, a failed assertion
// included; `fd` is -1 when it could not listen.
struct Listener {
    explicit Listener(const std::string& path) : fd(listenOn(path)) {}
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    const int fd;
};

inline int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto address = unixAddress(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send() may take only part: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
// MSG_NOSIGNAL turns a closed peer into false instead of a SIGPIPE.
inline bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace kestrel::fakes
