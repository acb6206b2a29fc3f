#pragma once
// The error raised when stored JSON (a manifest, a snapshot record) cannot be
// read. Each kind of bad input has its own kind and description.
#include <stdexcept>
#include <string>

namespace kestrel {

class DecodingError : public std::runtime_error {
public:
    enum class Kind { notJSON, notObject, missingKey, wrongType, outOfRange, invalidUUID, unknownValue };

    DecodingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace kestrel
