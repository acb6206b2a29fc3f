#pragma once
// A native guest's configuration as QEMU hardware: qemu-system-aarch64 with
// the "virt" board for ARM64 guests, qemu-system-x86_64 with the q35 board
// for Intel 64-bit ones, one device per entry of the configuration. QEMUPlan
// turns it into the command line. Pure, so that what QEMU is told can be
// checked without running it.
#include <filesystem>

#include "core/guest_hardware.h"
#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "engine/hv/configuration.h"

namespace kestrel::hv {

struct QEMULaunch {
    QEMUTools tools;
    HostFacts host;
    std::filesystem::path runtime;  // private directory of the control and display sockets
    SoundServer sound = SoundServer::none;
    bool incoming = false;  // wait paused for a saved state instead of booting
};

std::filesystem::path controlSocket(const std::filesystem::path& runtime);
std::filesystem::path displaySocket(const std::filesystem::path& runtime);

GuestHardware qemuHardware(const Configuration& configuration, const QEMULaunch& launch);

}  // namespace kestrel::hv
