#pragma once
// The virtualization layer behind the native engine. A backend validates
// configurations, creates the files a guest keeps between runs, and makes
// virtual machines and installers. Whoever owns the process's settings (the
// application's entry) makes the one backend and hands it to every caller;
// tests hand in a scripted one.
#include <QCoro/QCoroTask>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/hv/configuration.h"
#include "engine/hv/installer.h"
#include "engine/hv/mac_platform.h"
#include "engine/hv/virtual_machine.h"

namespace kestrel::hv {

class Backend {
public:
    virtual ~Backend() = default;

    // False when this host cannot run virtual machines at all.
    virtual bool isSupported() const = 0;
    // The backend's own rules, after the shared ones of Configuration::validate.
    virtual void validate(const Configuration& configuration) const = 0;
    virtual void validateSaveRestoreSupport(const Configuration& configuration) const = 0;

    // A new variable store at url for the firmware of that architecture; an
    // existing file is not replaced.
    virtual EFIVariableStore createEFIVariableStore(const std::filesystem::path& url,
                                                    GuestArchitecture architecture) = 0;

    // Mac identity. The defaults keep the bytes as they are, support no
    // hardware model and create an empty auxiliary storage file.
    virtual std::optional<MacHardwareModel> hardwareModel(const std::string& dataRepresentation) const;
    virtual bool isSupported(const MacHardwareModel& model) const;
    virtual std::optional<MacMachineIdentifier> machineIdentifier(const std::string& dataRepresentation) const;
    virtual MacMachineIdentifier newMachineIdentifier() const;
    // Fails when the file exists: existing storage is never overwritten.
    virtual MacAuxiliaryStorage createAuxiliaryStorage(const std::filesystem::path& url, const MacHardwareModel& model);

    virtual QCoro::Task<RestoreImage> loadRestoreImage(std::filesystem::path file) = 0;
    // The newest restore image this host can run, for download.
    virtual QCoro::Task<RestoreImage> latestSupportedRestoreImage() = 0;

    virtual std::unique_ptr<VirtualMachine> makeVirtualMachine(const Configuration& configuration) = 0;
    virtual std::unique_ptr<MacOSInstaller> makeInstaller(VirtualMachine& vm, const std::filesystem::path& image) = 0;
};

}  // namespace kestrel::hv
