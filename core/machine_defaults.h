#pragma once
// What a new machine starts with on this host, shared by the new-machine
// sheet and the command line's create: the architecture this computer runs
// natively, and processors and memory within the bounds the sheet's steppers
// offer (the editor's steppers use the same bounds).
#include <cstdint>
#include <optional>

#include "core/host_facts.h"
#include "core/machine.h"

namespace kestrel {

struct Bounds {
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    bool operator==(const Bounds&) const = default;
};

Bounds cpuBounds(const HostFacts& host);
Bounds memoryBounds(GuestOS os, GuestArchitecture architecture, const HostFacts& host);
Bounds diskBounds(GuestOS os);

// The processor count a new machine asks for before the host's bounds apply.
inline constexpr std::int64_t preferredCPUCount = 4;

// macOS guests are ARM64 only; Linux and Windows get this computer's own
// architecture, so that they can run with hardware acceleration.
GuestArchitecture defaultArchitecture(GuestOS os, const HostFacts& host);

struct MachineDefaults {
    GuestArchitecture architecture = GuestArchitecture::arm64;
    std::int64_t cpuCount = preferredCPUCount;
    std::int64_t memoryGiB = 0;
    std::int64_t diskGiB = 0;
};

// The system's recommendations, each brought within its bounds on this host,
// for the architecture given or else the default one.
MachineDefaults machineDefaults(GuestOS os, const HostFacts& host,
                                std::optional<GuestArchitecture> architecture = std::nullopt);

// The resources a recognised installation medium's system recommends
// (sizes in bytes; each may be unknown).
struct RecommendedResources {
    std::optional<std::int64_t> cpus;
    std::optional<std::uint64_t> memory;
    std::optional<std::uint64_t> storage;
};

// The recommendations as a new machine's sizes on this host: memory rounded
// up to the memory stepper's 2 GB steps and the disk to its 8 GB steps, each
// within its bounds. What is not recommended keeps the system's default
// (the processor count keeps cpuCount).
MachineDefaults recommendedDefaults(GuestOS os, GuestArchitecture architecture, const HostFacts& host,
                                    const RecommendedResources& recommended, std::int64_t cpuCount);

}  // namespace kestrel
