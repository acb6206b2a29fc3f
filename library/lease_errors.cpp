/*
 * Passes leases and their errors through unchanged, so callers see MachineLease's own exception.
 */
#include "library/lease_errors.h"

namespace kestrel {

void rethrowLeaseError(std::exception_ptr error) { std::rethrow_exception(error); }

std::unique_ptr<MachineLease> acquireLease(const std::filesystem::path& root, const UUID& id) {
    return std::make_unique<MachineLease>(root, id);
}

}  // namespace kestrel
