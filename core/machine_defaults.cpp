/*
 * Turns host facts and a guest system's recommendations into starting sizes for a new machine. The
 * bounds functions give a range for each resource, and each size is clamped into its range. The
 * recommended variant starts from the plain defaults and replaces the values a medium specifies.
 */
#include "core/machine_defaults.h"

#include <algorithm>

namespace kestrel {

namespace {
constexpr std::uint64_t GiB = 1ULL << 30;

std::int64_t within(std::int64_t value, Bounds bounds) { return std::clamp(value, bounds.minimum, bounds.maximum); }

// Whole GiB, rounded up to a multiple of step.
std::int64_t roundedUp(std::uint64_t bytes, std::int64_t step) {
    // Rounds up twice, to whole GiB and then to the step: 5 GiB plus one byte gives 6, and with
    // step 8 the result is 8.
    const auto gib = static_cast<std::int64_t>((bytes + GiB - 1) / GiB);
    return (gib + step - 1) / step * step;
}
}  // namespace

// The inner maximum keeps the range valid on a single-processor host, since std::clamp needs
// minimum <= maximum.
Bounds cpuBounds(const HostFacts& host) { return {2, std::max<std::int64_t>(2, host.activeCPUs)}; }

Bounds memoryBounds(GuestOS os, GuestArchitecture architecture, const HostFacts& host) {
    const std::int64_t minimum = os == GuestOS::linux ? 2 : 4;
    if (architecture == GuestArchitecture::x86 || host.physicalMemory < 8 * GiB) return {minimum, 4};
    // The 8 GiB check above keeps this at 4 or more, so it never falls below the minimum; a 16 GiB
    // host gives 12.
    return {minimum, static_cast<std::int64_t>(host.physicalMemory / GiB) - 4};
}

Bounds diskBounds(GuestOS os) { return {os == GuestOS::linux ? 8 : 64, 2048}; }

GuestArchitecture defaultArchitecture(GuestOS os, const HostFacts& host) {
    if (os == GuestOS::macOS || host.architecture == GuestArchitecture::arm64) return GuestArchitecture::arm64;
    // A 32-bit x86 host has no native 64-bit guest; its nearest is Intel 64-bit.
    return GuestArchitecture::x86_64;
}

MachineDefaults machineDefaults(GuestOS os, const HostFacts& host, std::optional<GuestArchitecture> architecture) {
    MachineDefaults defaults;
    defaults.architecture = architecture.value_or(defaultArchitecture(os, host));
    defaults.cpuCount = within(preferredCPUCount, cpuBounds(host));
    // Below 8 GiB the steppers reach 4 GB while validation allows less; the
    // default keeps to both where it can.
    Bounds memory = memoryBounds(os, defaults.architecture, host);
    // The minimum wins over a lower limit: Windows with a limit of 2 gets 4 to 4, not an inverted
    // range.
    memory.maximum = std::max(memory.minimum, std::min(memory.maximum, memoryLimitGiB(host.physicalMemory)));
    defaults.memoryGiB = within(recommendedMemory(os), memory);
    defaults.diskGiB = within(recommendedDisk(os), diskBounds(os));
    return defaults;
}

MachineDefaults recommendedDefaults(GuestOS os, GuestArchitecture architecture, const HostFacts& host,
                                    const RecommendedResources& recommended, std::int64_t cpuCount) {
    MachineDefaults defaults = machineDefaults(os, host, architecture);
    defaults.cpuCount = within(recommended.cpus.value_or(cpuCount), cpuBounds(host));
    if (recommended.memory) {
        Bounds memory = memoryBounds(os, architecture, host);
        memory.maximum = std::max(memory.minimum, std::min(memory.maximum, memoryLimitGiB(host.physicalMemory)));
        // Clamping comes after rounding, so a 15 GiB host turns 12 into 11, off the step.
        defaults.memoryGiB = within(roundedUp(*recommended.memory, 2), memory);
    }
    if (recommended.storage) defaults.diskGiB = within(roundedUp(*recommended.storage, 8), diskBounds(os));
    return defaults;
}

}  // namespace kestrel
