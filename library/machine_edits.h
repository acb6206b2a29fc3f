#pragma once
// The edits of a machine, shared by the machine editor and the command line's
// `set`. They apply to a copy of a machine the way the editor applies its
// controls: a network other than shared internet drops the port forwards, an
// empty path ejects, and a USB device is assigned once per identifier.
// Whether the result is acceptable is decided by the controller's update,
// which validates it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine.h"
#include "engine/usb_devices.h"

namespace kestrel {

// One change of a machine's settings: a control of the machine editor, or
// one FIELD=VALUE (FIELD+=VALUE, FIELD-=VALUE) of the command line's `set`.
struct SettingChange {
    enum class Field {
        name,
        cpus,
        memory,
        installer,  // empty ejects
        network,
        socket,
        drivers,  // empty ejects
        share,    // empty removes
        url,      // empty removes
        notes,
        addForward,
        removeForward,
        addUSB,
        removeUSB,
    };
    Field field = Field::name;
    std::string text;            // names, notes, links; paths made absolute
    std::int64_t number = 0;     // cpus, memory, a forward's host port
    std::int64_t guestPort = 0;  // addForward
    VMNetwork network = VMNetwork::shared;
    USBSelection usb;  // addUSB, removeUSB; name empty when not given

    bool operator==(const SettingChange&) const = default;
};

// The path when it names a readable file, nothing when it is empty; throws
// VMError (kind invalid) otherwise.
std::optional<std::string> existingFile(const std::string& path);

// Applies the changes in order. host is the attached devices, which name a
// device assigned without a name. Throws VMError (kind invalid) for a change
// the editor would not offer: a file or folder that is not there, forwards
// without shared internet, a shared folder outside Linux.
void applyChanges(Machine& machine, const std::vector<SettingChange>& changes, const std::vector<HostUSBDevice>& host);

// A number as a person types it in the editor or on the command line: a
// signed decimal integer, an optional "+" or "-" and digits only, no spaces;
// overflow fails.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace kestrel
