#pragma once
// The identity of a Mac guest and the restore images it is installed from.
// Hardware model and machine identifier are opaque bytes that only the backend
// that produced them understands; the program stores and reloads them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel::hv {

struct MacHardwareModel {
    std::string dataRepresentation;
    bool operator==(const MacHardwareModel&) const = default;
};

struct MacMachineIdentifier {
    std::string dataRepresentation;
    bool operator==(const MacMachineIdentifier&) const = default;
};

struct MacAuxiliaryStorage {
    std::filesystem::path url;
};

// What a restore image needs of the machine that runs it.
struct MacConfigurationRequirements {
    MacHardwareModel hardwareModel;
    std::int64_t minimumSupportedCPUCount = 0;
    std::uint64_t minimumSupportedMemorySize = 0;  // bytes
};

struct RestoreImage {
    std::string url;  // a local file path, or the download location of a looked-up image
    // Absent when no configuration of the image can run on this host.
    std::optional<MacConfigurationRequirements> mostFeaturefulSupportedConfiguration;
};

}  // namespace kestrel::hv
