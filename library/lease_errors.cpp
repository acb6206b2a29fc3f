#include "library/lease_errors.h"

#include "core/vm_error.h"

namespace kestrel {

void rethrowLeaseError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VMError& failure) {
        if (failure.kind() == VMError::Kind::busy) throw VMError(heldElsewhere, VMError::Kind::busy);
        throw;
    }
}

std::unique_ptr<MachineLease> acquireLease(const std::filesystem::path& root, const Uuid& id) {
    try {
        return std::make_unique<MachineLease>(root, id);
    } catch (...) {
        rethrowLeaseError(std::current_exception());
    }
}

}  // namespace kestrel
