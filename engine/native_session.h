#pragma once
// One run of a macOS or Linux guest on the hv backend. Turns the virtual
// machine's operations into awaitable calls that return or throw the backend's
// error unchanged, saves and restores the guest's memory, installs macOS with
// progress, and reports the guest's end to its owner on the main thread.
#include <QCoro/QCoroTask>
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/vm_error.h"
#include "engine/hv/configuration.h"
#include "engine/hv/installer.h"
#include "engine/hv/virtual_machine.h"

namespace kestrel {

class NativeSession : public QObject, private hv::VirtualMachineDelegate {
    Q_OBJECT

public:
    explicit NativeSession(hv::Configuration config);
    ~NativeSession() override;

    hv::VirtualMachine& vm() const { return *vm_; }
    const hv::Configuration& config() const { return config_; }

    // Called on the main thread, each in an event of its own, when the guest
    // stopped: without an error when it shut itself down, else with the error.
    std::function<void(std::optional<VMError>)> onStop;
    // Called on the main thread with the completed fraction while install runs.
    std::function<void(double)> onProgress;

    QCoro::Task<> start();
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    // Immediate stop; reports nothing through onStop by itself.
    QCoro::Task<> forceStop();
    // Asks the guest to shut down; completes once the request is delivered.
    QCoro::Task<> shutdown();
    // Pauses a running guest and writes its state to file; the guest stays
    // paused. A failed save resumes a guest that was running.
    QCoro::Task<> saveSession(std::filesystem::path file);
    // Loads the state from file into the stopped guest and resumes it.
    QCoro::Task<> restoreSession(std::filesystem::path file);
    QCoro::Task<> install(std::filesystem::path image);

    // True only while install runs.
    bool installing() const { return installer_ != nullptr; }

private:
    void guestDidStop(hv::VirtualMachine& vm) override;
    void didStopWithError(hv::VirtualMachine& vm, const VMError& error) override;
    void deliverStop(std::optional<VMError> error);

    std::unique_ptr<hv::VirtualMachine> vm_;
    hv::Configuration config_;
    std::unique_ptr<hv::MacOSInstaller> installer_;
    std::optional<hv::ProgressObservation> progressObservation_;
};

}  // namespace kestrel
