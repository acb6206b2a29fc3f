#include "engine/sound_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kestrel {

namespace {

// Whether a server accepts connections on this socket. The connect of a
// non-blocking Unix socket never waits: a listener takes it or refuses it.
bool answers(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socketPath.native();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                          errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return accepted;
}

}  // namespace

SoundServer findSoundServer() {
    // A server named outright, possibly on another machine, is PulseAudio's.
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return SoundServer::pulseAudio;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return SoundServer::none;
    if (answers(std::filesystem::path(runtime) / "pulse" / "native")) return SoundServer::pulseAudio;
    if (answers(std::filesystem::path(runtime) / "pipewire-0")) return SoundServer::pipeWire;
    return SoundServer::none;
}

std::string soundDestination(SoundServer server) {
    if (server == SoundServer::none)
        return "This session has no sound server, so the virtual machine's sound is silent.";
    return "Sound plays through " + std::string(title(server));
}

}  // namespace kestrel
