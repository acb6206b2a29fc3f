#pragma once
// An hv backend whose outcomes a test scripts: which operation fails with
// which description, what the firmware does after a start, which hardware
// model is supported, what a restore image requires, and the progress an
// installation reports. It records every operation in a journal.
#include <QPointer>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/hv/backend.h"

namespace kestrel::hv::testing {

enum class Operation {
    start,
    pause,
    resume,
    stop,
    requestStop,
    reset,
    save,
    restore,
    install,
    createVariableStore,
    createAuxiliaryStorage,
    loadRestoreImage,
    latestRestoreImage,
};

// What the guest does right after a successful start.
enum class AfterStart { keepsRunning, guestStops, stopsWithError };

class TestVirtualMachine;

class TestBackend : public Backend, public std::enable_shared_from_this<TestBackend> {
public:
    static constexpr const char* supportedModel = "test-hardware-model";

    bool supported = true;
    std::optional<std::string> validationError;
    std::optional<std::string> saveRestoreUnsupported;
    std::map<Operation, std::string> failures;  // the operation throws VMError(description)
    AfterStart afterStart = AfterStart::keepsRunning;
    bool guestObeysStopRequest = false;  // shuts down by itself after requestStop
    std::string stopError = "The firmware failed.";
    std::vector<double> installProgress{0.0, 0.25, 0.5, 1.0};
    std::vector<double> saveProgress{0.5, 1.0};  // reported while a save runs
    // Where every machine's screen is served, as by a VNC server; none by default.
    std::filesystem::path displaySocket;
    // The image every load returns; none means it has no configuration here.
    std::optional<MacConfigurationRequirements> imageRequirements =
        MacConfigurationRequirements{{supportedModel}, 2, 4ULL << 30};
    std::string latestImageURL = "https://updates.example.test/Restore.ipsw";

    // "start", "pause", "save <file>", "restore <file>", "install <image>", ...
    // Written through note(): a first start makes its variable store on a
    // worker thread.
    std::vector<std::string> journal;
    void note(std::string entry) {
        const std::lock_guard hold(journalLock);
        journal.push_back(std::move(entry));
    }
    std::mutex journalLock;
    // The guest architecture of each virtual machine made, in order.
    std::vector<GuestArchitecture> architectures;
    // The firmware architecture of the last variable store created.
    std::optional<GuestArchitecture> variableStoreArchitecture;
    std::vector<QPointer<TestVirtualMachine>> machines;        // every machine made, in order
    std::vector<std::optional<DirectKernelBoot>> kernelBoots;  // each machine's, in the same order

    bool isSupported() const override { return supported; }
    void validate(const Configuration& configuration) const override;
    void validateSaveRestoreSupport(const Configuration& configuration) const override;
    EFIVariableStore createEFIVariableStore(const std::filesystem::path& url, GuestArchitecture architecture) override;
    bool isSupported(const MacHardwareModel& model) const override;
    MacAuxiliaryStorage createAuxiliaryStorage(const std::filesystem::path& url,
                                               const MacHardwareModel& model) override;
    QCoro::Task<RestoreImage> loadRestoreImage(std::filesystem::path file) override;
    QCoro::Task<RestoreImage> latestSupportedRestoreImage() override;
    std::unique_ptr<VirtualMachine> makeVirtualMachine(const Configuration& configuration) override;
    std::unique_ptr<MacOSInstaller> makeInstaller(VirtualMachine& vm, const std::filesystem::path& image) override;

    // Throws the scripted failure of the operation, if any.
    void failIfScripted(Operation operation) const;
};

class TestVirtualMachine : public VirtualMachine {
public:
    explicit TestVirtualMachine(std::shared_ptr<TestBackend> backend) : backend_(std::move(backend)) {}

    QCoro::Task<> start() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> requestStop() override;
    QCoro::Task<> reset() override;
    QCoro::Task<> saveMachineState(std::filesystem::path file) override;
    QCoro::Task<> restoreMachineState(std::filesystem::path file) override;
    std::filesystem::path displaySocket() const override { return backend_->displaySocket; }

    // The guest ends by itself, as reported by the backend.
    void simulateGuestStop();
    void simulateStopWithError(const std::string& description);
    void simulateSaveProgress(double fraction) { reportSaveProgress(fraction); }

private:
    // Enters `during`, yields to the event loop like a real backend, then
    // throws the scripted failure (entering `failed`) or enters `done`.
    QCoro::Task<> perform(Operation operation, std::string entry, State during, State done, State failed);

    std::shared_ptr<TestBackend> backend_;
};

class TestInstaller : public MacOSInstaller {
public:
    TestInstaller(std::shared_ptr<TestBackend> backend, std::filesystem::path image)
        : backend_(std::move(backend)), image_(std::move(image)) {}
    ~TestInstaller() override;

    // Reports the scripted fractions from a thread of its own, as the real
    // framework does, then succeeds or throws the scripted failure.
    QCoro::Task<> install() override;

private:
    std::shared_ptr<TestBackend> backend_;
    std::filesystem::path image_;
    std::thread reporter_;
    std::shared_ptr<std::atomic<bool>> reported_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kestrel::hv::testing
