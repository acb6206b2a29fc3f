/*
 * Holds the rules and names of a machine's settings. Tables indexed by enum value supply the
 * stored names, titles and defaults, and fromRaw searches the same tables the other way, so a name
 * reads back as it was written. Machine::make fills in a record without judging it; validate then
 * checks it against the host and throws a VMError at the first broken rule, using the address
 * parser, the memory limit and the Unicode text helpers found further down.
 */
#include "core/machine.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>

#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"

namespace kestrel {

namespace {

struct OSInfo {
    GuestOS os;
    std::string_view raw, title, subtitle, symbol;
    std::int64_t memory, disk;
};
// Rows must stand in the order of the GuestOS values, because info() uses the value as the index;
// a misplaced row would give one system another's names and defaults. The two numbers are the
// recommended memory and disk in GB.
constexpr std::array osTable{
    OSInfo{GuestOS::macOS, "macOS", "macOS", "A fresh Mac. A space of its own.", "apple.logo", 8, 64},
    OSInfo{GuestOS::windows, "windows", "Windows", "Your Windows workspace, on your computer.", "square.split.2x2.fill",
           8, 64},
    OSInfo{GuestOS::linux, "linux", "Linux", "Build, experiment, and make it yours.", "terminal.fill", 4, 32},
};

struct ArchitectureInfo {
    GuestArchitecture architecture;
    std::string_view raw, title;
    bool marksEmulation;  // the legacy profile's title names its software instead
};
// Indexed by enum value as well, so the row order must follow GuestArchitecture.
constexpr std::array architectureTable{
    ArchitectureInfo{GuestArchitecture::arm64, "arm64", "ARM64", true},
    ArchitectureInfo{GuestArchitecture::x86_64, "x86_64", "Intel 64-bit", true},
    ArchitectureInfo{GuestArchitecture::x86, "x86", "Intel 32-bit \u00B7 Compass 3.12", false},
};

struct NetworkInfo {
    VMNetwork network;
    std::string_view raw, title;
};
// The row order must follow VMNetwork, whose value is the index.
constexpr std::array networkTable{
    NetworkInfo{VMNetwork::shared, "shared", "Shared internet (NAT)"},
    NetworkInfo{VMNetwork::offline, "offline", "Offline"},
    NetworkInfo{VMNetwork::bridgedSocket, "bridgedSocket", "Equipment LAN \u00B7 VDE bridge"},
};

const OSInfo& info(GuestOS os) { return osTable[static_cast<std::size_t>(os)]; }

// A broken rule is a fault of the settings given, never of the host.
[[noreturn]] void refuse(const std::string& message) { throw VMError(message, VMError::Kind::invalid); }

// Every refusal of an address gives this one message, whichever part was wrong.
const std::string kestrelURLMessage = "Use an HTTPS Kestrel address without a password or pairing code in the link.";

}  // namespace

std::string_view rawValue(GuestOS os) { return info(os).raw; }
std::string_view rawValue(GuestArchitecture a) { return architectureTable[static_cast<std::size_t>(a)].raw; }
std::string_view rawValue(VMNetwork n) { return networkTable[static_cast<std::size_t>(n)].raw; }

// The match is exact, including case: "macOS" is found, "macos" gives nothing.
template <>
std::optional<GuestOS> fromRaw<GuestOS>(std::string_view raw) {
    for (const auto& row : osTable)
        if (row.raw == raw) return row.os;
    return std::nullopt;
}
template <>
std::optional<GuestArchitecture> fromRaw<GuestArchitecture>(std::string_view raw) {
    for (const auto& row : architectureTable)
        if (row.raw == raw) return row.architecture;
    return std::nullopt;
}
template <>
std::optional<VMNetwork> fromRaw<VMNetwork>(std::string_view raw) {
    for (const auto& row : networkTable)
        if (row.raw == raw) return row.network;
    return std::nullopt;
}

std::string_view title(GuestOS os) { return info(os).title; }
std::string_view subtitle(GuestOS os) { return info(os).subtitle; }
std::string_view symbol(GuestOS os) { return info(os).symbol; }
std::int64_t recommendedMemory(GuestOS os) { return info(os).memory; }
std::int64_t recommendedDisk(GuestOS os) { return info(os).disk; }
// An x86_64 guest that the tools cannot accelerate on this host reads "Intel 64-bit · emulated";
// with acceleration the suffix is left out.
std::string title(GuestArchitecture a, const HostFacts& host, const QEMUTools& tools) {
    const ArchitectureInfo& row = architectureTable[static_cast<std::size_t>(a)];
    std::string text(row.title);
    if (row.marksEmulation && !tools.accelerates(host, a)) text += " \u00B7 emulated";
    return text;
}
std::string_view name(GuestArchitecture a) { return architectureTable[static_cast<std::size_t>(a)].title; }
std::string_view title(VMNetwork n) { return networkTable[static_cast<std::size_t>(n)].title; }

std::string USBSelection::id() const {
    // validate() asks for the id before it checks the ranges, so the buffer must also hold
    // out-of-range values: two numbers of up to 16 digits, the colon and the terminator take 34
    // bytes. Valid ids are padded to four digits, so 0x46d becomes "046d".
    char text[48];
    std::snprintf(text, sizeof text, "%04llx:%04llx", static_cast<unsigned long long>(vendorID),
                  static_cast<unsigned long long>(productID));
    return text;
}

Machine Machine::make(UUID id, std::string name, GuestOS os, GuestArchitecture architecture, std::int64_t cpuCount,
                      std::optional<std::int64_t> memoryGiB, std::optional<std::int64_t> diskGiB,
                      std::optional<std::string> installerPath) {
    Machine machine;
    machine.id = id;
    machine.name = std::move(name);
    machine.os = os;
    machine.architecture = architecture;
    machine.cpuCount = cpuCount;
    // The recommendation applies only when no value was given; an explicit 0 is kept and left for
    // validate() to refuse.
    machine.memoryGiB = memoryGiB.value_or(recommendedMemory(os));
    machine.diskGiB = diskGiB.value_or(recommendedDisk(os));
    machine.installerPath = std::move(installerPath);
    machine.createdAt = Date::now();
    return machine;
}

// The order of the checks decides which message the user sees, since the first broken rule throws.
// Later checks also rely on earlier ones having passed.
void Machine::validate(std::int64_t hostCPUs, std::uint64_t hostMemory) const {
    const std::int64_t memoryLimit = memoryLimitGiB(hostMemory);
    const bool native = os != GuestOS::windows;

    if (schemaVersion != 1) refuse("This machine needs a newer version of Kestrel VM.");
    if (!hasVisibleCharacter(name) || characterCount(name) > 100)
        refuse("Give your machine a name of 1\u2013100 characters.");
    // Two cores stay allowed even on a host that reports one.
    if (cpuCount < 2 || cpuCount > std::max<std::int64_t>(2, hostCPUs))
        refuse("Choose between 2 and " + std::to_string(hostCPUs) + " CPU cores.");
    const std::int64_t memoryFloor = os == GuestOS::linux ? 2 : 4;
    // Below the system's floor on a computer that has room for it, the floor
    // is what was broken; otherwise the computer's limit.
    if (memoryGiB < memoryFloor && memoryFloor <= memoryLimit)
        refuse("Choose at least " + std::to_string(memoryFloor) + " GB of memory.");
    // Reached with too little memory only when the computer cannot meet the floor. A 6 GiB host
    // has a limit of 2, so a Windows machine is refused here whatever its memory: 4 is over the
    // limit and 2 is under the floor.
    if (memoryGiB < memoryFloor || memoryGiB > memoryLimit)
        refuse("Choose memory up to " + std::to_string(memoryLimit) + " GB, leaving 4 GB for your computer.");
    const std::int64_t diskFloor = os == GuestOS::linux ? 8 : 64;
    if (diskGiB < diskFloor || diskGiB > 2048)
        refuse("Choose a disk between " + std::to_string(diskFloor) + " and 2048 GB.");
    if (os == GuestOS::macOS && architecture != GuestArchitecture::arm64)
        refuse("macOS uses ARM64 installation media.");
    if (os == GuestOS::linux && architecture != GuestArchitecture::arm64 && architecture != GuestArchitecture::x86_64)
        refuse("Linux uses ARM64 or Intel 64-bit installation media.");
    // Called only for its exception; the parsed result is dropped. An empty address counts as
    // none.
    if (kestrelURL && !kestrelURL->empty()) validatedKestrelURL(*kestrelURL);

    std::set<std::int64_t> hostPorts;
    for (const auto& forward : forwards) {
        // insert() reports false for a port already in the set, so a duplicate is caught in the
        // same test as the ranges. Guest ports may repeat.
        if (!hostPorts.insert(forward.hostPort).second || forward.hostPort < 1024 || forward.hostPort > 65535 ||
            forward.guestPort < 1 || forward.guestPort > 65535)
            refuse("Use unique host ports from 1024\u201365535 and guest ports from 1\u201365535.");
    }
    std::set<std::string> usbIDs;
    for (const auto& device : usbDevices) {
        // Uniqueness goes by the vendor and product pair, so two identical devices cannot both be
        // assigned.
        if (!usbIDs.insert(device.id()).second || device.vendorID < 1 || device.vendorID > 65535 ||
            device.productID < 1 || device.productID > 65535)
            refuse("Each assigned USB device must have a unique valid vendor/product pair.");
    }
    // Linux guests run on QEMU here too, with the devices Windows guests have;
    // only macOS guests lack them.
    const bool mac = os == GuestOS::macOS;
    if (!mac && network == VMNetwork::bridgedSocket &&
        (!networkSocket.starts_with('/') || networkSocket.find('\n') != std::string::npos || !forwards.empty()))
        refuse("Choose an absolute bridge socket path and remove NAT port forwards when using a bridge.");
    if (mac && (!usbDevices.empty() || !forwards.empty() || driversPath))
        refuse("Physical USB passthrough, port forwarding, and driver CDs currently use the Windows QEMU engine.");
    // macOS machines with a driver CD were refused just above, so only Linux ones are caught here.
    if (native && driversPath) refuse("Driver CDs are for Windows machines.");
    if (mac && network == VMNetwork::bridgedSocket)
        refuse("The external equipment LAN bridge currently uses the Windows engine.");
    // The checks above leave x86 to Windows, whose floor is also 4 GB, so exactly 4 passes. The 8
    // GB that make() recommends for Windows does not.
    if (architecture == GuestArchitecture::x86 && memoryGiB > 4)
        refuse("A legacy 32-bit Windows VM can use up to 4 GB of RAM.");
}

KestrelURL Machine::validatedKestrelURL(std::string_view text) {
    // RFC 3986 absolute URI: scheme ":" "//" authority path-abempty ["?" query] ["#" fragment],
    // restricted to the characters a URI may hold.
    static const std::regex uri(R"(^([A-Za-z][A-Za-z0-9+.\-]*):(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?$)");
    // Checked apart from the structure, because the pattern above accepts any character in a path,
    // query or fragment, spaces and non-ASCII bytes included.
    static const std::regex allowed(R"(^[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]*$)");
    const std::string value(text);
    std::smatch parts;
    if (!std::regex_match(value, allowed) || !std::regex_match(value, parts, uri)) refuse(kestrelURLMessage);
    std::string scheme = parts[1];
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    // Group 2 is the "//" with its authority and group 7 the "#" with its fragment. Testing
    // whether they matched, not their text, refuses even a bare "#" at the end.
    if (scheme != "https" || !parts[2].matched || parts[7].matched) refuse(kestrelURLMessage);
    const std::string authority = parts[3];
    if (authority.find('@') != std::string::npos) refuse(kestrelURLMessage);  // user or password
    std::string host = authority;
    // A bracketed IPv6 host contains colons of its own, so the closing bracket ends it, not the
    // first colon. The brackets stay part of the host.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string::npos) refuse(kestrelURLMessage);
        host = host.substr(0, close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string::npos) {
        const std::string port = host.substr(colon + 1);
        // all_of holds for an empty range, so a colon with no port after it is accepted.
        // "box:8443" leaves the host "box".
        if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            refuse(kestrelURLMessage);
        host = host.substr(0, colon);
    }
    if (host.empty()) refuse(kestrelURLMessage);
    // The text is returned as given; only the separate scheme is lowercased, and the host keeps
    // its case.
    return KestrelURL{value, scheme, host};
}

// Derived from the id alone, so the address stays the same at every start. The first byte, 02,
// marks a locally administered unicast address, and the first ten hex digits of the id fill the
// other five: an id starting 12345678-9abc gives 02:12:34:56:78:9a. Ids that share those ten
// digits share the address.
std::string Machine::macAddress() const {
    std::string hex;
    for (char c : id.text())
        if (c != '-') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string mac = "02";
    for (std::size_t i = 0; i < 10; i += 2) mac += ":" + hex.substr(i, 2);
    return mac;
}

std::string_view Machine::engine() const { return os == GuestOS::windows ? "QEMU" : "Native engine"; }

std::int64_t memoryLimitGiB(std::uint64_t hostMemory) {
    constexpr std::uint64_t GiB = 1ULL << 30;
    // Whole GiB less the 4 left for the host: 16 GiB gives 12, and 15.6 GiB is cut to 15 and gives
    // 11. Below 6 GiB the subtraction would fall under 2 or wrap into negatives, so the limit
    // stays at 2.
    return hostMemory >= 6 * GiB ? static_cast<std::int64_t>(hostMemory / GiB) - 4 : 2;
}

// Counts what a reader sees as characters, so a letter followed by a combining accent is one. The
// root locale keeps the count independent of the user's language.
std::size_t characterCount(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), utf8.size()));
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the count falls back to code points, which may be higher.
    if (U_FAILURE(status)) return text.countChar32();
    breaks->setText(text);
    std::size_t count = 0;
    // first() stands at the start of the text and is not counted; each later boundary ends one
    // character, so empty text gives 0.
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

bool hasVisibleCharacter(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t index = 0; index < length;) {
        UChar32 c;
        // Advances index past the sequence even when it is malformed, which it reports as a
        // negative c, so the loop moves on at every turn. A name made only of spaces, zero-width
        // characters or broken bytes has nothing visible.
        U8_NEXT(bytes, index, length, c);
        if (c < 0 || u_isUWhiteSpace(c) || u_iscntrl(c) || u_charType(c) == U_FORMAT_CHAR ||
            u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            continue;
        return true;
    }
    return false;
}

std::string trimmedWhitespace(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t begin = 0;
    std::int32_t end = length;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // begin moves only after a character proves to be white space. Malformed bytes end the
        // trimming and are kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    // Stopping at begin keeps blank text from being trimmed twice: it ends with both at the same
    // place and gives an empty string. For two spaces, "ab" and one space, begin is 2 and end goes
    // from 5 to 4.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace kestrel
