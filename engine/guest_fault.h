#pragma once
// A guest that QEMU has stopped for good while it should run: a failure of
// the accelerator ("internal-error", for example KVM unable to run the
// firmware) or a crash the guest reported ("guest-panicked"). QEMU keeps the
// process alive in both states; the QEMU instance sees them in its events.
#include "core/vm_error.h"
#include "engine/qmp_commands.h"

namespace kestrel {

// What QEMU did and what the user can do about it, in the subject's words.
VMError faultError(QMP::RunStatus status, GuestWords subject);

}  // namespace kestrel
