#pragma once
// Taking a machine's lease for the controller. This process never asks for a
// lease it already holds (the run states keep its own operations apart), so
// a lease that is busy is held by another process: another window or a
// command line run on the same storage root. That gets a sentence of its own.
#include <filesystem>
#include <memory>

#include "core/machine_lease.h"
#include "core/uuid.h"

namespace kestrel {

inline constexpr const char* heldElsewhere =
    "Another Kestrel VM window or command is using this machine. Finish there, then try again.";

// Throws VMError (kind busy, the sentence above) or the lease's own error.
std::unique_ptr<MachineLease> acquireLease(const std::filesystem::path& root, const Uuid& id);

// The same translation for store operations that take the lease themselves.
[[noreturn]] void rethrowLeaseError(std::exception_ptr error);

}  // namespace kestrel
