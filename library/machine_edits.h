#pragma once
// The changes of `set`, applied to a copy of a machine the way the machine
// editor applies its controls: a network other than shared internet drops
// the port forwards, an empty path ejects, and a USB device is assigned once
// per identifier. Whether the result is acceptable is decided by the
// controller's update, which validates it.
#include <vector>

#include "core/machine.h"
#include "engine/usb_devices.h"
#include "library/cli/command_line.h"

namespace kestrel::cli {

// The path when it names a readable file, nothing when it is empty; throws
// VMError (kind invalid) otherwise.
std::optional<std::string> existingFile(const std::string& path);

// Applies the changes in order. host is the attached devices, which name a
// device assigned without a name. Throws VMError (kind invalid) for a change
// the editor would not offer: a file or folder that is not there, forwards
// without shared internet, a shared folder outside Linux.
void applyChanges(Machine& machine, const std::vector<SettingChange>& changes, const std::vector<HostUSBDevice>& host);

}  // namespace kestrel::cli
