/*
 * Pins down which machine settings are accepted and the exact words used to refuse the others.
 * Most tests build a machine with the machine helper, change a field or two and pass it to
 * failure, which returns the message of the VMError or an empty string when validation passes.
 * Since validation reports one problem at a time, some cases break several rules at once to fix
 * which is reported first. The remaining tests cover values derived from a machine, the titles
 * shown for it, and the parsing of its links.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"

using namespace kestrel;

namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

// The identity is fixed so that values derived from it, such as the MAC address, can be written
// out as literals. Memory and disk are left to the defaults of the system asked for, while the
// processor count is set to 2.
Machine machine(GuestOS os, GuestArchitecture architecture = GuestArchitecture::arm64) {
    return Machine::make(*UUID::parse("E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D"), "Test", os, architecture, 2);
}

// The default host has 10 processors and 16 GiB, so a machine may have up to 10 cores and 12 GiB.
// Any VMError must also be of kind invalid.
std::string failure(const Machine& m, std::int64_t cpus = 10, std::uint64_t memory = 16 * GiB) {
    try {
        m.validate(cpus, memory);
    } catch (const VMError& error) {
        EXPECT_EQ(error.kind(), VMError::Kind::invalid) << error.what();
        return error.what();
    }
    return "";
}

}  // namespace

TEST(MachineDefaults, PerSystemRecommendationsAndFieldDefaults) {
    const auto linux = machine(GuestOS::linux);
    EXPECT_EQ(linux.memoryGiB, 4);
    EXPECT_EQ(linux.diskGiB, 32);
    EXPECT_EQ(linux.networkSocket, "/run/vde2/lab.ctl");
    EXPECT_EQ(linux.network, VMNetwork::shared);
    EXPECT_FALSE(linux.installed);
    const auto windows = machine(GuestOS::windows);
    EXPECT_EQ(windows.memoryGiB, 8);
    EXPECT_EQ(windows.diskGiB, 64);
    EXPECT_EQ(machine(GuestOS::macOS).diskGiB, 64);
}

TEST(MachineDerived, MacAddressEngineAndUSBIdentifier) {
    const auto m = machine(GuestOS::linux);
    // 02 followed by the first five bytes of the UUID, E6 21 E1 F8 C3, in lower case. The 02 marks
    // a locally administered unicast address, so it stays clear of the ranges assigned to hardware
    // makers.
    EXPECT_EQ(m.macAddress(), "02:e6:21:e1:f8:c3");
    EXPECT_EQ(m.engine(), "Native engine");
    EXPECT_EQ(machine(GuestOS::macOS).engine(), "Native engine");
    EXPECT_EQ(machine(GuestOS::windows).engine(), "QEMU");
    // Each number becomes four lower-case hex digits with leading zeros kept, so 0x05AC gives
    // 05ac. The extra parentheses stop the macro from splitting its arguments at the commas inside
    // the braces.
    EXPECT_EQ((USBSelection{0x05AC, 0x12A8, "x"}.id()), "05ac:12a8");
    EXPECT_EQ((USBSelection{0x046D, 0xC52B, "x"}.id()), "046d:c52b");
}

TEST(MachineEnumerations, RawValuesMatchExactly) {
    EXPECT_EQ(fromRaw<GuestOS>("windows"), GuestOS::windows);
    // Matching is case-sensitive, and an unknown name gives an empty result instead of a fallback.
    EXPECT_FALSE(fromRaw<GuestOS>("Windows"));
    EXPECT_EQ(fromRaw<VMNetwork>("bridgedSocket"), VMNetwork::bridgedSocket);
    EXPECT_EQ(title(VMNetwork::bridgedSocket), "Equipment LAN \u00B7 VDE bridge");
    EXPECT_EQ(subtitle(GuestOS::windows), "Your Windows workspace, on your computer.");
}

TEST(MachineEnumerations, ArchitectureTitlesSayWhatThisHostEmulates) {
    using A = GuestArchitecture;
    const HostFacts x86KVM{8, 16 * GiB, A::x86_64, true};
    const HostFacts armKVM{8, 16 * GiB, A::arm64, true};
    const HostFacts x86NoKVM{8, 16 * GiB, A::x86_64, false};
    // Stands for acceleration switched off in the tools, which must bring the emulated suffix even
    // on a matching host with KVM.
    QEMUTools off;
    off.hardwareAcceleration = false;
    const std::string emulated = " \u00B7 emulated";
    struct Case {
        HostFacts host;
        QEMUTools tools;
        A architecture;
        std::string title;
    };
    const std::vector<Case> cases = {
        {x86KVM, {}, A::x86_64, "Intel 64-bit"},
        {x86KVM, {}, A::arm64, "ARM64" + emulated},
        {armKVM, {}, A::arm64, "ARM64"},
        {armKVM, {}, A::x86_64, "Intel 64-bit" + emulated},
        {x86NoKVM, {}, A::x86_64, "Intel 64-bit" + emulated},
        {x86KVM, off, A::x86_64, "Intel 64-bit" + emulated},
        {armKVM, off, A::arm64, "ARM64" + emulated},
        {x86KVM, {}, A::x86, "Intel 32-bit \u00B7 Compass 3.12"},
        {x86NoKVM, off, A::x86, "Intel 32-bit \u00B7 Compass 3.12"},
    };
    // The suffix is absent only when the guest matches the host, KVM is there and the tools allow
    // it. The 32-bit title is the exception: it stays the same with or without acceleration.
    for (const auto& c : cases) EXPECT_EQ(title(c.architecture, c.host, c.tools), c.title);
}

TEST(MachineValidation, HostLimits) {
    auto m = machine(GuestOS::linux);
    m.cpuCount = 10;
    EXPECT_EQ(failure(m), "");
    m.cpuCount = 11;
    EXPECT_EQ(failure(m), "Choose between 2 and 10 CPU cores.");
    m.cpuCount = 1;
    EXPECT_EQ(failure(m, 1), "Choose between 2 and 1 CPU cores.");
    // Two cores pass even on a host with one processor, so the least a machine needs wins over the
    // host's count.
    m.cpuCount = 2;
    EXPECT_EQ(failure(m, 1), "");

    // 16 GiB less the 4 GiB kept for the computer leaves 12, so 12 passes and 13 does not.
    m.memoryGiB = 12;
    EXPECT_EQ(failure(m), "");
    m.memoryGiB = 13;
    EXPECT_EQ(failure(m), "Choose memory up to 12 GB, leaving 4 GB for your computer.");

    m.memoryGiB = 3;
    const std::string limit2 = "Choose memory up to 2 GB, leaving 4 GB for your computer.";
    EXPECT_EQ(failure(m, 10, 6 * GiB), limit2);
    // One byte short of 6 GiB counts as 5 whole GiB, and 5 − 4 would leave 1. The limit is still
    // named as 2, because it does not sink below that.
    EXPECT_EQ(failure(m, 10, 6 * GiB - 1), limit2);
    EXPECT_EQ(failure(m, 10, 7 * GiB), "");
    // Here 4 − 4 leaves nothing, yet the lower stop of 2 GiB on the limit still lets a Linux
    // machine through.
    m.memoryGiB = 2;
    EXPECT_EQ(failure(m, 10, 4 * GiB), "");
    auto windows = machine(GuestOS::windows);
    // Windows needs at least 4 GiB, but this host's limit is 2, so the smallest Windows machine
    // cannot pass here and the limit is the message given.
    windows.memoryGiB = 4;
    EXPECT_EQ(failure(windows, 10, 4 * GiB), limit2);

    // Below the floor the floor is named, unless this computer could not
    // give even that.
    m.memoryGiB = 1;
    EXPECT_EQ(failure(m), "Choose at least 2 GB of memory.");
    windows.memoryGiB = 3;
    EXPECT_EQ(failure(windows), "Choose at least 4 GB of memory.");
    // The same 3 GiB as in the check above, but on a 4 GiB host. Asking for 4 would send the user
    // to a value this host refuses, so the limit of 2 is named instead.
    EXPECT_EQ(failure(windows, 10, 4 * GiB), limit2);
}

TEST(MachineValidation, NameCountsUserPerceivedCharacters) {
    auto m = machine(GuestOS::linux);
    const std::string nameMessage = "Give your machine a name of 1\u2013100 characters.";
    m.name = std::string(100, 'a');
    EXPECT_EQ(failure(m), "");
    m.name = std::string(101, 'a');
    EXPECT_EQ(failure(m), nameMessage);
    m.name = "   \t\n\u2003";
    EXPECT_EQ(failure(m), nameMessage);
    m.name = "";
    EXPECT_EQ(failure(m), nameMessage);
    // 99 letters and two spaces make 101: spaces at the end count towards the length and are not
    // trimmed away first.
    m.name = std::string(99, 'a') + "  ";
    EXPECT_EQ(failure(m), nameMessage);
    // A flag (two regional indicators) and e + combining acute are one character each.
    m.name.clear();
    // Each round adds two characters made of four code points and 11 bytes, so the name reaches
    // 100 characters with 200 code points and 550 bytes. Counting either of those would refuse it.
    for (int i = 0; i < 50; ++i)
        m.name +=
            "\U0001F1E9\U0001F1EA"
            "e\u0301";
    EXPECT_EQ(characterCount(m.name), 100u);
    EXPECT_EQ(failure(m), "");
    m.name += "x";
    EXPECT_EQ(failure(m), nameMessage);
    // Trimming takes more than ASCII blanks: the no-break space U+00A0 and the line separator
    // U+2028 go too.
    EXPECT_EQ(trimmedWhitespace("\u00A0 name\u2028\n"), "name");
    // A name needs something to see: invisible characters alone are none.
    for (const char* invisible : {"\u200B\u200C\u200D", "\u202E\u2066", "\x1b\x7f", "\uFEFF\u2060 ", "\u00AD"}) {
        m.name = invisible;
        EXPECT_EQ(failure(m), nameMessage) << m.name;
        // One visible letter is enough. The invisible characters are then allowed to stay in the
        // name.
        m.name = std::string(invisible) + "x";
        EXPECT_EQ(failure(m), "") << m.name;
    }
}

TEST(MachineValidation, RulesInOrder) {
    struct Case {
        const char* label;
        std::function<void(Machine&)> change;
        GuestOS os;
        std::string message;
    };
    const std::string ports = "Use unique host ports from 1024\u201365535 and guest ports from 1\u201365535.";
    const std::string usb = "Each assigned USB device must have a unique valid vendor/product pair.";
    const std::string bridge =
        "Choose an absolute bridge socket path and remove NAT port forwards when using a bridge.";
    // Expected for macOS machines with USB devices, forwards or a driver path. Linux accepts the
    // first two and has a message of its own for the third.
    const std::string windowsOnly =
        "Physical USB passthrough, port forwarding, and driver CDs currently use the Windows QEMU engine.";
    const std::vector<Case> cases = {
        {"schema first",
         [](Machine& m) {
             // The empty name would be refused too, so this shows that the schema is checked
             // before the name.
             m.schemaVersion = 2;
             m.name = "";
         },
         GuestOS::linux, "This machine needs a newer version of Kestrel VM."},
        {"linux disk 8", [](Machine& m) { m.diskGiB = 8; }, GuestOS::linux, ""},
        {"windows disk 8", [](Machine& m) { m.diskGiB = 8; }, GuestOS::windows,
         "Choose a disk between 64 and 2048 GB."},
        {"disk 2049", [](Machine& m) { m.diskGiB = 2049; }, GuestOS::macOS, "Choose a disk between 64 and 2048 GB."},
        {"linux disk 2049", [](Machine& m) { m.diskGiB = 2049; }, GuestOS::linux,
         "Choose a disk between 8 and 2048 GB."},
        {"macOS on x86_64 before ports",
         [](Machine& m) {
             // The ports and the plain HTTP link both break their own rules, so only the order of
             // the checks makes the architecture message come out.
             m.architecture = GuestArchitecture::x86_64;
             m.forwards = {PortForward::make(80, 0)};
             m.kestrelURL = "http://x";
         },
         GuestOS::macOS, "macOS uses ARM64 installation media."},
        {"bad link", [](Machine& m) { m.kestrelURL = "http://host"; }, GuestOS::windows,
         "Use an HTTPS Kestrel address without a password or pairing code in the link."},
        {"empty link ignored", [](Machine& m) { m.kestrelURL = ""; }, GuestOS::windows, ""},
        {"duplicate host port",
         [](Machine& m) {
             // Only the host side clashes here; the guest ports 80 and 81 differ.
             m.forwards = {PortForward::make(8080, 80), PortForward::make(8080, 81)};
         },
         GuestOS::windows, ports},
        {"host port 1023", [](Machine& m) { m.forwards = {PortForward::make(1023, 80)}; }, GuestOS::windows, ports},
        {"guest port 0", [](Machine& m) { m.forwards = {PortForward::make(2222, 0)}; }, GuestOS::windows, ports},
        {"same guest port",
         [](Machine& m) {
             // Two host ports may lead to the same guest port, since uniqueness is asked of the
             // host side alone.
             m.forwards = {PortForward::make(2222, 22), PortForward::make(2223, 22)};
         },
         GuestOS::windows, ""},
        {"duplicate usb",
         [](Machine& m) {
             // The pair 1 and 2 repeats under different names, so the name does not make a device
             // distinct.
             m.usbDevices = {{1, 2, "a"}, {1, 2, "b"}};
         },
         GuestOS::windows, usb},
        {"usb vendor 0",
         [](Machine& m) {
             m.usbDevices = {{0, 2, "a"}};
         },
         GuestOS::windows, usb},
        {"usb product 65536",
         [](Machine& m) {
             // USB identifiers are 16 bits wide, so 65535 is the largest value and this is one
             // past it.
             m.usbDevices = {{1, 65536, "a"}};
         },
         GuestOS::windows, usb},
        {"relative bridge socket",
         [](Machine& m) {
             m.network = VMNetwork::bridgedSocket;
             m.networkSocket = "var/run/x";
         },
         GuestOS::windows, bridge},
        {"bridge with forwards",
         [](Machine& m) {
             m.network = VMNetwork::bridgedSocket;
             // The socket path is left at its absolute default, so the forward alone causes the
             // refusal.
             m.forwards = {PortForward::make(2222, 22)};
         },
         GuestOS::windows, bridge},
        {"bridge ok", [](Machine& m) { m.network = VMNetwork::bridgedSocket; }, GuestOS::windows, ""},
        {"linux empty drivers path", [](Machine& m) { m.driversPath = ""; }, GuestOS::linux,
         "Driver CDs are for Windows machines."},
        {"macOS empty drivers path", [](Machine& m) { m.driversPath = ""; }, GuestOS::macOS, windowsOnly},
        {"linux usb and forwards",
         [](Machine& m) {
             m.usbDevices = {{1, 2, "a"}};
             m.forwards = {PortForward::make(2222, 22)};
         },
         GuestOS::linux, ""},
        {"macOS usb",
         [](Machine& m) {
             m.usbDevices = {{1, 2, "a"}};
         },
         GuestOS::macOS, windowsOnly},
        {"macOS forwards", [](Machine& m) { m.forwards = {PortForward::make(2222, 22)}; }, GuestOS::macOS,
         windowsOnly},
        {"linux bridge", [](Machine& m) { m.network = VMNetwork::bridgedSocket; }, GuestOS::linux, ""},
        {"linux bridge with forwards",
         [](Machine& m) {
             m.network = VMNetwork::bridgedSocket;
             m.forwards = {PortForward::make(2222, 22)};
         },
         GuestOS::linux, bridge},
        {"macOS bridge", [](Machine& m) { m.network = VMNetwork::bridgedSocket; }, GuestOS::macOS,
         "The external equipment LAN bridge currently uses the Windows engine."},
        {"x86 4 GB",
         [](Machine& m) {
             m.architecture = GuestArchitecture::x86;
             // Set by hand because a Windows machine starts with 8 GiB, which is over the 4 GiB
             // bound of the 32-bit profile.
             m.memoryGiB = 4;
         },
         GuestOS::windows, ""},
        {"x86 5 GB",
         [](Machine& m) {
             m.architecture = GuestArchitecture::x86;
             m.memoryGiB = 5;
         },
         GuestOS::windows, "A legacy 32-bit Windows VM can use up to 4 GB of RAM."},
    };
    for (const auto& c : cases) {
        // The helper's default architecture is arm64, which all three systems accept, so a case
        // meets the architecture rule only if it changes that field.
        auto m = machine(c.os);
        c.change(m);
        EXPECT_EQ(failure(m), c.message) << c.label;
    }
}

// The architecture rule is the same on either host: the engines run what
// they cannot accelerate emulated.
TEST(MachineValidation, ArchitecturesOfEachSystemOnEitherHost) {
    using A = GuestArchitecture;
    const std::string macOS = "macOS uses ARM64 installation media.";
    const std::string linux = "Linux uses ARM64 or Intel 64-bit installation media.";
    struct Case {
        GuestOS os;
        A architecture;
        std::string message;
    };
    const std::vector<Case> cases = {
        {GuestOS::macOS, A::arm64, ""},   {GuestOS::macOS, A::x86_64, macOS}, {GuestOS::macOS, A::x86, macOS},
        {GuestOS::linux, A::arm64, ""},   {GuestOS::linux, A::x86_64, ""},    {GuestOS::linux, A::x86, linux},
        {GuestOS::windows, A::arm64, ""}, {GuestOS::windows, A::x86_64, ""},  {GuestOS::windows, A::x86, ""},
    };
    for (const A host : {A::x86_64, A::arm64}) {
        // Validation is handed only the processor count and the memory from these facts. The
        // host's architecture is used in the label that names a failing case.
        const HostFacts facts{8, 16 * GiB, host, true};
        for (const auto& c : cases) {
            auto m = machine(c.os, c.architecture);
            // Without this, 32-bit Windows would start at 8 GiB and fail on memory, hiding the
            // result for the architecture.
            if (c.architecture == A::x86) m.memoryGiB = 4;
            EXPECT_EQ(failure(m, facts.activeCPUs, facts.physicalMemory), c.message)
                << rawValue(c.os) << " " << rawValue(c.architecture) << " on " << rawValue(host);
        }
    }
}

TEST(MachineValidation, KestrelLinks) {
    // A path and a query are allowed, and the host comes back without either.
    EXPECT_EQ(Machine::validatedKestrelURL("https://remote.example.com/pair/path?x=1").host, "remote.example.com");
    // The scheme is matched without regard to case, and a numeric port is accepted.
    EXPECT_NO_THROW(Machine::validatedKestrelURL("HTTPS://host:8443/"));
    // In turn: the wrong scheme, a user name, a password, a fragment, no scheme, no host, a space
    // in the host, nothing at all, and a port that is not a number.
    for (const char* bad : {"http://host/path", "https://user@host/", "https://user:pw@host/", "https://host/#code",
                            "host/path", "https:///path", "https://ho st/", "", "https://host:port/"}) {
        try {
            Machine::validatedKestrelURL(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const VMError& error) {
            EXPECT_EQ(error.kind(), VMError::Kind::invalid) << bad;
        }
    }
}

TEST(VMErrorDescription, IsTheMessage) {
    const VMError error("The machine bundle is missing.");
    EXPECT_STREQ(error.what(), "The machine bundle is missing.");
}
