#include "core/qemu_plan.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/bundle_files.h"

namespace kestrel {

namespace {

std::string hex4(std::int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%04llx", static_cast<unsigned long long>(value));
    return text;
}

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

QEMUPlan::QEMUPlan(const Machine& machine, const QEMUTools& tools, const std::filesystem::path& bundle,
                   const std::filesystem::path& runtime, bool resume, const HostFacts& host, QEMUDisplay display) {
    const GuestArchitecture arch = machine.architecture;
    const bool legacy = arch == GuestArchitecture::x86;
    const bool arm = arch == GuestArchitecture::arm64;
    const bool kvm = tools.accelerates(host, arch);
    const std::string qemu = tools.binary(arch);
    auto add = [this](std::string option, std::string value) {
        arguments.push_back(std::move(option));
        arguments.push_back(std::move(value));
    };

    if (machine.network == VMNetwork::bridgedSocket && tools.wrapsBridge()) {
        executable = tools.networkClient;
        arguments = {machine.networkSocket, qemu};
    } else {
        executable = qemu;
    }

    // The name is user input: under its key, so that text before a "=" is not
    // read as a key, and escaped, so that a comma cannot add QEMU options.
    add("-name", "guest=" + field(machine.name));
    add("-machine", arm ? "virt,gic-version=3" : "q35");
    add("-accel", kvm ? "kvm" : "tcg,thread=multi");
    add("-cpu", kvm ? "host" : arm ? "max,pauth-impdef=on" : legacy ? "qemu32" : "max");
    add("-smp", std::to_string(machine.cpuCount));
    add("-m", std::to_string(machine.memoryGiB * 1024));
    add("-device", "ich9-ahci,id=sata");
    add("-drive", "if=none,id=osdisk,format=raw,file=" + field((bundle / BundleFiles::disk).string()));
    add("-device", "ide-hd,drive=osdisk,bus=sata.0,bootindex=1");
    add("-device", "qemu-xhci,id=usb");
    add("-device", "usb-kbd");
    add("-device", "usb-tablet");
    add("-qmp", "unix:" + field((runtime / RuntimeFiles::qmpSocket).string()) + ",server=on,wait=off");
    add("-qmp", "unix:" + field((runtime / RuntimeFiles::eventSocket).string()) + ",server=on,wait=off");
    // Closing QEMU's window must leave the guest running, as closing a console
    // does; without the menu bar QEMU no longer offers its Quit item.
    add("-display", display == QEMUDisplay::window ? "gtk,show-cursor=on,window-close=off,show-menubar=off" : "none");
    add("-serial", "none");
    add("-monitor", "none");

    if (!legacy) {
        add("-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + field(tools.firmware(arch).string()));
        add("-drive", "if=pflash,format=raw,unit=1,file=" + field((bundle / BundleFiles::windowsVariables).string()));
        add("-chardev", "socket,id=chrtpm,path=" + field((runtime / RuntimeFiles::tpmSocket).string()));
        add("-tpmdev", "emulator,id=tpm0,chardev=chrtpm");
        add("-device", arm ? "tpm-tis-device,tpmdev=tpm0" : "tpm-crb,tpmdev=tpm0");
        tpmArguments = {"socket",     "--tpm2",
                        "--tpmstate", "dir=" + field((bundle / BundleFiles::tpmDirectory).string()),
                        "--ctrl",     "type=unixio,path=" + field((runtime / RuntimeFiles::tpmSocket).string()),
                        "--terminate"};
    }
    if (arm) add("-device", "ramfb");

    const std::string nic = "virtio-net-pci,netdev=net0,mac=" + machine.macAddress();
    switch (machine.network) {
        case VMNetwork::shared: {
            std::string netdev = "user,id=net0";
            for (const auto& forward : machine.forwards)
                netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(forward.hostPort) +
                          "-:" + std::to_string(forward.guestPort);
            add("-netdev", netdev);
            add("-device", nic);
            break;
        }
        case VMNetwork::bridgedSocket:
            // The wrapper hands QEMU its connection as descriptor 3; without
            // one, QEMU joins the VDE switch behind the control socket itself.
            add("-netdev",
                tools.wrapsBridge() ? "socket,id=net0,fd=3" : "vde,id=net0,sock=" + field(machine.networkSocket));
            add("-device", nic);
            break;
        case VMNetwork::offline:
            add("-nic", "none");
            break;
    }

    if (machine.installerPath && !machine.installerPath->empty()) {
        add("-drive", "if=none,id=installer,media=cdrom,format=raw,readonly=on,file=" + field(*machine.installerPath));
        add("-device", "usb-storage,drive=installer,bootindex=0");
    }
    if (machine.driversPath) {
        add("-drive", "if=none,id=drivers,media=cdrom,format=raw,readonly=on,file=" + field(*machine.driversPath));
        add("-device", "usb-storage,drive=drivers");
    }
    // An express installation's phase: Setup finds its answer file on a
    // second disc, and the guest's first reboot ends QEMU.
    const std::filesystem::path answers = bundle / BundleFiles::expressFolder / BundleFiles::expressAnswerDisc;
    std::error_code missing;
    if (machine.installerPath && !machine.installerPath->empty() && std::filesystem::exists(answers, missing)) {
        add("-drive", "if=none,id=answers,media=cdrom,format=raw,readonly=on,file=" + field(answers.string()));
        add("-device", "usb-storage,drive=answers");
        arguments.push_back("-no-reboot");
    }
    for (const auto& device : machine.usbDevices)
        add("-device", "usb-host,vendorid=0x" + hex4(device.vendorID) + ",productid=0x" + hex4(device.productID));

    if (resume) add("-incoming", incomingChannel(bundle / BundleFiles::sessionState));
}

}  // namespace kestrel
