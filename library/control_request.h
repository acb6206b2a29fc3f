#pragma once
// What a client asks of the instance, as one JSON object: a command already
// parsed by the client ({"command": {...}}, relative paths made absolute
// there), or {"front": true} from a second start of the window, with
// "installer" when that start was given an installation image. A request
// carries the command and nothing else about the client: no raw words, no
// working directory. The instance reads it back field by field and takes
// nothing it does not know.
#include <nlohmann/json.hpp>
#include <optional>

#include "library/command_request.h"

namespace kestrel::cli {

nlohmann::json commandRequest(const Invocation& invocation);
// The command of a request; nothing when the request is not one or does not
// have the shape commandRequest gives.
std::optional<Invocation> requestedCommand(const nlohmann::json& request);

}  // namespace kestrel::cli
