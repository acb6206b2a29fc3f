#pragma once
// Where the Windows engine's external programs and firmware live.
#include <filesystem>
#include <string>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/settings_store.h"

namespace kestrel {

struct QEMUTools {
    static constexpr const char* settingsKey = "qemuTools";

    std::string armBinary = "/usr/bin/qemu-system-aarch64";
    std::string intelBinary = "/usr/bin/qemu-system-x86_64";
    std::string firmwareDirectory = defaultFirmwareDirectory();
    std::string swtpm = "/usr/bin/swtpm";
    // Empty: QEMU reaches the equipment LAN's VDE switch with its own client.
    // Set: a socket_vmnet-compatible program that connects to the bridge socket
    // and runs QEMU with the connection as descriptor 3.
    std::string networkClient;
    // Off: every guest runs under TCG, even where KVM could run it.
    bool hardwareAcceleration = true;

    static std::string defaultFirmwareDirectory();

    // The stored record, or the defaults when nothing valid is stored. The five
    // locations decide whether a record is valid; a record without the
    // acceleration choice reads as on, and one that holds the macOS bridge
    // wrapper's path, once the default, reads as QEMU's own VDE client.
    static QEMUTools load(const SettingsStore& settings);
    void save(SettingsStore& settings) const;

    // Whether a bridged machine runs behind networkClient rather than on
    // QEMU's own VDE client.
    bool wrapsBridge() const { return !networkClient.empty(); }

    std::string binary(GuestArchitecture architecture) const;
    std::filesystem::path firmware(GuestArchitecture architecture) const;
    std::filesystem::path variables(GuestArchitecture architecture) const;
    // Throws VMError (kind unsupported) with the first missing tool for this
    // architecture.
    void check(GuestArchitecture architecture) const;
    // Throws VMError (kind unsupported) naming the program, its path and the
    // Debian package that provides it, unless binary(architecture) is an
    // executable file.
    void checkProgram(GuestArchitecture architecture) const;
    // Whether a guest of this architecture runs under KVM: only with the
    // choice on, on a host that accelerates it, and never for the legacy
    // profile, whose 32-bit processor is always emulated.
    bool accelerates(const HostFacts& host, GuestArchitecture guest) const;

    bool operator==(const QEMUTools&) const = default;
};

}  // namespace kestrel
