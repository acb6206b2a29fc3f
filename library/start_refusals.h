#pragma once
// Refusals of a start that a view answers with more than an alert.
#include <string>

#include "core/vm_error.h"

namespace kestrel {

// The machine's installation image is not readable where the machine names
// it: the window offers to eject it or to choose it again.
class MissingInstallerError : public VMError {
public:
    explicit MissingInstallerError(std::string path)
        : VMError("The installation image has moved from " + path + ". Choose it again in machine settings.",
                  VMError::Kind::invalid),
          path_(std::move(path)) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kestrel
