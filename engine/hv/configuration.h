#pragma once
// The virtual hardware of one machine as handed to a backend: processors,
// memory and a list per device class. Building a description never starts
// anything; validate() says whether the backend can run it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/machine.h"
#include "engine/hv/mac_platform.h"

namespace kestrel::hv {

class Backend;

// A disk image for a storage device. make() opens the file with the access
// asked for, so a missing or unwritable image fails here and not at start.
struct DiskImageAttachment {
    std::filesystem::path url;
    bool readOnly = false;

    static DiskImageAttachment make(const std::filesystem::path& url, bool readOnly);
};

enum class StorageKind { virtioBlock, usbMassStorage };

struct StorageDevice {
    StorageKind kind = StorageKind::virtioBlock;
    DiskImageAttachment attachment;
};

// A virtio network device behind the backend's NAT. Without a MAC address the
// backend chooses one; machines give their own, so that the guest keeps its
// address (and its DHCP lease) across starts and restores.
struct NetworkDevice {
    std::optional<std::string> macAddress;
};

struct EntropyDevice {};

// Output streams play on the host's audio output; input streams record from
// the host's default input.
struct SoundDevice {
    int outputStreams = 0;
    int inputStreams = 0;
};

struct GenericPlatform {};

struct MacPlatform {
    MacHardwareModel hardwareModel;
    MacMachineIdentifier machineIdentifier;
    MacAuxiliaryStorage auxiliaryStorage;
};

using Platform = std::variant<std::monostate, GenericPlatform, MacPlatform>;

// The file holding a guest's EFI variables between runs.
struct EFIVariableStore {
    std::filesystem::path url;
};

struct EFIBootLoader {
    EFIVariableStore variableStore;
};

struct MacOSBootLoader {};

// An installer's kernel and initrd booted directly with a command line, as an
// express installation starts.
struct DirectKernelBoot {
    std::filesystem::path kernel;
    std::filesystem::path initrd;
    std::string commandLine;
};

using BootLoader = std::variant<std::monostate, EFIBootLoader, MacOSBootLoader>;

enum class GraphicsKind { virtio, mac };

// One scanout (virtio) or display (Mac); pixelsPerInch only for Mac displays.
struct Display {
    int width = 0;
    int height = 0;
    int pixelsPerInch = 0;
};

struct GraphicsDevice {
    GraphicsKind kind = GraphicsKind::virtio;
    std::vector<Display> displays;
};

enum class Keyboard { usb };
enum class PointingDevice { usbScreenCoordinate };
enum class MemoryBalloon { virtioTraditional };

struct DirectorySharingDevice {
    std::string tag;
    std::filesystem::path directory;
    bool readOnly = true;
};

struct Configuration {
    std::shared_ptr<Backend> backend;  // the layer that validates and runs it
    std::string name;                  // shown by the host's process tools; no meaning to the guest
    GuestArchitecture architecture = GuestArchitecture::arm64;  // of the guest's processors and firmware

    std::int64_t cpuCount = 1;
    std::uint64_t memorySize = 0;  // bytes
    std::vector<StorageDevice> storageDevices;
    std::vector<NetworkDevice> networkDevices;
    std::vector<EntropyDevice> entropyDevices;
    std::vector<SoundDevice> audioDevices;
    Platform platform;
    BootLoader bootLoader;
    std::vector<GraphicsDevice> graphicsDevices;
    std::vector<Keyboard> keyboards;
    std::vector<PointingDevice> pointingDevices;
    std::vector<MemoryBalloon> memoryBalloonDevices;
    std::vector<DirectorySharingDevice> directorySharingDevices;
    std::optional<DirectKernelBoot> directKernelBoot;
    // The guest's first reboot ends it instead (an express installation's
    // phase ends there).
    bool endsAtReboot = false;
    // A port for the guest's SPICE agent that carries the clipboard to and
    // from the display's clients.
    bool clipboardAgent = false;

    // Throws VMError naming the first problem: first the rules every backend
    // shares, then the backend's own.
    void validate() const;
    // Throws VMError when the machine state of this configuration cannot be
    // saved to a file and restored.
    void validateSaveRestoreSupport() const;
};

}  // namespace kestrel::hv
