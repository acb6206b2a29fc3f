/*
 * Keeps the locations of QEMU, its firmware, swtpm and the bridge client as one JSON record in the
 * settings, and picks and checks the ones a guest architecture needs. Loading takes the five
 * locations together or falls back to the defaults. The checks look at the file system when called
 * and throw at the first thing missing, starting with the QEMU program itself.
 */
#include "core/qemu_tools.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/executable_file.h"
#include "core/vm_error.h"

namespace kestrel {

namespace {
// Read permission alone would let a directory through, hence the second test. With the error code
// passed in, a failing lookup counts as "not a file" instead of throwing.
bool isReadableFile(const std::filesystem::path& path) {
    std::error_code error;
    return access(path.c_str(), R_OK) == 0 && std::filesystem::is_regular_file(path, error);
}
// Saved by every Settings save while it was the default; that program exists
// only for macOS.
constexpr std::string_view formerNetworkClient = "/opt/socket_vmnet/bin/socket_vmnet_client";
}  // namespace

// Also the initial value of firmwareDirectory, so a folder set at build time reaches the defaults
// that load returns.
std::string QEMUTools::defaultFirmwareDirectory() {
#ifdef KESTREL_FIRMWARE_DIR
    return KESTREL_FIRMWARE_DIR;
#else
    return "/usr/local/share/kestrel-vm/firmware";
#endif
}

QEMUTools QEMUTools::load(const SettingsStore& settings) {
    const auto stored = settings.value(settingsKey);
    if (!stored) return {};
    // With exceptions switched off, malformed text yields a discarded value, which is not an
    // object and so ends in the defaults below.
    const auto object = nlohmann::json::parse(*stored, nullptr, false);
    if (!object.is_object()) return {};
    QEMUTools tools;
    for (auto [key, field] : {std::pair{"armBinary", &tools.armBinary},
                              {"intelBinary", &tools.intelBinary},
                              {"firmwareDirectory", &tools.firmwareDirectory},
                              {"swtpm", &tools.swtpm},
                              {"networkClient", &tools.networkClient}}) {
        const auto found = object.find(key);
        // Drops the fields already filled too, so stored paths are not mixed with default ones. An
        // empty string passes, as networkClient needs: empty means no wrapper.
        if (found == object.end() || !found->is_string()) return {};
        *field = found->get<std::string>();
    }
    // Changes only the loaded copy; the stored record keeps the old path until the next save.
    if (tools.networkClient == formerNetworkClient) tools.networkClient.clear();
    // Records saved before the choice existed lack it and keep acceleration.
    const auto acceleration = object.find("hardwareAcceleration");
    // Unlike a bad location, a value of another type here does not void the record; the default
    // stays.
    if (acceleration != object.end() && acceleration->is_boolean())
        tools.hardwareAcceleration = acceleration->get<bool>();
    return tools;
}

void QEMUTools::save(SettingsStore& settings) const {
    // These keys must match the ones load looks up. An empty networkClient is written as well,
    // since a record without it would be rejected whole.
    const nlohmann::json object = {
        {"armBinary", armBinary}, {"intelBinary", intelBinary},     {"firmwareDirectory", firmwareDirectory},
        {"swtpm", swtpm},         {"networkClient", networkClient}, {"hardwareAcceleration", hardwareAcceleration},
    };
    settings.setValue(settingsKey, object.dump());
}

// The x86 profile has no binary of its own and runs on the Intel one.
std::string QEMUTools::binary(GuestArchitecture architecture) const {
    return architecture == GuestArchitecture::arm64 ? armBinary : intelBinary;
}

std::filesystem::path QEMUTools::firmware(GuestArchitecture architecture) const {
    return std::filesystem::path(firmwareDirectory) /
           (architecture == GuestArchitecture::arm64 ? "edk2-aarch64-code.fd" : "edk2-x86_64-code.fd");
}

// The names do not mirror those in firmware(): the x86_64 code file is paired with the i386
// variables file.
std::filesystem::path QEMUTools::variables(GuestArchitecture architecture) const {
    return std::filesystem::path(firmwareDirectory) /
           (architecture == GuestArchitecture::arm64 ? "edk2-arm-vars.fd" : "edk2-i386-vars.fd");
}

void QEMUTools::check(GuestArchitecture architecture) const {
    // A missing tool stays missing until the user installs it or changes
    // Settings: this host, as configured, cannot run the guest.
    constexpr auto unsupported = VMError::Kind::unsupported;
    checkProgram(architecture);
    // This profile is run without firmware files or a TPM, so a host lacking swtpm can still pass.
    if (architecture == GuestArchitecture::x86) return;
    if (!isExecutableFile(swtpm))
        throw VMError("Windows needs swtpm for its TPM 2.0. Install swtpm, then check Settings.", unsupported);
    for (const auto& file : {firmware(architecture), variables(architecture)}) {
        if (!isReadableFile(file))
            throw VMError("QEMU firmware is missing: " + file.filename().string() +
                              ". Choose QEMU's firmware folder in Settings.",
                          unsupported);
    }
}

// The path may be empty when Settings holds an empty string; the message then says "(no path)" in
// its place.
void QEMUTools::checkProgram(GuestArchitecture architecture) const {
    const std::string path = binary(architecture);
    if (isExecutableFile(path)) return;
    const bool arm = architecture == GuestArchitecture::arm64;
    throw VMError(std::string("QEMU's ") + (arm ? "qemu-system-aarch64" : "qemu-system-x86_64") +
                      " is missing or not executable at " + (path.empty() ? "(no path)" : path) +
                      ". Install the Debian package " + (arm ? "qemu-system-arm" : "qemu-system-x86") +
                      ", or choose its executable in Settings.",
                  VMError::Kind::unsupported);
}

// An x86 guest gets false even with the choice on and a capable host, which is then not asked.
bool QEMUTools::accelerates(const HostFacts& host, GuestArchitecture guest) const {
    return hardwareAcceleration && guest != GuestArchitecture::x86 && host.accelerates(guest);
}

}  // namespace kestrel
