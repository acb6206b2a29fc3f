#pragma once
// One-shot enumeration of the USB devices attached to the host, for the
// machine editor's passthrough list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/machine.h"

namespace kestrel {

struct HostUSBDevice {
    USBSelection selection;
    std::uint64_t registryID = 0;  // unique while the device stays attached
    std::string serial;            // empty when the device has none

    bool operator==(const HostUSBDevice&) const = default;
};

// The raw attributes of one device as the registry reports them.
struct USBRegistryEntry {
    std::optional<std::string> idVendor;   // hexadecimal text, e.g. "05ac"
    std::optional<std::string> idProduct;  // hexadecimal text
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::uint64_t registryID = 0;
    // The device's place as the chain of hub ports from its bus ("1", "1.4");
    // "0" for the bus's root hub, which sits on no port.
    std::optional<std::string> devpath = std::nullopt;
};

namespace USBDevices {

// Every attached device, sorted for display; empty when the registry fails.
std::vector<HostUSBDevice> scan();

// Applies the skipping rules (no identifiers; a controller's root hub), the
// fallbacks and the display order to entries in registry order.
std::vector<HostUSBDevice> devices(const std::vector<USBRegistryEntry>& entries);

}  // namespace USBDevices
}  // namespace kestrel
