// What a new machine starts with on a given host: this computer's own
// architecture, and processors and memory that the host's bounds allow, so
// that a machine made with every default passes validation.
#include "core/machine_defaults.h"

#include <gtest/gtest.h>

#include "core/vm_error.h"

using namespace kestrel;

namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

TEST(MachineDefaults, ArchitectureIsThisComputersExceptForMacOS) {
    using A = GuestArchitecture;
    const HostFacts intel{8, 16 * GiB, A::x86_64, true};
    const HostFacts arm{8, 16 * GiB, A::arm64, true};
    EXPECT_EQ(defaultArchitecture(GuestOS::linux, intel), A::x86_64);
    EXPECT_EQ(defaultArchitecture(GuestOS::windows, intel), A::x86_64);
    EXPECT_EQ(defaultArchitecture(GuestOS::macOS, intel), A::arm64);
    EXPECT_EQ(defaultArchitecture(GuestOS::linux, arm), A::arm64);
    EXPECT_EQ(defaultArchitecture(GuestOS::windows, arm), A::arm64);
    EXPECT_EQ(defaultArchitecture(GuestOS::macOS, arm), A::arm64);
}

TEST(MachineDefaults, FitTheHostAndPassValidation) {
    struct Case {
        std::int64_t cores;
        std::uint64_t memory;
        GuestOS os;
        std::int64_t cpus, memoryGiB, diskGiB;
    };
    const Case cases[] = {
        {1, 16 * GiB, GuestOS::linux, 2, 4, 32},   {2, 16 * GiB, GuestOS::linux, 2, 4, 32},
        {4, 16 * GiB, GuestOS::linux, 4, 4, 32},   {8, 16 * GiB, GuestOS::linux, 4, 4, 32},
        {2, 16 * GiB, GuestOS::windows, 2, 8, 64}, {8, 10 * GiB, GuestOS::windows, 4, 6, 64},
        {2, 7 * GiB, GuestOS::linux, 2, 3, 32},    {2, 4 * GiB, GuestOS::linux, 2, 2, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cores) + " cores, " + std::to_string(c.memory / GiB) + " GiB, " +
                     std::string(rawValue(c.os)));
        const HostFacts host{c.cores, c.memory, GuestArchitecture::x86_64, false};
        const MachineDefaults defaults = machineDefaults(c.os, host);
        EXPECT_EQ(defaults.architecture, GuestArchitecture::x86_64);
        EXPECT_EQ(defaults.cpuCount, c.cpus);
        EXPECT_EQ(defaults.memoryGiB, c.memoryGiB);
        EXPECT_EQ(defaults.diskGiB, c.diskGiB);
        const auto m = Machine::make(UUID::random(), "New", c.os, defaults.architecture, defaults.cpuCount,
                                     defaults.memoryGiB, defaults.diskGiB);
        EXPECT_NO_THROW(m.validate(host.activeCPUs, host.physicalMemory));
    }
    // The legacy profile's memory bound applies to an architecture asked for.
    const HostFacts roomy{8, 32 * GiB, GuestArchitecture::x86_64, true};
    EXPECT_EQ(machineDefaults(GuestOS::windows, roomy, GuestArchitecture::x86).memoryGiB, 4);
}

// A recognised medium's recommendations become sizes the steppers can show
// and validation takes, on a small and a larger host.
TEST(MachineDefaults, RecommendedResourcesFitTheHost) {
    struct Case {
        const char* what;
        GuestOS os;
        std::int64_t cores;
        std::uint64_t memory;
        RecommendedResources recommended;
        std::int64_t cpus, memoryGiB, diskGiB;
    };
    const Case cases[] = {
        // Debian 11: 1 GiB and 20 GiB, no processor count.
        {"debian, 2 cores", GuestOS::linux, 2, 8 * GiB, {std::nullopt, 1 * GiB, 20 * GiB}, 2, 2, 24},
        {"debian, 8 cores", GuestOS::linux, 8, 32 * GiB, {std::nullopt, 1 * GiB, 20 * GiB}, 4, 2, 24},
        // Windows 11 (the database's numbers): 2 processors, 8 GiB, 80 GiB.
        {"windows, 2 cores", GuestOS::windows, 2, 8 * GiB, {2, 8 * GiB, 80 * GiB}, 2, 4, 80},
        {"windows, 8 cores", GuestOS::windows, 8, 32 * GiB, {2, 8 * GiB, 80 * GiB}, 2, 8, 80},
        // More than the host has: held to the bounds.
        {"too many", GuestOS::linux, 2, 8 * GiB, {16, 64 * GiB, 4096 * GiB}, 2, 4, 2048},
        // Less than a machine may have: raised to the least.
        {"too few", GuestOS::windows, 8, 32 * GiB, {1, 1 * GiB, 1 * GiB}, 2, 4, 64},
        // Nothing recommended: the system's defaults.
        {"nothing", GuestOS::linux, 8, 32 * GiB, {}, 4, 4, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HostFacts host{c.cores, c.memory, GuestArchitecture::x86_64, true};
        const MachineDefaults defaults =
            recommendedDefaults(c.os, GuestArchitecture::x86_64, host, c.recommended, preferredCPUCount);
        EXPECT_EQ(defaults.cpuCount, c.cpus);
        EXPECT_EQ(defaults.memoryGiB, c.memoryGiB);
        EXPECT_EQ(defaults.diskGiB, c.diskGiB);
        const Machine machine = Machine::make(UUID::random(), "Recognised", c.os, GuestArchitecture::x86_64,
                                              defaults.cpuCount, defaults.memoryGiB, defaults.diskGiB, std::nullopt);
        EXPECT_NO_THROW(machine.validate(host.activeCPUs, host.physicalMemory));
    }
}

TEST(MachineDefaults, KVMProblemSaysWhatIsMissing) {
    HostFacts host{8, 16 * GiB, GuestArchitecture::x86_64, true, true};
    EXPECT_EQ(host.kvmProblem(), "");
    host.kvmUsable = false;
    EXPECT_EQ(host.kvmProblem(),
              "You may not use hardware virtualization (KVM) yet. Ask an administrator to add you to the kvm group, "
              "then log in again.");
    host.kvmPresent = false;
    EXPECT_EQ(host.kvmProblem(),
              "This computer offers no hardware virtualization (KVM): /dev/kvm is missing. Turn on virtualization in "
              "the computer's firmware settings, or load the kvm module.");
}

}  // namespace
