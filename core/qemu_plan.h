#pragma once
// The command lines of one guest start, built from its hardware: QEMU (behind
// the bridge client when bridged through one) and, for a guest with a TPM,
// swtpm. The one builder of QEMU command lines for every guest: one function
// per device class, in the order the guest's family keeps. A pure function of
// its input.
#include <string>
#include <string_view>
#include <vector>

#include "core/guest_hardware.h"

namespace kestrel {

struct QEMUPlan {
    std::string executable;
    std::vector<std::string> arguments;     // without the program name
    std::vector<std::string> tpmArguments;  // empty without a TPM

    explicit QEMUPlan(const GuestHardware& hardware);

    // QEMU's escape for a comma inside an option value: "," becomes ",,". The
    // one escape of every option value the plan writes.
    static std::string field(std::string_view text);
};

}  // namespace kestrel
