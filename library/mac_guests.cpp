/*
 * Puts a configuration with only the macOS platform filled in before the engine's own validation,
 * and turns its refusal into a plain no for callers that need no reason.
 */
#include "library/mac_guests.h"

#include <exception>

#include "engine/hv/backend.h"

namespace kestrel {

void requireMacGuests(const hv::Backend& backend) {
    hv::Configuration probe;
    probe.platform = hv::MacPlatform{};
    backend.validate(probe);
}

bool macGuestsRunHere(const hv::Backend& backend) {
    try {
        requireMacGuests(backend);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kestrel
