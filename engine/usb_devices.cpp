#include "engine/usb_devices.h"

#include <libudev.h>
#include <unicode/coll.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "core/hex_number.h"

namespace kestrel {

namespace {

// sysfs gives the ids as up to 8 hex digits (four in practice).
std::optional<std::int64_t> hexNumber(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parseHex(*text, 8);
}

// A host controller's own hub, which Linux lists as a device of its bus: it
// cannot be passed through and means nothing to the user. The kernel places
// every other device on a hub port, so only a root hub has devpath "0". (Its
// class, 09, is shared by real hubs; its device number 1 and sysname "usbN"
// follow from the same fact but say it less directly.)
bool isRootHub(const USBRegistryEntry& entry) { return entry.devpath == "0"; }

std::optional<std::string> attribute(udev_device* device, const char* name) {
    const char* value = udev_device_get_sysattr_value(device, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The ordering of a file browser: case-insensitive, digits by numeric value.
void sortForDisplay(std::vector<HostUSBDevice>& list) {
    // The POSIX locale's tailoring orders by case first; the root order is
    // what people expect there.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) return;
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    std::stable_sort(list.begin(), list.end(), [&](const HostUSBDevice& a, const HostUSBDevice& b) {
        UErrorCode compareStatus = U_ZERO_ERROR;
        return collator->compareUTF8(a.selection.name, b.selection.name, compareStatus) == UCOL_LESS;
    });
}

}  // namespace

namespace USBDevices {

std::vector<HostUSBDevice> devices(const std::vector<USBRegistryEntry>& entries) {
    std::vector<HostUSBDevice> list;
    for (const auto& entry : entries) {
        const auto vendor = hexNumber(entry.idVendor);
        const auto product = hexNumber(entry.idProduct);
        if (!vendor || !product || isRootHub(entry)) continue;
        list.push_back(HostUSBDevice{USBSelection{*vendor, *product, entry.product.value_or("USB device")},
                                     entry.registryID, entry.serial.value_or("")});
    }
    sortForDisplay(list);
    return list;
}

std::vector<HostUSBDevice> scan() {
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), udev_unref);
    if (!context) return {};
    std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> enumeration(udev_enumerate_new(context.get()),
                                                                                 udev_enumerate_unref);
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "usb") < 0 ||
        udev_enumerate_add_match_property(enumeration.get(), "DEVTYPE", "usb_device") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0)
        return {};

    std::vector<USBRegistryEntry> entries;
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumeration.get())) {
        std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(item)), udev_device_unref);
        if (!device) continue;
        USBRegistryEntry entry{attribute(device.get(), "idVendor"), attribute(device.get(), "idProduct"),
                               attribute(device.get(), "product"), attribute(device.get(), "serial")};
        entry.devpath = attribute(device.get(), "devpath");
        // Bus and device number: the device number is new on every attachment.
        const auto bus = attribute(device.get(), "busnum");
        const auto number = attribute(device.get(), "devnum");
        if (bus && number) {
            try {
                entry.registryID = std::stoull(*bus) << 32 | std::stoull(*number);
            } catch (const std::exception&) {
                entry.registryID = 0;
            }
        }
        entries.push_back(std::move(entry));
    }
    return devices(entries);
}

}  // namespace USBDevices
}  // namespace kestrel
