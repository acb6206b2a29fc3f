/*
 * Applies a list of setting changes to a machine in place, one after another, and holds the checks
 * on paths and numbers that go with them. A change sees the result of those before it, so their
 * order matters: a forward added after a switch to shared internet passes, one added before it may
 * be refused. A refusal throws from the middle of the list and leaves the earlier changes applied,
 * which is why callers hand in a copy.
 */
#include "library/machine_edits.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "core/vm_error.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw VMError(message, VMError::Kind::invalid); }

std::optional<std::string> folder(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::error_code error;
    // Listing a folder takes the read permission, reaching what is in it the search permission, so
    // both are asked for. With the error code, a missing path is a refusal like the others and not
    // a file system exception.
    if (!fs::is_directory(path, error) || ::access(path.c_str(), R_OK | X_OK) != 0)
        refuse("There is no readable folder at " + path + ".");
    return path;
}

// The name given with the change wins, then the one the attached device reports; a device that is
// not plugged in goes by its identifier.
std::string deviceName(const USBSelection& wanted, const std::vector<HostUSBDevice>& host) {
    if (!wanted.name.empty()) return wanted.name;
    for (const auto& device : host)
        if (device.selection.id() == wanted.id()) return device.selection.name;
    return wanted.id();
}

}  // namespace

// The open panels only offer what is there; the command line checks the same.
std::optional<std::string> existingFile(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::error_code error;
    // A folder or a device node fails here even when it is readable; a symbolic link is followed
    // to its target.
    if (!fs::is_regular_file(path, error) || ::access(path.c_str(), R_OK) != 0)
        refuse("There is no readable file at " + path + ".");
    return path;
}

void applyChanges(Machine& machine, const std::vector<SettingChange>& changes, const std::vector<HostUSBDevice>& host) {
    using Field = SettingChange::Field;
    for (const auto& change : changes) {
        switch (change.field) {
            case Field::name:
                machine.name = change.text;
                break;
            case Field::cpus:
                machine.cpuCount = change.number;
                break;
            case Field::memory:
                machine.memoryGiB = change.number;
                break;
            case Field::installer:
                machine.installerPath = existingFile(change.text);
                break;
            case Field::network:
                // Forwards are dropped for good: switching back to shared internet later in the
                // same list does not bring them back.
                if (change.network != VMNetwork::shared) machine.forwards.clear();
                machine.network = change.network;
                break;
            case Field::socket:
                machine.networkSocket = change.text;
                break;
            case Field::drivers:
                machine.driversPath = existingFile(change.text);
                break;
            case Field::share:
                if (machine.os != GuestOS::linux && !change.text.empty())
                    refuse("Only Linux machines get a read-only host folder.");
                machine.sharedFolder = folder(change.text);
                break;
            case Field::url:
                machine.kestrelURL = change.text.empty() ? std::nullopt : std::optional(change.text);
                break;
            case Field::notes:
                machine.notes = change.text;
                break;
            case Field::addForward:
                // Judged by the network as the earlier changes left it; a macOS machine passes
                // whatever its network.
                if (machine.os != GuestOS::macOS && machine.network != VMNetwork::shared)
                    refuse("Port forwards need the network \"" + std::string(title(VMNetwork::shared)) + "\".");
                machine.forwards.push_back(PortForward::make(change.number, change.guestPort));
                break;
            case Field::removeForward:
                // Matches the host port alone, whatever the guest port; a port that is not
                // forwarded changes nothing.
                std::erase_if(machine.forwards, [&](const PortForward& f) { return f.hostPort == change.number; });
                break;
            case Field::addUSB: {
                // Compared by identifier and not by name, so assigning a device again keeps the
                // existing entry and its name.
                const std::string id = change.usb.id();
                if (std::any_of(machine.usbDevices.begin(), machine.usbDevices.end(),
                                [&](const USBSelection& d) { return d.id() == id; }))
                    break;
                USBSelection selection = change.usb;
                selection.name = deviceName(change.usb, host);
                machine.usbDevices.push_back(selection);
                break;
            }
            case Field::removeUSB:
                std::erase_if(machine.usbDevices, [&](const USBSelection& d) { return d.id() == change.usb.id(); });
                break;
        }
    }
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the minimum.
    std::int64_t value = 0;
    // The negative range reaches one further than the positive: -9223372036854775808 fits, while
    // its positive counterpart does not.
    constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, since signed overflow is undefined. With value at
        // -922337203685477580, a digit 8 gives the limit -922337203685477580 and passes, ending
        // exactly at the minimum; a digit 9 gives -922337203685477579 and is refused.
        if (value < (minimum + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" without a minus ends here: negating the minimum would overflow.
        if (value == minimum) return std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace kestrel
