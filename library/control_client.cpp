#include "library/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/vm_error.h"
#include "library/instance_lock.h"
#include "library/unix_address.h"

namespace kestrel::cli {

namespace {

constexpr const char* instanceGone = "The Kestrel VM instance ended before the operation finished.";

bool writeAll(int descriptor, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::unique_ptr<ControlClient> ControlClient::connect(const std::filesystem::path& socket, uid_t user) {
    const UnixAddress address(socket);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return nullptr;
    if (::connect(descriptor, address.get(), address.size()) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    // The credentials of the process that listens, as the kernel recorded
    // them: a socket another user put in place is never spoken to.
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (known && peer.uid == user) return std::unique_ptr<ControlClient>(new ControlClient(descriptor));
    ::close(descriptor);
    if (!known)
        throw VMError("Could not tell who serves the control socket " + socket.string() + "; nothing was sent to it.",
                      VMError::Kind::io);
    throw VMError("The control socket " + socket.string() + " is served by another user (" + userName(peer.uid) +
                      "); nothing was sent to it. Remove " + socket.parent_path().string() +
                      ", or ask an administrator to, then try again.",
                  VMError::Kind::invalid);
}

ControlClient::~ControlClient() { ::close(descriptor_); }

int ControlClient::exchange(const nlohmann::json& request, CommandOutput& output) {
    // An instance that refuses a connection (too many clients, for example)
    // says why and closes it, maybe before the request is written: its line
    // is read all the same.
    (void)writeAll(descriptor_, request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    std::string pending;
    char chunk[65536];
    for (;;) {
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const auto answer = nlohmann::json::parse(pending.begin(), pending.begin() + end, nullptr, false);
            pending.erase(0, end + 1);
            if (!answer.is_object()) continue;
            if (const auto found = answer.find("out"); found != answer.end() && found->is_string())
                output.out(found->get<std::string>());
            if (const auto found = answer.find("err"); found != answer.end() && found->is_string())
                output.err(found->get<std::string>());
            if (const auto found = answer.find("progress"); found != answer.end() && found->is_number())
                output.progress(found->get<double>());
            if (answer.contains("endProgress")) output.endProgress();
            if (const auto found = answer.find("error"); found != answer.end() && found->is_string())
                return failure(output, found->get<std::string>());
            if (const auto found = answer.find("exit"); found != answer.end() && found->is_number_integer())
                return found->get<int>();
        }
        const ssize_t received = ::recv(descriptor_, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) {
            output.endProgress();
            return failure(output, instanceGone);
        }
        pending.append(chunk, static_cast<std::size_t>(received));
    }
}

}  // namespace kestrel::cli
