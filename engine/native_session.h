#pragma once
// One run of a macOS or Linux guest on the hv backend. Turns the virtual
// machine's operations into awaitable calls that return or throw the backend's
// error unchanged, saves and restores the guest's memory, installs macOS with
// progress, and reports the guest's end through the session's signals.
#include <QCoro/QCoroTask>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/hv/configuration.h"
#include "engine/hv/installer.h"
#include "engine/hv/virtual_machine.h"
#include "engine/session.h"

namespace kestrel {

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
