#include "library/mac_guests.h"

#include "engine/hv/backend.h"

namespace kestrel {

void requireMacGuests(const hv::Backend& backend) {
    hv::Configuration probe;
    probe.platform = hv::MacPlatform{};
    backend.validate(probe);
}

}  // namespace kestrel
