#pragma once
// Facts about the host that validation and launch planning depend on. Kept a
// plain value so that tests can pin them.
#include <cstdint>
#include <string>

#include "core/machine.h"

namespace kestrel {

struct HostFacts {
    std::int64_t activeCPUs = 0;
    std::uint64_t physicalMemory = 0;                            // bytes
    GuestArchitecture architecture = GuestArchitecture::x86_64;  // the host's own processor
    bool kvmUsable = false;                                      // /dev/kvm opens for reading and writing
    bool kvmPresent = false;  // /dev/kvm exists, whether or not this user may open it

    static HostFacts current();
    // Hardware acceleration applies only when the guest runs the host's
    // architecture and KVM is usable.
    bool accelerates(GuestArchitecture guest) const { return kvmUsable && guest == architecture; }
    // Why KVM cannot be used here, as a sentence for the user; empty when it
    // can.
    std::string kvmProblem() const;
};

}  // namespace kestrel
