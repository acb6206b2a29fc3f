#include "library/control_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/bundle_file.h"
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

// The program a process runs, as its command line names it; empty when
// unknown.
std::string programOf(pid_t process) {
    try {
        const std::string line = readBundleFile("/proc/" + std::to_string(process) + "/cmdline", 64 * 1024);
        return std::filesystem::path(line.substr(0, line.find('\0'))).filename().string();
    } catch (const std::exception&) {
        return {};
    }
}

std::string notAnswering(pid_t process) {
    const std::string program = programOf(process);
    return "The Kestrel VM instance that serves this library (process " + std::to_string(process) +
           (program.empty() ? "" : ", " + program) +
           ") is not answering. Wait a moment and try again, or end that process; its machines keep running.";
}

}  // namespace

std::unique_ptr<ControlClient> ControlClient::connect(const std::filesystem::path& socket, uid_t user) {
    const UnixAddress address(socket);
    // Without waiting: a listener whose backlog is full (an instance that
    // accepts nothing) refuses at once, like one that is gone.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) return nullptr;
    if (::connect(descriptor, address.get(), address.size()) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    // Blocking from here on, but a request written to an instance that reads
    // nothing (stopped) must not hold the command for ever.
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    const timeval bound{static_cast<time_t>(answerWait.count() / 1000), 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // The credentials of the process that listens, as the kernel recorded
    // them: a socket another user put in place is never spoken to.
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (known && peer.uid == user) return std::unique_ptr<ControlClient>(new ControlClient(descriptor, peer.pid));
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
    // The instance speaks at least every few seconds while it works (a
    // keep-alive line, progress, output); silence this long means it does not.
    auto lastHeard = std::chrono::steady_clock::now();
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
        const auto left = answerWait - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - lastHeard);
        pollfd entry{descriptor_, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&entry, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            output.endProgress();
            return failure(output, notAnswering(peer_));
        }
        const ssize_t received = ::recv(descriptor_, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) {
            output.endProgress();
            return failure(output, instanceGone);
        }
        lastHeard = std::chrono::steady_clock::now();
        pending.append(chunk, static_cast<std::size_t>(received));
    }
}

}  // namespace kestrel::cli
