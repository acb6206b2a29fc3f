#pragma once
// The QEMU command line of one native guest: qemu-system-aarch64 with the
// "virt" board for ARM64 guests, qemu-system-x86_64 with the q35 board for
// Intel 64-bit ones, and one device per entry of the configuration. A pure
// function, so that what QEMU is told can be checked without running it.
#include <filesystem>
#include <string>
#include <vector>

#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "engine/hv/configuration.h"

namespace kestrel::hv {

struct QEMULaunch {
    QEMUTools tools;
    HostFacts host;
    std::filesystem::path runtime;  // private directory of the control and display sockets
    std::string audioDriver = "none";
    bool incoming = false;  // wait paused for a saved state instead of booting
};

std::filesystem::path controlSocket(const std::filesystem::path& runtime);
std::filesystem::path displaySocket(const std::filesystem::path& runtime);

// The arguments after the program name.
std::vector<std::string> qemuArguments(const Configuration& configuration, const QEMULaunch& launch);

// QEMU's audio driver for this session: PulseAudio or PipeWire when the user
// runs a sound server, else "none" (the guest still gets its sound device).
std::string hostAudioDriver();

}  // namespace kestrel::hv
