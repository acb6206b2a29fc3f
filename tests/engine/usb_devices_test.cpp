/*
 * Hands made-up device entries to USBDevices::devices and checks which of them come back, under
 * what names and in what order; the last test scans the real host instead. An entry holds the
 * vendor and product identifiers as hexadecimal text, the name, the serial, the registry number
 * and, where given, the port. Tests that depend on the order hold an EnglishCollation, which
 * changes the default locale of the whole process until it goes out of scope.
 */
#include "engine/usb_devices.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

using namespace kestrel;

namespace {

// The display order follows the user's language (in Turkish "I" and "i" are
// different letters); the expectations below are English ones.
class EnglishCollation {
public:
    // The old locale is saved in the initializer, before the body replaces it.
    EnglishCollation() : saved(icu::Locale::getDefault()) { setDefault(icu::Locale::getUS()); }
    ~EnglishCollation() { setDefault(saved); }

private:
    static void setDefault(const icu::Locale& locale) {
        // ICU calls do nothing when the status passed in already holds an error, so it has to
        // start at zero.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(locale, status);
    }
    icu::Locale saved;
};

}  // namespace

// Of five entries two remain: a missing or unreadable identifier drops the entry, while a missing
// name becomes "USB device" and a missing serial an empty string.
TEST(USBDevices, SkipsEntriesWithoutIdentifiersAndFillsFallbacks) {
    const auto list = USBDevices::devices({
        {"05ac", "12a8", "iPhone", "ABC123", 7},
        {std::nullopt, "0001", "No vendor", std::nullopt, 8},
        {"046d", std::nullopt, "No product", std::nullopt, 9},
        {"zz", "0001", "Not hexadecimal", std::nullopt, 10},
        {"1a86", "7523", std::nullopt, std::nullopt, 11},
    });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (HostUSBDevice{{0x05AC, 0x12A8, "iPhone"}, 7, "ABC123"}));
    EXPECT_EQ(list[1], (HostUSBDevice{{0x1A86, 0x7523, "USB device"}, 11, ""}));
    EXPECT_TRUE(USBDevices::devices({}).empty());
}

// The two entries on port "0" go. The hub on port "3" stays, and so does the receiver, which has
// no port at all.
TEST(USBDevices, LeavesOutTheControllersRootHubsButNotOtherHubs) {
    EnglishCollation english;
    // As libudev lists a host with two controllers: each bus's root hub, a
    // hub plugged into a port, and a device behind it.
    const auto list = USBDevices::devices({
        {"1d6b", "0002", "xHCI Host Controller", "0000:00:14.0", 0x100000001, "0"},
        {"1d6b", "0003", "xHCI Host Controller", "0000:00:14.0", 0x200000001, "0"},
        {"05e3", "0610", "USB2.1 Hub", std::nullopt, 0x100000002, "3"},
        {"0d8c", "0014", "USB Audio Device", std::nullopt, 0x100000005, "3.2"},
        {"046d", "c52b", "USB Receiver", std::nullopt, 0x100000006, std::nullopt},
    });
    std::vector<std::string> names;
    for (const auto& device : list) names.push_back(device.selection.name);
    EXPECT_EQ(names, (std::vector<std::string>{"USB Audio Device", "USB Receiver", "USB2.1 Hub"}));
}

// Numbers inside names compare by value, so "Hub 2" comes before "Hub 10", and case does not
// separate "audio interface" from "Audio Interface 2". The two keyboards differ only in registry
// number, and both must stay.
TEST(USBDevices, SortsLikeAFileBrowserAndKeepsIdenticalDevices) {
    EnglishCollation english;
    const auto list = USBDevices::devices({
        {"0001", "0001", "Keyboard", "", 1},
        {"0002", "0002", "Hub 10", "", 2},
        {"0003", "0003", "Audio Interface 2", "", 3},
        {"0004", "0004", "Hub 2", "", 4},
        {"0005", "0005", "audio interface", "", 5},
        {"0001", "0001", "Keyboard", "", 6},
    });
    std::vector<std::string> names;
    for (const auto& device : list) names.push_back(device.selection.name);
    EXPECT_EQ(names, (std::vector<std::string>{"audio interface", "Audio Interface 2", "Hub 2", "Hub 10", "Keyboard",
                                               "Keyboard"}));
    EXPECT_EQ(list[4].registryID, 1u) << "equal names keep registry order";
    EXPECT_EQ(list[5].registryID, 6u);
}

// A host without USB devices passes too, as the loop then has nothing to check.
TEST(USBDevices, ScanningThisHostDoesNotFail) {
    for (const auto& device : USBDevices::scan()) {
        EXPECT_GE(device.selection.vendorID, 0);
        EXPECT_FALSE(device.selection.name.empty());
    }
}
