#pragma once
// Taking a machine's lease for the controller. This process never asks for a
// lease it already holds (the run states keep its own operations apart), so
// a lease that is busy is held by another process: another window or a
// command line run on the same storage root. Whoever holds it, the user is
// told the same: the lease's own busy sentence, which says what to do.
#include <filesystem>
#include <memory>

#include "core/machine_lease.h"
#include "core/uuid.h"

namespace kestrel {

inline constexpr const char* heldElsewhere = "This machine is busy. Stop it before changing its disk or snapshots.";

// Throws the lease's own error (VMError, kind busy, the sentence above).
std::unique_ptr<MachineLease> acquireLease(const std::filesystem::path& root, const UUID& id);

// Store operations that take the lease themselves pass its error on as it is.
[[noreturn]] void rethrowLeaseError(std::exception_ptr error);

}  // namespace kestrel
