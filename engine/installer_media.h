#pragma once
// Which processor architecture an installation medium is for, read from its
// ISO 9660 file tree: a removable medium that UEFI boots holds its loader as
// EFI/BOOT/BOOTX64.EFI (Intel 64-bit) or EFI/BOOT/BOOTAA64.EFI (ARM64). A
// medium with both, with neither, or that is no ISO 9660 image says nothing.
#include <filesystem>
#include <optional>

#include "core/machine.h"

namespace kestrel::InstallerMedia {

// The one architecture the medium boots on, when it says so. Reads only the
// directory records; never throws (an unreadable medium says nothing here and
// fails where it is opened).
std::optional<GuestArchitecture> architecture(const std::filesystem::path& medium);

// Throws VMError (kind invalid), naming both architectures, when the medium
// plainly belongs to another architecture than the machine's ARM64 or Intel
// 64-bit one. The legacy 32-bit profile boots from BIOS and is not checked.
void requireMatching(const std::filesystem::path& medium, GuestArchitecture machine);

}  // namespace kestrel::InstallerMedia
