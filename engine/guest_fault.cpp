/*
 * Turns the run status of a guest that QEMU has stopped for good into an error for the user,
 * worded for Windows or for a VM.
 */
#include "engine/guest_fault.h"

namespace kestrel {

// Only guestPanicked is tested for. Any other status gets the accelerator sentence, so callers
// must pass a status that is a fault.
VMError faultError(QMP::RunStatus status, GuestWords subject) {
    const bool windows = subject == GuestWords::windows;
    if (status == QMP::RunStatus::guestPanicked)
        return VMError(windows ? "Windows crashed and QEMU stopped it. Start it again; if it keeps crashing, open its "
                                 "machine folder and check Windows.log."
                               : "The VM crashed and QEMU stopped it. Start it again; if it keeps crashing, check "
                                 "the guest's own system log.");
    return VMError(windows ? "QEMU stopped Windows after an internal error of its accelerator. Turn off hardware "
                             "acceleration in Settings, then start it again."
                           : "QEMU stopped the VM after an internal error of its accelerator. Turn off hardware "
                             "acceleration in Settings, then start it again.");
}

}  // namespace kestrel
