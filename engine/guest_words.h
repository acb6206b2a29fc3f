#pragma once
// How an engine speaks of its guest to the user: a Windows session names
// "Windows", the native engine "the VM". The QMP client below knows nothing of
// it; its failures are typed, and this unit puts them in the engine's words.
#include "core/vm_error.h"

namespace kestrel {

enum class GuestWords { windows, vm };

// A failure of the QMP client (a QMP::Error) in the engine's words, its kind
// kept; any other error, QEMU's own refusals included, unchanged.
VMError describe(const VMError& error, GuestWords words);

}  // namespace kestrel
