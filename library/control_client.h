#pragma once
// The other end of the control socket, for a kestrel-vm command handing its
// work to the instance that serves the storage root. A command process does
// nothing else meanwhile, so the exchange blocks.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "library/command_request.h"

namespace kestrel::cli {

class ControlClient {
public:
    // How long a client waits without hearing from the instance (which
    // speaks every few seconds while a command is under way) before it says
    // that the instance does not answer, naming its process.
    static constexpr std::chrono::milliseconds answerWait{20000};

    // A connection to the instance listening at socket; null when nothing
    // answers there (no socket, or one left by an instance that has ended).
    // The socket's folder has been checked (checkRuntimeFolder). Throws
    // VMError, having sent nothing, when the listening process runs as
    // another user than user.
    static std::unique_ptr<ControlClient> connect(const std::filesystem::path& socket, uid_t user);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Sends the request line and passes the answer on to output, line by
    // line, until the last; returns the command's exit status. An instance
    // that refuses the request before reading it has its reason shown; one
    // silent for answerWait is said not to answer (exit status 1).
    int exchange(const nlohmann::json& request, CommandOutput& output);

private:
    ControlClient(int descriptor, pid_t peer) : descriptor_(descriptor), peer_(peer) {}
    int descriptor_;
    pid_t peer_;  // the process that listens
};

}  // namespace kestrel::cli
