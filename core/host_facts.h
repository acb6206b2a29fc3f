#pragma once
// Facts about the host that validation and launch planning depend on. Kept a
// plain value so that tests can pin them.
#include <cstdint>

#include "core/machine.h"

namespace kestrel {

struct HostFacts {
    std::int64_t activeCPUs = 0;
    std::uint64_t physicalMemory = 0;                            // bytes
    GuestArchitecture architecture = GuestArchitecture::x86_64;  // the host's own processor
    bool kvmUsable = false;                                      // /dev/kvm opens for reading and writing

    static HostFacts current();
    // Hardware acceleration applies only when the guest runs the host's
    // architecture and KVM is usable.
    bool accelerates(GuestArchitecture guest) const { return kvmUsable && guest == architecture; }
};

}  // namespace kestrel
