#pragma once
// The native engine for macOS and Linux guests. It turns a stored machine
// into the virtual hardware of an hv backend, gives a new macOS machine its
// platform identity from its restore image, and runs the guest as a session:
// the virtual machine's operations become awaitable calls that return or
// throw the backend's error unchanged, the guest's memory is saved and
// restored, macOS is installed with progress, and the guest's end is
// reported through the session's signals. The backend and the host facts
// come from the caller, which owns them for the process.
#include <QCoro/QCoroTask>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_store.h"
#include "engine/hv/configuration.h"
#include "engine/hv/installer.h"
#include "engine/hv/virtual_machine.h"
#include "engine/session.h"

namespace kestrel {

namespace NativeEngine {

// What a start of a native machine needs of this host, in this order: the
// machine's settings within its processors and memory, then virtualization.
// The controller checks it once per start and the self-test for its own
// machine; configuration takes both as given. Throws VMError (kind invalid
// for the machine, unsupported for the host).
void checkStart(const Machine& machine, const std::shared_ptr<hv::Backend>& backend, const HostFacts& host);

// The hardware of a machine that passed checkStart, for backend. Throws
// VMError (missing shared folder, installation medium of another
// architecture, unusable Mac platform files, a configuration the backend
// refuses) or the file system's and the backend's own errors.
hv::Configuration configuration(const Machine& machine, const MachineStore& store,
                                std::shared_ptr<hv::Backend> backend);
// The same hardware for a guest that already runs with it, to take it over:
// nothing is checked against this host, the installer medium or the shared
// folder, which may have changed since the guest started.
hv::Configuration takeOverConfiguration(const Machine& machine, const MachineStore& store,
                                        std::shared_ptr<hv::Backend> backend);

// The Linux machine's own firmware variable store, copied from the
// firmware's template (64 MiB for ARM64, made durable) when it has none yet.
// Blocking: the controller calls it on a worker thread before configuration,
// which then finds the store made.
hv::EFIVariableStore variableStore(const Machine& machine, const MachineStore& store, hv::Backend& backend);

// Writes AuxiliaryStorage, MachineIdentifier and, last, HardwareModel into the
// bundle of a macOS machine that has none yet; raises the machine's CPUs and
// memory to the image's minimums and saves it. A prepared bundle is left as
// it is. The machine must outlive the returned task.
QCoro::Task<> prepareMac(Machine& machine, const MachineStore& store, std::shared_ptr<hv::Backend> backend,
                         HostFacts host);

}  // namespace NativeEngine

// One run of a macOS or Linux guest on the hv backend.
class NativeSession : public Session {
    Q_OBJECT

public:
    explicit NativeSession(hv::Configuration config, QObject* parent = nullptr);
    ~NativeSession() override;

    // For the console (its display) and the self-test (canPause).
    hv::VirtualMachine& vm() const { return *vm_; }
    const hv::Configuration& config() const { return config_; }

    QCoro::Task<> start(std::optional<std::filesystem::path> savedMemory = std::nullopt) override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    // Asks the guest to shut down; completes once the request is delivered.
    QCoro::Task<> shutdown() override;
    QCoro::Task<> restart() override;
    // Immediate stop, reported through stopped without an error.
    QCoro::Task<> forceStop() override;
    // Pauses a running guest and writes its state to file; the guest stays
    // paused. A failed save resumes a guest that was running.
    QCoro::Task<> saveSession(std::filesystem::path file) override;
    // Loads the state from file into the stopped guest and resumes it.
    QCoro::Task<> restoreSession(std::filesystem::path file);
    // Installs macOS from the restore image, with progress.
    QCoro::Task<> install(std::filesystem::path image);

    bool canStop() const override { return vm_->canStop(); }
    bool answering() const override { return vm_->answering(); }
    void identify(GuestIdentity identity) override { vm_->identify(std::move(identity)); }
    // Takes over the guest an earlier process launched (see GuestRecord).
    QCoro::Task<> attach(GuestRecord record);
    std::filesystem::path displaySocket() const override { return vm_->displaySocket(); }

    // True only while install runs.
    bool installing() const { return installer_ != nullptr; }

private:
    // Emits in an event of its own on this session's thread; nothing is
    // emitted once the session is gone.
    template <typename Notify>
    void post(Notify notify);

    std::unique_ptr<hv::VirtualMachine> vm_;
    hv::Configuration config_;
    std::unique_ptr<hv::MacOSInstaller> installer_;
    std::optional<hv::ProgressObservation> progressObservation_;
};

}  // namespace kestrel
