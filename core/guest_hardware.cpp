#include "core/guest_hardware.h"

#include "core/bundle_files.h"

namespace kestrel {

std::string_view audioDriver(SoundServer server) {
    switch (server) {
        case SoundServer::pulseAudio:
            return "pa";
        case SoundServer::pipeWire:
            return "pipewire";
        case SoundServer::none:
            break;
    }
    return "none";
}

std::string_view title(SoundServer server) {
    switch (server) {
        case SoundServer::pulseAudio:
            return "PulseAudio";
        case SoundServer::pipeWire:
            return "PipeWire";
        case SoundServer::none:
            break;
    }
    return "";
}

GuestHardware windowsHardware(const Machine& machine, const QEMUTools& tools, const WindowsLaunch& launch) {
    using H = GuestHardware;
    const GuestArchitecture arch = machine.architecture;
    const bool legacy = arch == GuestArchitecture::x86;
    H hardware;
    hardware.family = H::Family::windows;
    hardware.program = tools.binary(arch);
    hardware.name = machine.name;
    hardware.architecture = arch;
    hardware.accelerated = tools.accelerates(launch.host, arch);
    hardware.cpuCount = machine.cpuCount;
    hardware.memoryMiB = static_cast<std::uint64_t>(machine.memoryGiB) * 1024;

    // The legacy profile boots QEMU's BIOS and has no TPM.
    if (!legacy) {
        hardware.firmware = H::Firmware{tools.firmware(arch), launch.bundle / BundleFiles::windowsVariables};
        hardware.tpm = H::TPM{launch.runtime / RuntimeFiles::tpmSocket, launch.bundle / BundleFiles::tpmDirectory};
    }
    // Windows installs without VirtIO drivers, so its disk is SATA.
    hardware.systemDisk = H::SystemDisk{launch.bundle / BundleFiles::disk, H::DiskBus::sata, false};
    // The installer boots before the system disk for as long as it stays attached.
    if (machine.installerPath && !machine.installerPath->empty())
        hardware.media.push_back({"installer", *machine.installerPath, true, false, 0});
    if (machine.driversPath) hardware.media.push_back({"drivers", *machine.driversPath, true, false, std::nullopt});
    // An express installation's phase: Setup finds its answer file on a
    // second disc, and the guest's first reboot ends QEMU.
    const std::filesystem::path answers = launch.bundle / BundleFiles::expressFolder / BundleFiles::expressAnswerDisc;
    std::error_code missing;
    if (machine.installerPath && !machine.installerPath->empty() && std::filesystem::exists(answers, missing)) {
        hardware.media.push_back({"answers", answers, true, false, std::nullopt});
        hardware.endsAtReboot = true;
    }

    switch (machine.network) {
        case VMNetwork::shared:
            hardware.networks.push_back({H::Network::Kind::nat, machine.macAddress(), machine.forwards, {}});
            break;
        case VMNetwork::bridgedSocket:
            hardware.networks.push_back({H::Network::Kind::bridge, machine.macAddress(), {}, machine.networkSocket});
            if (tools.wrapsBridge()) hardware.bridgeClient = tools.networkClient;
            break;
        case VMNetwork::offline:
            break;
    }
    hardware.usbDevices = machine.usbDevices;
    hardware.input = true;
    hardware.sound = H::Sound{launch.sound, false};

    // ARM's virt board has no display adapter of its own; q35 brings its VGA.
    hardware.adapter.kind = arch == GuestArchitecture::arm64 ? H::Adapter::ramfb : H::Adapter::qemuDefault;
    hardware.output = launch.display == QEMUDisplay::window ? H::Output::window : H::Output::none;
    hardware.controlSocket = launch.runtime / RuntimeFiles::qmpSocket;
    hardware.eventSocket = launch.runtime / RuntimeFiles::eventSocket;
    if (launch.resume) {
        hardware.incoming = H::Incoming::file;
        hardware.savedState = launch.bundle / BundleFiles::sessionState;
    }
    return hardware;
}

}  // namespace kestrel
