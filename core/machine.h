#pragma once
// The record that describes one virtual machine, its enumerations and small
// value records. Validation and derived values are in machine.cpp; the JSON
// manifest codec is in manifest_codec.h.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.h"
#include "core/uuid.h"

namespace kestrel {

struct HostFacts;
struct QEMUTools;

enum class GuestOS { macOS, windows, linux };
enum class GuestArchitecture { arm64, x86_64, x86 };
enum class VMNetwork { shared, offline, bridgedSocket };

// Raw values equal the case names; fromRaw matches them exactly, case included.
std::string_view rawValue(GuestOS os);
std::string_view rawValue(GuestArchitecture architecture);
std::string_view rawValue(VMNetwork network);
template <typename Enum>
std::optional<Enum> fromRaw(std::string_view raw);
template <>
std::optional<GuestOS> fromRaw<GuestOS>(std::string_view raw);
template <>
std::optional<GuestArchitecture> fromRaw<GuestArchitecture>(std::string_view raw);
template <>
std::optional<VMNetwork> fromRaw<VMNetwork>(std::string_view raw);

inline constexpr std::array allGuestOSes{GuestOS::macOS, GuestOS::windows, GuestOS::linux};
inline constexpr std::array allGuestArchitectures{GuestArchitecture::arm64, GuestArchitecture::x86_64,
                                                  GuestArchitecture::x86};
inline constexpr std::array allNetworks{VMNetwork::shared, VMNetwork::offline, VMNetwork::bridgedSocket};

std::string_view title(GuestOS os);
std::string_view subtitle(GuestOS os);
std::string_view symbol(GuestOS os);
std::int64_t recommendedMemory(GuestOS os);  // GiB
std::int64_t recommendedDisk(GuestOS os);    // GiB
// "· emulated" follows the name when the launch plan would not accelerate this
// architecture on this host with these tools.
std::string title(GuestArchitecture architecture, const HostFacts& host, const QEMUTools& tools);
// The architecture's name alone: "ARM64", "Intel 64-bit" and the legacy
// profile's title.
std::string_view name(GuestArchitecture architecture);
std::string_view title(VMNetwork network);

struct USBSelection {
    std::int64_t vendorID = 0;
    std::int64_t productID = 0;
    std::string name;

    std::string id() const;  // "%04x:%04x"
    bool operator==(const USBSelection&) const = default;
};

struct PortForward {
    UUID id;
    std::int64_t hostPort = 0;
    std::int64_t guestPort = 0;

    static PortForward make(std::int64_t hostPort, std::int64_t guestPort) {
        return PortForward{UUID::random(), hostPort, guestPort};
    }
    bool operator==(const PortForward&) const = default;
};

// A parsed remote-access link.
struct KestrelURL {
    std::string text;
    std::string scheme;
    std::string host;
};

// The control socket (a folder) of the VDE switch that an administrator runs
// for the equipment LAN, as Debian's vde2 names it for an interface "lab".
inline constexpr std::string_view defaultNetworkSocket = "/run/vde2/lab.ctl";

// The equipment LAN bridge as the views describe it: the caption under a
// machine's bridge socket and the editor's note beside the socket field.
inline constexpr std::string_view bridgeCaption =
    "An explicitly configured VDE switch puts Windows on the equipment LAN. The switch must already be installed and "
    "running. Kestrel VM does not start a privileged helper automatically.";
inline constexpr std::string_view bridgeEditorNote =
    "Requires a running VDE switch on the equipment LAN bridge. Enter its control socket, for example "
    "/run/vde2/lab.ctl. Setup & drivers explains installation.";

struct Machine {
    std::int64_t schemaVersion = 1;
    UUID id;
    std::string name;
    GuestOS os = GuestOS::linux;
    GuestArchitecture architecture = GuestArchitecture::arm64;
    std::int64_t cpuCount = 2;
    std::int64_t memoryGiB = 4;
    std::int64_t diskGiB = 32;
    std::optional<std::string> installerPath;
    bool installed = false;
    Date createdAt;
    std::optional<Date> lastOpened;
    std::optional<std::string> sharedFolder;
    std::optional<std::string> kestrelURL;
    std::string notes;
    VMNetwork network = VMNetwork::shared;
    std::optional<std::string> driversPath;
    std::vector<USBSelection> usbDevices;
    std::vector<PortForward> forwards;
    std::string networkSocket{defaultNetworkSocket};
    // Text copied on the desktop can be pasted in the guest and the reverse,
    // while its console is open (a guest agent carries it inside).
    bool shareClipboard = true;

    // A new machine with the per-system defaults; does not validate.
    static Machine make(UUID id, std::string name, GuestOS os, GuestArchitecture architecture, std::int64_t cpuCount,
                        std::optional<std::int64_t> memoryGiB = std::nullopt,
                        std::optional<std::int64_t> diskGiB = std::nullopt,
                        std::optional<std::string> installerPath = std::nullopt);

    // Throws VMError naming the first rule that fails.
    void validate(std::int64_t hostCPUs, std::uint64_t hostMemory) const;
    // Throws VMError unless the text is an https link with a host and no
    // user, password or fragment.
    static KestrelURL validatedKestrelURL(std::string_view text);

    std::string macAddress() const;   // "02:" + first ten hex digits of id
    std::string_view engine() const;  // display name of the engine

    bool operator==(const Machine&) const = default;
};

// The most memory a machine may have on a host with this much physical
// memory (bytes), in GiB: all but 4 GiB, and 2 on hosts below 6 GiB.
std::int64_t memoryLimitGiB(std::uint64_t hostMemory);

// User-perceived characters (extended grapheme clusters) of UTF-8 text.
std::size_t characterCount(std::string_view utf8);
// Whether the text shows anything: a character that is not white space, a
// control or an invisible formatting character (zero-width, bidi controls).
bool hasVisibleCharacter(std::string_view utf8);
// Text with Unicode white space and line breaks removed from both ends.
std::string trimmedWhitespace(std::string_view utf8);

}  // namespace kestrel
