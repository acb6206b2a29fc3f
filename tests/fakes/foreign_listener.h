#pragma once
// A Unix socket listened on by another user, as a second account on a shared
// computer would: bound here, then listened on by a child process that has
// taken the other identity first (the kernel records a listener's
// credentials when it starts listening). The child counts the bytes any
// client sends it. Taking another identity needs root; available() says
// whether it is possible here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/fakes/unix_socket.h"

namespace kestrel::fakes {

class ForeignListener {
public:
    static constexpr uid_t nobody = 65534;
    static bool available() { return ::geteuid() == 0; }
    static constexpr const char* unavailable = "taking another user's identity (setresuid) needs root";

    ForeignListener(const std::string& path, uid_t user = nobody) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink(path.c_str());
        const auto address = unixAddress(path);
        if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            // Only async-signal-safe calls from here on.
            ::close(report[0]);
            if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0 || ::listen(socket, 8) != 0)
                ::_exit(2);
            (void)::write(report[1], "L", 1);
            long received = 0;
            for (;;) {
                const int client = ::accept(socket, nullptr, nullptr);
                if (client < 0) ::_exit(3);
                char chunk[4096];
                ssize_t got;
                while ((got = ::read(client, chunk, sizeof chunk)) > 0) received += got;
                ::close(client);
                const std::string count = std::to_string(received) + "\n";
                (void)::write(report[1], count.data(), count.size());
            }
        }
        ::close(socket);
        ::close(report[1]);
        report_ = report[0];
        listening_ = next(5000) == "L";
    }
    ~ForeignListener() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (report_ >= 0) ::close(report_);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool listening() const { return listening_; }
    // Bytes received from all clients so far, once the client that has
    // connected closed; nothing if no client closed within the time.
    std::optional<long> received(int milliseconds = 5000) {
        std::string last;
        for (std::string line; !(line = next(milliseconds)).empty();) {
            last = line;
            milliseconds = 100;  // take the latest report
        }
        if (last.empty()) return std::nullopt;
        return std::stol(last);
    }

private:
    // The next report (without its newline), or empty after the time.
    std::string next(int milliseconds) {
        std::string line;
        for (;;) {
            pollfd ready{report_, POLLIN, 0};
            if (::poll(&ready, 1, milliseconds) <= 0) return {};
            char c;
            if (::read(report_, &c, 1) != 1) return {};
            if (c == 'L' && line.empty()) return "L";
            if (c == '\n') return line;
            line += c;
        }
    }

    pid_t child_ = -1;
    int report_ = -1;
    bool listening_ = false;
};

}  // namespace kestrel::fakes
