/*
 * Translates a configuration and the circumstances of its launch into one hardware description,
 * without touching the disk or starting a process. Device lists collapse into what the description
 * can hold: some become a single slot filled from one entry, some a yes or no, while networks and
 * media stay lists. Parts the configuration lacks are not assigned and keep the defaults of the
 * description. Validation is expected beforehand, as entries that do not fit are passed over here
 * without an error.
 */
#include "engine/hv/qemu_hardware.h"

#include "core/bundle_files.h"

namespace kestrel::hv {

namespace fs = std::filesystem;

fs::path controlSocket(const fs::path& runtime) { return runtime / RuntimeFiles::qmpSocket; }
fs::path displaySocket(const fs::path& runtime) { return runtime / RuntimeFiles::displaySocket; }

GuestHardware qemuHardware(const Configuration& configuration, const QEMULaunch& launch) {
    using H = GuestHardware;
    const GuestArchitecture architecture = configuration.architecture;
    H hardware;
    hardware.family = H::Family::native;
    hardware.program = launch.tools.binary(architecture);
    hardware.name = configuration.name;
    hardware.architecture = architecture;
    hardware.accelerated = launch.tools.accelerates(launch.host, architecture);
    hardware.cpuCount = configuration.cpuCount;
    // Bytes to MiB, rounding down: 4294967296 >> 20 gives 4096, and a remainder below 1 MiB is
    // dropped.
    hardware.memoryMiB = configuration.memorySize >> 20;

    // Any other boot loader, or none, leaves the firmware unset.
    if (const auto* efi = std::get_if<EFIBootLoader>(&configuration.bootLoader))
        hardware.firmware = H::Firmware{launch.tools.firmware(architecture), efi->variableStore.url};

    if (const auto& boot = configuration.directKernelBoot)
        hardware.directBoot = H::DirectBoot{boot->kernel, boot->initrd, boot->commandLine};
    hardware.endsAtReboot = configuration.endsAtReboot;

    for (const auto& device : configuration.storageDevices) {
        // The first virtio block device becomes the system disk, wherever it stands in the list;
        // everything else is removable media in list order.
        if (device.kind == StorageKind::virtioBlock && !hardware.systemDisk) {
            // The guest's trims keep the sparse image sparse.
            hardware.systemDisk = H::SystemDisk{device.attachment.url, H::DiskBus::virtio, !device.attachment.readOnly};
        } else {
            // Named by the media already collected: after a virtio disk, two USB images become
            // "installer" and "medium1". Reordering the devices therefore changes their ids.
            const std::string id =
                hardware.media.empty() ? "installer" : "medium" + std::to_string(hardware.media.size());
            hardware.media.push_back({id, device.attachment.url, false, true, std::nullopt});
        }
    }

    for (const auto& device : configuration.networkDevices) {
        H::Network network;
        network.macAddress = device.macAddress;
        network.forwards = device.forwards;
        if (device.bridgeSocket) {
            network.kind = H::Network::Kind::bridge;
            network.bridgeSocket = *device.bridgeSocket;
            // One client program serves the whole guest, so several bridged networks just store
            // the same value again.
            if (launch.tools.wrapsBridge()) hardware.bridgeClient = launch.tools.networkClient;
        }
        hardware.networks.push_back(std::move(network));
    }
    hardware.usbDevices = configuration.usbDevices;

    hardware.input = !configuration.keyboards.empty() || !configuration.pointingDevices.empty();
    hardware.entropy = !configuration.entropyDevices.empty();
    hardware.balloon = !configuration.memoryBalloonDevices.empty();
    // Sound is one slot, described by the first audio device; a single input stream is enough to
    // let the guest record.
    if (!configuration.audioDevices.empty())
        hardware.sound = H::Sound{launch.sound, configuration.audioDevices.front().inputStreams > 0};

    // A later match would overwrite an earlier one, and only the first display counts.
    // QEMUBackend::validate() admits at most one device with exactly one display, so neither case
    // arises for a validated configuration.
    for (const auto& device : configuration.graphicsDevices) {
        if (device.kind != GraphicsKind::virtio || device.displays.empty()) continue;
        hardware.adapter = {H::Adapter::virtio, device.displays.front().width, device.displays.front().height};
    }
    if (!configuration.directorySharingDevices.empty()) {
        const auto& share = configuration.directorySharingDevices.front();
        hardware.sharedFolder = H::SharedFolder{share.tag, share.directory, share.readOnly};
    }

    hardware.clipboardAgent = configuration.clipboardAgent;

    // The runtime folder is named by the session (/tmp/krl-<hex>), never by
    // the user, so the short socket forms suffice.
    hardware.controlSocket = controlSocket(launch.runtime);
    hardware.eventSocket = launch.runtime / RuntimeFiles::eventSocket;
    // Tests the configured list, not the adapter chosen above. Without graphics devices the output
    // and its socket keep their defaults.
    if (!configuration.graphicsDevices.empty()) {
        hardware.output = H::Output::vnc;
        hardware.vncSocket = displaySocket(launch.runtime);
    }
    if (launch.incoming) hardware.incoming = H::Incoming::deferred;
    return hardware;
}

}  // namespace kestrel::hv
