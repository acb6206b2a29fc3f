#pragma once
// Where the Windows engine's external programs and firmware live.
#include <filesystem>
#include <string>

#include "core/machine.h"
#include "core/settings_store.h"

namespace kestrel {

struct QEMUTools {
    static constexpr const char* settingsKey = "qemuTools";

    std::string armBinary = "/usr/bin/qemu-system-aarch64";
    std::string intelBinary = "/usr/bin/qemu-system-x86_64";
    std::string firmwareDirectory = defaultFirmwareDirectory();
    std::string swtpm = "/usr/bin/swtpm";
    std::string networkClient = "/opt/socket_vmnet/bin/socket_vmnet_client";

    static std::string defaultFirmwareDirectory();

    // The stored record, or the defaults when nothing valid is stored.
    static QEMUTools load(const SettingsStore& settings);
    void save(SettingsStore& settings) const;

    std::string binary(GuestArchitecture architecture) const;
    std::filesystem::path firmware(GuestArchitecture architecture) const;
    std::filesystem::path variables(GuestArchitecture architecture) const;
    // Throws VMError with the first missing tool for this architecture.
    void check(GuestArchitecture architecture) const;

    bool operator==(const QEMUTools&) const = default;
};

}  // namespace kestrel
