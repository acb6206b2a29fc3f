#pragma once
// The backend that runs native guests in qemu-system-aarch64 on the "virt"
// board. Mac guests cannot run on a Linux host: no hardware model is
// supported and no restore image has a configuration that runs here.
#include <functional>

#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "engine/hv/backend.h"

namespace kestrel::hv {

class QEMUBackend : public Backend {
public:
    // tools is asked on every use, so that changed settings apply to the next
    // configuration and start; host decides the accelerator.
    QEMUBackend(std::function<QEMUTools()> tools, HostFacts host);

    QEMUTools tools() const { return tools_(); }

    using Backend::isSupported;
    bool isSupported() const override;
    void validate(const Configuration& configuration) const override;
    void validateSaveRestoreSupport(const Configuration& configuration) const override;
    EFIVariableStore createEFIVariableStore(const std::filesystem::path& url, GuestArchitecture architecture) override;
    QCoro::Task<RestoreImage> loadRestoreImage(std::filesystem::path file) override;
    QCoro::Task<RestoreImage> latestSupportedRestoreImage() override;
    std::unique_ptr<VirtualMachine> makeVirtualMachine(const Configuration& configuration) override;
    std::unique_ptr<MacOSInstaller> makeInstaller(VirtualMachine& vm, const std::filesystem::path& image) override;

private:
    std::function<QEMUTools()> tools_;
    HostFacts host_;
};

}  // namespace kestrel::hv
