#include "core/qemu_plan.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace kestrel {

namespace {

using H = GuestHardware;

std::string hex4(std::int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%04llx", static_cast<unsigned long long>(value));
    return text;
}

std::string pathField(const std::filesystem::path& path) { return QEMUPlan::field(path.native()); }

// The saved state as a migration channel in JSON: the file name is a plain
// string there, where a "file:" address would read options after a comma. A
// name that is not UTF-8 cannot be said in JSON at all and is replaced.
std::string incomingChannel(const std::filesystem::path& state) {
    const nlohmann::json channel = {
        {"channel-type", "main"},
        {"addr", {{"transport", "file"}, {"filename", state.string()}, {"offset", 0}}},
    };
    return channel.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class Builder {
public:
    explicit Builder(const H& hardware) : h_(hardware) {}

    std::vector<std::string> windowsLine() {
        // The order of the Windows profiles' lines, with which their saved
        // sessions were made; the sound device came later and goes last.
        identity();
        board();
        processors();
        memory();
        systemDisk();
        usbController();
        input();
        monitors();
        output();
        defaults();
        firmware();
        tpm();
        adapter();
        network();
        media();
        endAtReboot();
        usbPassthrough();
        sound();
        incoming();
        return std::move(arguments_);
    }

    std::vector<std::string> nativeLine() {
        identity();
        defaults();
        board();
        processors();
        memory();
        firmware();
        directBoot();
        endAtReboot();
        usbController();
        systemDisk();
        media();
        network();
        entropy();
        sound();
        adapter();
        input();
        balloon();
        sharedFolder();
        usbPassthrough();
        clipboardAgent();
        monitors();
        output();
        incoming();
        return std::move(arguments_);
    }

private:
    bool windows() const { return h_.family == H::Family::windows; }
    bool arm() const { return h_.architecture == GuestArchitecture::arm64; }

    void add(std::string option, std::string value) {
        arguments_.push_back(std::move(option));
        arguments_.push_back(std::move(value));
    }

    void identity() {
        // The name is user input: under its key, so that text before a "=" is
        // not read as a key, and escaped, so that a comma cannot add options.
        if (!h_.name.empty()) add("-name", "guest=" + QEMUPlan::field(h_.name));
    }

    void defaults() {
        // Windows lines keep QEMU's default devices (q35's VGA is their
        // display) and turn off only its serial port and monitor; native lines
        // name every device, so nothing of QEMU's or the host's configuration
        // slips in.
        if (windows()) {
            add("-serial", "none");
            add("-monitor", "none");
        } else {
            arguments_.insert(arguments_.end(), {"-nodefaults", "-no-user-config"});
        }
    }

    void board() {
        // Windows on ARM is given GICv3, which it supports; a native guest gets
        // the most capable controller KVM or TCG offers.
        if (arm())
            add("-machine", windows() ? "virt,gic-version=3" : "virt,gic-version=max");
        else
            add("-machine", "q35");
    }

    void processors() {
        add("-accel", h_.accelerated ? "kvm" : "tcg,thread=multi");
        // pauth-impdef keeps pointer authentication cheap under TCG.
        add("-cpu", h_.accelerated                              ? "host"
                    : arm()                                     ? "max,pauth-impdef=on"
                    : h_.architecture == GuestArchitecture::x86 ? "qemu32"
                                                                : "max");
        add("-smp", std::to_string(h_.cpuCount));
    }

    void memory() { add("-m", std::to_string(h_.memoryMiB)); }

    void firmware() {
        if (!h_.firmware) return;
        add("-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + pathField(h_.firmware->code));
        add("-drive", "if=pflash,format=raw,unit=1,file=" + pathField(h_.firmware->variables));
    }

    void directBoot() {
        // Read by QEMU when it starts; the firmware hands over to the kernel.
        // Options of their own, not lists of keys: nothing to escape.
        if (!h_.directBoot) return;
        add("-kernel", h_.directBoot->kernel.string());
        add("-initrd", h_.directBoot->initrd.string());
        add("-append", h_.directBoot->commandLine);
    }

    void endAtReboot() {
        if (h_.endsAtReboot) arguments_.push_back("-no-reboot");
    }

    void tpm() {
        if (!h_.tpm) return;
        add("-chardev", "socket,id=chrtpm,path=" + pathField(h_.tpm->socket));
        add("-tpmdev", "emulator,id=tpm0,chardev=chrtpm");
        add("-device", arm() ? "tpm-tis-device,tpmdev=tpm0" : "tpm-crb,tpmdev=tpm0");
    }

    void systemDisk() {
        if (!h_.systemDisk) return;
        const auto& disk = *h_.systemDisk;
        std::string drive = "if=none,id=osdisk,format=raw,";
        if (disk.discard) drive += "discard=unmap,";
        drive += "file=" + pathField(disk.file);
        if (disk.bus == H::DiskBus::sata) {
            add("-device", "ich9-ahci,id=sata");
            add("-drive", drive);
            add("-device", "ide-hd,drive=osdisk,bus=sata.0,bootindex=1");
        } else {
            add("-drive", drive);
            add("-device", "virtio-blk-pci,drive=osdisk");
        }
    }

    bool usesUSB() const { return h_.input || !h_.media.empty() || !h_.usbDevices.empty(); }

    void usbController() {
        if (usesUSB()) add("-device", "qemu-xhci,id=usb");
    }

    void input() {
        if (!h_.input) return;
        add("-device", "usb-kbd");
        add("-device", "usb-tablet");
    }

    void media() {
        for (const auto& medium : h_.media) {
            add("-drive", "if=none,id=" + medium.id + (medium.cdrom ? ",media=cdrom" : "") +
                              ",format=raw,readonly=on,file=" + pathField(medium.file));
            std::string device = "usb-storage,";
            if (medium.removable) device += "removable=on,";
            device += "drive=" + medium.id;
            if (medium.bootIndex) device += ",bootindex=" + std::to_string(*medium.bootIndex);
            add("-device", device);
        }
    }

    void network() {
        // Without its defaults QEMU adds no network card of its own.
        if (h_.networks.empty() && windows()) add("-nic", "none");
        for (std::size_t index = 0; index < h_.networks.size(); ++index) {
            const auto& network = h_.networks[index];
            const std::string id = "net" + std::to_string(index);
            if (network.kind == H::Network::Kind::nat) {
                std::string netdev = "user,id=" + id;
                for (const auto& forward : network.forwards)
                    netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(forward.hostPort) +
                              "-:" + std::to_string(forward.guestPort);
                add("-netdev", netdev);
            } else {
                // The client hands QEMU its connection as descriptor 3; without
                // one, QEMU joins the VDE switch behind the control socket itself.
                add("-netdev", h_.bridgeClient.empty()
                                   ? "vde,id=" + id + ",sock=" + QEMUPlan::field(network.bridgeSocket)
                                   : "socket,id=" + id + ",fd=3");
            }
            std::string device = "virtio-net-pci,netdev=" + id;
            if (network.macAddress) device += ",mac=" + QEMUPlan::field(*network.macAddress);
            add("-device", device);
        }
    }

    void usbPassthrough() {
        for (const auto& device : h_.usbDevices)
            add("-device", "usb-host,vendorid=0x" + hex4(device.vendorID) + ",productid=0x" + hex4(device.productID));
    }

    void entropy() {
        if (h_.entropy) add("-device", "virtio-rng-pci");
    }

    void balloon() {
        if (h_.balloon) add("-device", "virtio-balloon-pci");
    }

    void sound() {
        if (!h_.sound) return;
        // HD audio, because virtio-sound blocks migration; a server that goes
        // away later only silences it.
        add("-audiodev", std::string(audioDriver(h_.sound->server)) + ",id=audio0");
        add("-device", "intel-hda,id=sound0");
        add("-device", std::string(h_.sound->input ? "hda-duplex" : "hda-output") + ",bus=sound0.0,audiodev=audio0");
    }

    void adapter() {
        switch (h_.adapter.kind) {
            case H::Adapter::qemuDefault:
                return;
            case H::Adapter::ramfb:
                add("-device", "ramfb");
                return;
            case H::Adapter::virtio:
                // On a PC the firmware draws through the VGA-compatible face
                // of the adapter, whose framebuffer the boot loader, the
                // kernel's console and installers without their own driver
                // keep using after the firmware hands over.
                add("-device", std::string(arm() ? "virtio-gpu-pci" : "virtio-vga") + ",xres=" +
                                   std::to_string(h_.adapter.width) + ",yres=" + std::to_string(h_.adapter.height));
                return;
        }
    }

    void sharedFolder() {
        if (!h_.sharedFolder) return;
        const auto& share = *h_.sharedFolder;
        std::string fsdev = "local,id=share0,security_model=none,";
        if (share.readOnly) fsdev += "readonly=on,";
        fsdev += "path=" + pathField(share.directory);
        add("-fsdev", fsdev);
        add("-device", "virtio-9p-pci,fsdev=share0,mount_tag=" + QEMUPlan::field(share.tag));
    }

    void clipboardAgent() {
        // Last of the devices, so that the others keep their bus addresses
        // whether or not it is there. QEMU's own agent speaks to
        // spice-vdagent in the guest and hands the clipboard to the VNC
        // server's clients.
        if (!h_.clipboardAgent) return;
        add("-chardev", "qemu-vdagent,id=vdagent,name=vdagent,clipboard=on");
        add("-device", "virtio-serial-pci,id=vdagent-serial");
        add("-device", "virtserialport,bus=vdagent-serial.0,chardev=vdagent,name=com.redhat.spice.0");
    }

    void monitors() {
        add("-qmp", "unix:" + pathField(h_.controlSocket) + ",server=on,wait=off");
        add("-qmp", "unix:" + pathField(h_.eventSocket) + ",server=on,wait=off");
    }

    void output() {
        switch (h_.output) {
            case H::Output::window:
                // Closing QEMU's window must leave the guest running, as
                // closing a console does; without the menu bar QEMU no longer
                // offers its Quit item.
                add("-display", "gtk,show-cursor=on,window-close=off,show-menubar=off");
                return;
            case H::Output::vnc:
                // Shared by force: no client (a viewer asking for the screen
                // alone) can push the console or the miniatures off.
                add("-vnc", "unix:" + pathField(h_.vncSocket) + ",share=force-shared");
                return;
            case H::Output::none:
                add("-display", "none");
                return;
        }
    }

    void incoming() {
        switch (h_.incoming) {
            case H::Incoming::none:
                return;
            case H::Incoming::file:
                add("-incoming", incomingChannel(h_.savedState));
                return;
            case H::Incoming::deferred:
                // A native restore names the file over QMP once QEMU answers,
                // so that the driver watches the load and tells its failure.
                arguments_.push_back("-S");
                add("-incoming", "defer");
                return;
        }
    }

    const H& h_;
    std::vector<std::string> arguments_;
};

}  // namespace

std::string QEMUPlan::field(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        escaped.push_back(c);
        if (c == ',') escaped.push_back(',');
    }
    return escaped;
}

QEMUPlan::QEMUPlan(const GuestHardware& hardware) {
    Builder builder(hardware);
    const bool windows = hardware.family == GuestHardware::Family::windows;
    std::vector<std::string> line = windows ? builder.windowsLine() : builder.nativeLine();
    if (!hardware.bridgeClient.empty() && !hardware.networks.empty()) {
        // The client connects to the socket and starts QEMU itself: plain
        // arguments, nothing escaped.
        executable = hardware.bridgeClient;
        arguments = {hardware.networks.front().bridgeSocket, hardware.program};
    } else {
        executable = hardware.program;
    }
    arguments.insert(arguments.end(), std::make_move_iterator(line.begin()), std::make_move_iterator(line.end()));
    if (hardware.tpm)
        tpmArguments = {"socket",     "--tpm2",
                        "--tpmstate", "dir=" + pathField(hardware.tpm->state),
                        "--ctrl",     "type=unixio,path=" + pathField(hardware.tpm->socket),
                        "--terminate"};
}

}  // namespace kestrel
