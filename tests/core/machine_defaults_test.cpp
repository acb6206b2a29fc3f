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
