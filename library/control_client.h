#pragma once
// The other end of the control socket, for a kestrel-vm command handing its
// work to the instance that serves the storage root. A command process does
// nothing else meanwhile, so the exchange blocks.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "library/commands.h"

namespace kestrel::cli {

class ControlClient {
public:
    // A connection to the instance listening at socket; null when nothing
    // answers there (no socket, or one left by an instance that has ended).
    static std::unique_ptr<ControlClient> connect(const std::filesystem::path& socket);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Sends the request line and passes the answer on to output, line by
    // line, until the last; returns the command's exit status.
    int exchange(const nlohmann::json& request, CommandOutput& output);

private:
    explicit ControlClient(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
};

// The request for a command's words, with the directory that relative
// paths among them refer to.
nlohmann::json commandRequest(const std::vector<std::string>& words, const std::filesystem::path& workingDirectory);

}  // namespace kestrel::cli
