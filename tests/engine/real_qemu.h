#pragma once
// How tests that start guests on the real QEMU set the stage: the tools as
// installed with software emulation, so that runs with and without KVM see
// the same guests, saved where the library reads them; and the host as it
// is, but roomy enough for the default machines.
#include <algorithm>
#include <cstdint>

#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "core/settings_store.h"

namespace kestrel::testing {

inline QEMUTools softwareEmulatedTools(SettingsStore& settings) {
    QEMUTools tools;
    tools.hardwareAcceleration = false;
    tools.save(settings);
    return tools;
}

inline HostFacts roomyCurrentHost() {
    HostFacts host = HostFacts::current();
    host.activeCPUs = std::max<std::int64_t>(host.activeCPUs, 2);
    host.physicalMemory = std::max<std::uint64_t>(host.physicalMemory, std::uint64_t{16} << 30);
    return host;
}

}  // namespace kestrel::testing
