#pragma once
// The one error type of the core and both engines: a finished, user-facing
// English sentence that is also the error's description.
#include <stdexcept>
#include <string>

namespace kestrel {

class VMError : public std::runtime_error {
public:
    explicit VMError(const std::string& message) : std::runtime_error(message) {}
    const std::string message() const { return what(); }
};

}  // namespace kestrel
