/*
 * Decides whether a configuration can run under QEMU on this host and creates what a run needs:
 * the guest's EFI variable store and the virtual machine object. Validation goes from the broadest
 * refusal to the narrowest, from guest platform and processor through installed programs and
 * firmware to single devices, and throws at the first problem. The macOS entry points exist to
 * satisfy the interface; they end in an error or in an image marked as having no configuration
 * that runs here.
 */
#include "engine/hv/qemu_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <system_error>

#include "core/durable_file.h"
#include "core/uuid.h"
#include "core/vm_error.h"
#include "engine/bridge_readiness.h"
#include "engine/hv/qemu_virtual_machine.h"
#include "engine/sound_server.h"

namespace kestrel::hv {

namespace fs = std::filesystem;

namespace {

constexpr const char* macUnsupported =
    "macOS guests need the virtualization framework of an Apple silicon Mac; this host runs Linux and Windows "
    "guests.";

// A directory can pass the access check too, hence the second test. With an error code passed in,
// a failing status query yields false instead of an exception.
bool isReadableFile(const fs::path& path) {
    std::error_code error;
    return ::access(path.c_str(), R_OK) == 0 && fs::is_regular_file(path, error);
}

void requireReadableFirmware(const fs::path& file) {
    if (!isReadableFile(file))
        throw VMError(
            "QEMU firmware is missing: " + file.filename().string() + ". Choose QEMU's firmware folder in Settings.",
            VMError::Kind::unsupported);
}

class UnavailableInstaller : public MacOSInstaller {
public:
    QCoro::Task<> install() override {
        throw VMError(macUnsupported, VMError::Kind::unsupported);
        // Never reached, but its presence makes the function a coroutine: the exception is kept in
        // the task and rethrown where the caller awaits it, not thrown at the call.
        co_return;
    }
};

}  // namespace

QEMUBackend::QEMUBackend(std::function<QEMUTools()> tools, HostFacts host) : tools_(std::move(tools)), host_(host) {}

// Every Linux host runs guests under QEMU, emulated where KVM cannot help;
// a missing QEMU program is named by validate() for the guest's architecture.
bool QEMUBackend::isSupported() const { return true; }

void QEMUBackend::validate(const Configuration& configuration) const {
    if (std::holds_alternative<MacPlatform>(configuration.platform))
        throw VMError(macUnsupported, VMError::Kind::unsupported);
    const GuestArchitecture architecture = configuration.architecture;
    if (architecture == GuestArchitecture::x86)
        throw VMError("The native engine runs ARM64 and Intel 64-bit guests.", VMError::Kind::unsupported);
    // One snapshot serves all the checks below, since each call may return different settings.
    const QEMUTools tools = this->tools();
    tools.checkProgram(architecture);
    requireReadableFirmware(tools.firmware(architecture));
    for (const auto& device : configuration.graphicsDevices) {
        if (device.kind != GraphicsKind::virtio || device.displays.size() != 1)
            throw VMError("A virtual machine on this host has one virtio display.", VMError::Kind::unsupported);
    }
    // The loop above checks each device by itself, so two devices with one display each would pass
    // it. No graphics device at all is accepted and gives a guest without a display.
    if (configuration.graphicsDevices.size() > 1)
        throw VMError("A virtual machine on this host has one virtio display.", VMError::Kind::unsupported);
    // Six pairs of hex digits joined by colons: 52:54:00:12:34:56 matches, while 52-54-00-12-34-56
    // or five pairs do not. Static, so the pattern is compiled once.
    static const std::regex mac("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$");
    for (const auto& device : configuration.networkDevices) {
        if (device.macAddress && !std::regex_match(*device.macAddress, mac))
            throw VMError("The network device's MAC address " + *device.macAddress + " is not valid.",
                          VMError::Kind::invalid);
        if (device.bridgeSocket) requireBridge(*device.bridgeSocket, tools);
    }
}

void QEMUBackend::validateSaveRestoreSupport(const Configuration& configuration) const {
    // Every device this backend attaches can migrate; a mounted shared folder
    // is the exception, and QEMU reports it when the save is attempted.
    if (std::holds_alternative<MacPlatform>(configuration.platform))
        throw VMError(macUnsupported, VMError::Kind::unsupported);
}

// Starts the store as a private copy of the firmware's variable template for this architecture.
// The template is checked first, so that a missing one is reported by name with advice on the
// settings.
EFIVariableStore QEMUBackend::createEFIVariableStore(const fs::path& url, GuestArchitecture architecture) {
    const fs::path variables = tools().variables(architecture);
    requireReadableFirmware(variables);
    // Creating never replaces: an existing store holds the guest's variables.
    if (!DurableFiles::provideCopy(variables, url, 0600))
        throw fs::filesystem_error("The variable store exists already", url,
                                   std::make_error_code(std::errc::file_exists));
    return EFIVariableStore{url};
}

// Opening only proves that the file exists and can be read; its contents are not examined. The
// empty second field tells callers that no configuration of the image runs on this host.
QCoro::Task<RestoreImage> QEMUBackend::loadRestoreImage(fs::path file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("Could not open the restore image", file,
                                   std::error_code(errno, std::generic_category()));
    ::close(fd);
    co_return RestoreImage{file.string(), std::nullopt};
}

QCoro::Task<RestoreImage> QEMUBackend::latestSupportedRestoreImage() {
    throw VMError(
        "No macOS restore image can run on this host: macOS guests need an Apple silicon Mac. Linux and Windows "
        "guests run here.",
        VMError::Kind::unsupported);
    co_return RestoreImage{};
}

std::unique_ptr<VirtualMachine> QEMUBackend::makeVirtualMachine(const Configuration& configuration) {
    return std::make_unique<QEMUVirtualMachine>(configuration, tools(), host_, findSoundServer());
}

// Succeeds for any machine and image; the refusal comes when install() is awaited.
std::unique_ptr<MacOSInstaller> QEMUBackend::makeInstaller(VirtualMachine&, const fs::path&) {
    return std::make_unique<UnavailableInstaller>();
}

}  // namespace kestrel::hv
