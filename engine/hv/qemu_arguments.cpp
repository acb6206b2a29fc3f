#include "engine/hv/qemu_arguments.h"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "core/bundle_files.h"
#include "core/qemu_plan.h"

namespace kestrel::hv {

namespace fs = std::filesystem;

namespace {

// Names and paths reach QEMU escaped, so that they cannot add options.
std::string field(std::string_view text) { return QEMUPlan::field(text); }
std::string pathField(const fs::path& path) { return field(std::string_view(path.native())); }

void add(std::vector<std::string>& arguments, std::initializer_list<std::string> items) {
    arguments.insert(arguments.end(), items);
}

}  // namespace

fs::path controlSocket(const fs::path& runtime) { return runtime / RuntimeFiles::qmpSocket; }
fs::path displaySocket(const fs::path& runtime) { return runtime / RuntimeFiles::displaySocket; }

std::vector<std::string> qemuArguments(const Configuration& configuration, const QEMULaunch& launch) {
    std::vector<std::string> arguments;
    // Under its key, so that text before a "=" in the name is not read as one.
    if (!configuration.name.empty()) add(arguments, {"-name", "guest=" + field(configuration.name)});
    add(arguments, {"-nodefaults", "-no-user-config"});
    const GuestArchitecture architecture = configuration.architecture;
    const bool arm = architecture == GuestArchitecture::arm64;
    // gic-version=max lets KVM use the host's interrupt controller and gives
    // TCG its most capable one.
    add(arguments, {"-machine", arm ? "virt,gic-version=max" : "q35"});
    if (launch.tools.accelerates(launch.host, architecture))
        add(arguments, {"-accel", "kvm", "-cpu", "host"});
    else  // pauth-impdef keeps pointer authentication cheap under TCG
        add(arguments, {"-accel", "tcg,thread=multi", "-cpu", arm ? "max,pauth-impdef=on" : "max"});
    add(arguments,
        {"-smp", std::to_string(configuration.cpuCount), "-m", std::to_string(configuration.memorySize >> 20) + "M"});

    if (const auto* efi = std::get_if<EFIBootLoader>(&configuration.bootLoader)) {
        add(arguments, {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" +
                                      pathField(launch.tools.firmware(architecture))});
        add(arguments, {"-drive", "if=pflash,format=raw,unit=1,file=" + pathField(efi->variableStore.url)});
    }

    // Read by QEMU when it starts; the firmware hands over to the kernel.
    if (const auto& boot = configuration.directKernelBoot)
        add(arguments,
            {"-kernel", boot->kernel.string(), "-initrd", boot->initrd.string(), "-append", boot->commandLine});
    if (configuration.endsAtReboot) add(arguments, {"-no-reboot"});

    const bool usb = !configuration.keyboards.empty() || !configuration.pointingDevices.empty() ||
                     std::any_of(configuration.storageDevices.begin(), configuration.storageDevices.end(),
                                 [](const auto& device) { return device.kind == StorageKind::usbMassStorage; });
    if (usb) add(arguments, {"-device", "qemu-xhci,id=xhci"});

    for (std::size_t index = 0; index < configuration.storageDevices.size(); ++index) {
        const auto& device = configuration.storageDevices[index];
        const std::string id = "storage" + std::to_string(index);
        std::string drive = "if=none,id=" + id + ",format=raw,";
        if (device.attachment.readOnly)
            drive += "readonly=on,";
        else
            drive += "discard=unmap,";  // the guest's trims keep the sparse image sparse
        drive += "file=" + pathField(device.attachment.url);
        add(arguments, {"-drive", drive});
        if (device.kind == StorageKind::virtioBlock)
            add(arguments, {"-device", "virtio-blk-pci,drive=" + id});
        else
            add(arguments, {"-device", "usb-storage,bus=xhci.0,removable=on,drive=" + id});
    }

    for (std::size_t index = 0; index < configuration.networkDevices.size(); ++index) {
        const std::string id = "net" + std::to_string(index);
        std::string device = "virtio-net-pci,netdev=" + id;
        if (const auto& mac = configuration.networkDevices[index].macAddress) device += ",mac=" + field(*mac);
        add(arguments, {"-netdev", "user,id=" + id, "-device", device});
    }

    for (std::size_t index = 0; index < configuration.entropyDevices.size(); ++index)
        add(arguments, {"-device", "virtio-rng-pci"});

    if (!configuration.audioDevices.empty()) add(arguments, {"-audiodev", launch.audioDriver + ",id=audio0"});
    for (std::size_t index = 0; index < configuration.audioDevices.size(); ++index) {
        // virtio-sound blocks migration in QEMU, so the sound device is HD
        // audio: output-only when the device has no input stream.
        const auto& device = configuration.audioDevices[index];
        const std::string id = "sound" + std::to_string(index);
        const std::string codec = device.inputStreams > 0 ? "hda-duplex" : "hda-output";
        add(arguments, {"-device", "intel-hda,id=" + id, "-device", codec + ",bus=" + id + ".0,audiodev=audio0"});
    }

    for (const auto& device : configuration.graphicsDevices) {
        if (device.kind != GraphicsKind::virtio || device.displays.empty()) continue;
        const auto& display = device.displays.front();
        // On a PC the firmware draws through the VGA-compatible face of the
        // adapter, whose linear framebuffer the boot loader, the kernel's
        // console and installers without their own driver keep using after
        // the firmware hands over.
        add(arguments, {"-device", std::string(arm ? "virtio-gpu-pci" : "virtio-vga") + ",xres=" +
                                       std::to_string(display.width) + ",yres=" + std::to_string(display.height)});
    }
    for (std::size_t index = 0; index < configuration.keyboards.size(); ++index)
        add(arguments, {"-device", "usb-kbd,bus=xhci.0"});
    for (std::size_t index = 0; index < configuration.pointingDevices.size(); ++index)
        add(arguments, {"-device", "usb-tablet,bus=xhci.0"});
    for (std::size_t index = 0; index < configuration.memoryBalloonDevices.size(); ++index)
        add(arguments, {"-device", "virtio-balloon-pci"});

    for (std::size_t index = 0; index < configuration.directorySharingDevices.size(); ++index) {
        const auto& share = configuration.directorySharingDevices[index];
        const std::string id = "share" + std::to_string(index);
        std::string fsdev = "local,id=" + id + ",security_model=none,";
        if (share.readOnly) fsdev += "readonly=on,";
        fsdev += "path=" + pathField(share.directory);
        add(arguments, {"-fsdev", fsdev, "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + field(share.tag)});
    }

    // Last of the devices, so that the others keep their bus addresses
    // whether or not it is there. QEMU's own agent speaks to spice-vdagent in
    // the guest and hands the clipboard to the VNC server's clients.
    if (configuration.clipboardAgent)
        add(arguments, {"-chardev", "qemu-vdagent,id=vdagent,name=vdagent,clipboard=on", "-device",
                        "virtio-serial-pci,id=vdagent-serial", "-device",
                        "virtserialport,bus=vdagent-serial.0,chardev=vdagent,name=com.redhat.spice.0"});

    // The runtime folder is named by the session (/tmp/krl-<hex>), never by
    // the user, so the short socket forms suffice; its name is escaped anyway.
    add(arguments, {"-qmp", "unix:" + pathField(controlSocket(launch.runtime)) + ",server=on,wait=off"});
    add(arguments, {"-qmp", "unix:" + pathField(launch.runtime / RuntimeFiles::eventSocket) + ",server=on,wait=off"});
    if (!configuration.graphicsDevices.empty())
        // Shared by force: no client (a viewer asking for the screen alone)
        // can push the console or the miniatures off.
        add(arguments, {"-vnc", "unix:" + pathField(displaySocket(launch.runtime)) + ",share=force-shared"});
    else
        add(arguments, {"-display", "none"});
    if (launch.incoming) add(arguments, {"-S", "-incoming", "defer"});
    return arguments;
}

std::string hostAudioDriver() {
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return "pa";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return "none";
    std::error_code error;
    if (fs::exists(fs::path(runtime) / "pulse" / "native", error)) return "pa";
    if (fs::exists(fs::path(runtime) / "pipewire-0", error)) return "pipewire";
    return "none";
}

}  // namespace kestrel::hv
