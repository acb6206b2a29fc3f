#include "library/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "library/commands_support.h"

namespace kestrel::cli {

namespace {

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

std::unique_ptr<ControlClient> ControlClient::connect(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof(address.sun_path)) return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return nullptr;
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    return std::unique_ptr<ControlClient>(new ControlClient(descriptor));
}

ControlClient::~ControlClient() { ::close(descriptor_); }

int ControlClient::exchange(const nlohmann::json& request, CommandOutput& output) {
    if (!writeAll(descriptor_, request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"))
        return failure(output, instanceGone);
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

nlohmann::json commandRequest(const std::vector<std::string>& words, const std::filesystem::path& workingDirectory) {
    return {{"arguments", words}, {"directory", workingDirectory.string()}};
}

}  // namespace kestrel::cli
