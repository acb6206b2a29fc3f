#include "library/new_machine.h"

#include "core/host_facts.h"
#include "core/machine_store.h"
#include "engine/installer_media.h"

namespace kestrel {

void createMachine(const MachineStore& store, const Machine& machine, const HostFacts& host) {
    // A macOS restore image is no ISO; the engine reads it at installation.
    if (machine.os != GuestOS::macOS && machine.installerPath && !machine.installerPath->empty())
        InstallerMedia::requireMatching(*machine.installerPath, machine.architecture);
    store.create(machine, host);
}

}  // namespace kestrel
