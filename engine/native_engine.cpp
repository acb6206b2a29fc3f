#include "engine/native_engine.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <exception>
#include <filesystem>

#include "core/bundle_files.h"
#include "core/durable_file.h"
#include "core/vm_error.h"
#include "engine/hv/backend.h"
#include "engine/installer_media.h"

namespace kestrel {

namespace NativeEngine {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t GiB = 1ULL << 30;
constexpr hv::Display linuxDisplay{1920, 1200, 0};
constexpr hv::Display macDisplay{1920, 1200, 144};
constexpr const char* shareTag = "KestrelShare";

void addInput(hv::Configuration& configuration) {
    configuration.keyboards.push_back(hv::Keyboard::usb);
    configuration.pointingDevices.push_back(hv::PointingDevice::usbScreenCoordinate);
}

// What decides whether a machine may start is checked only for a start: a
// guest that already runs is taken over whatever has changed since it began.
enum class Checks { forStart, none };

VMError virtualizationUnavailable() {
    return VMError("Virtualization is unavailable on this computer.", VMError::Kind::unsupported);
}

void addLinuxDevices(hv::Configuration& configuration, hv::Backend& backend, const Machine& machine,
                     const MachineStore& store, Checks checks) {
    configuration.platform = hv::GenericPlatform{};
    std::error_code error;
    // A running guest has its store; a takeover never makes one.
    configuration.bootLoader = hv::EFIBootLoader{
        checks == Checks::forStart ? variableStore(machine, store, backend)
                                   : hv::EFIVariableStore{store.file(machine.id, BundleFiles::efiVariables)}};
    configuration.graphicsDevices.push_back({hv::GraphicsKind::virtio, {linuxDisplay}});
    addInput(configuration);
    configuration.memoryBalloonDevices.push_back(hv::MemoryBalloon::virtioTraditional);
    if (machine.installerPath) {
        configuration.storageDevices.push_back(
            {hv::StorageKind::usbMassStorage, hv::DiskImageAttachment::make(*machine.installerPath, true)});
        // Refused here, before anything starts: firmware given another
        // architecture's medium falls back to network boot while the
        // machine looks as if it runs.
        if (checks == Checks::forStart) InstallerMedia::requireMatching(*machine.installerPath, machine.architecture);
    }
    // An express installation's phase: the installer's kernel and the initrd
    // with the script boot directly, and the first reboot ends the phase. A
    // takeover describes the guest the same way as long as the phase lasts.
    const fs::path express = store.bundle(machine.id) / BundleFiles::expressFolder;
    if (machine.installerPath && fs::exists(express / BundleFiles::expressCommandLine, error)) {
        configuration.directKernelBoot =
            hv::DirectKernelBoot{express / BundleFiles::expressKernel, express / BundleFiles::expressInitrd,
                                 DurableFiles::readFile(express / BundleFiles::expressCommandLine)};
        configuration.endsAtReboot = true;
    }
    // QEMU's clipboard agent refuses migration ("The vdagent chardev doesn't
    // yet support migration"), and a running guest must always be savable
    // (Save session, the end of the desktop session): the agent port stays
    // out, whatever the machine's switch says, until QEMU can save it.
    configuration.clipboardAgent = false;
    if (machine.sharedFolder) {
        if (checks == Checks::forStart && !fs::is_directory(*machine.sharedFolder, error))
            throw VMError("Your shared folder has moved. Choose it again in machine settings.", VMError::Kind::invalid);
        configuration.directorySharingDevices.push_back({shareTag, *machine.sharedFolder, true});
    }
}

void addMacDevices(hv::Configuration& configuration, hv::Backend& backend, const Machine& machine,
                   const MachineStore& store) {
    const std::string modelData = DurableFiles::readFile(store.file(machine.id, BundleFiles::hardwareModel));
    const auto model = backend.hardwareModel(modelData);
    const std::string identifierData = DurableFiles::readFile(store.file(machine.id, BundleFiles::machineIdentifier));
    const auto identifier = backend.machineIdentifier(identifierData);
    if (!model || !backend.isSupported(*model) || !identifier)
        throw VMError("The Mac platform files are missing or unsupported on this host.", VMError::Kind::unsupported);
    configuration.platform = hv::MacPlatform{
        *model, *identifier, hv::MacAuxiliaryStorage{store.file(machine.id, BundleFiles::auxiliaryStorage)}};
    configuration.bootLoader = hv::MacOSBootLoader{};
    configuration.graphicsDevices.push_back({hv::GraphicsKind::mac, {macDisplay}});
    addInput(configuration);
}

}  // namespace

hv::EFIVariableStore variableStore(const Machine& machine, const MachineStore& store, hv::Backend& backend) {
    const fs::path variables = store.file(machine.id, BundleFiles::efiVariables);
    std::error_code error;
    if (fs::exists(variables, error)) return hv::EFIVariableStore{variables};
    return backend.createEFIVariableStore(variables, machine.architecture);
}

namespace {

hv::Configuration describe(const Machine& machine, const MachineStore& store, std::shared_ptr<hv::Backend> backend,
                           Checks checks) {
    hv::Configuration configuration;
    configuration.backend = backend;
    configuration.name = machine.name;
    configuration.architecture = machine.architecture;
    configuration.cpuCount = machine.cpuCount;
    configuration.memorySize = static_cast<std::uint64_t>(machine.memoryGiB) * GiB;
    configuration.storageDevices.push_back(
        {hv::StorageKind::virtioBlock,
         hv::DiskImageAttachment::make(store.file(machine.id, BundleFiles::disk), false)});
    if (machine.network == VMNetwork::shared) configuration.networkDevices.push_back({machine.macAddress()});
    configuration.entropyDevices.push_back({});
    configuration.audioDevices.push_back({.outputStreams = 1, .inputStreams = 0});
    if (machine.os == GuestOS::macOS)
        addMacDevices(configuration, *backend, machine, store);
    else
        addLinuxDevices(configuration, *backend, machine, store, checks);
    return configuration;
}

}  // namespace

void checkStart(const Machine& machine, const std::shared_ptr<hv::Backend>& backend, const HostFacts& host) {
    machine.validate(host.activeCPUs, host.physicalMemory);
    if (!backend || !backend->isSupported()) throw virtualizationUnavailable();
}

hv::Configuration configuration(const Machine& machine, const MachineStore& store,
                                std::shared_ptr<hv::Backend> backend) {
    hv::Configuration configuration = describe(machine, store, std::move(backend), Checks::forStart);
    configuration.validate();
    return configuration;
}

hv::Configuration takeOverConfiguration(const Machine& machine, const MachineStore& store,
                                        std::shared_ptr<hv::Backend> backend) {
    // The guest runs, so this host did virtualise it; only a backend is needed.
    if (!backend) throw virtualizationUnavailable();
    return describe(machine, store, std::move(backend), Checks::none);
}

QCoro::Task<> prepareMac(Machine& machine, const MachineStore& store, std::shared_ptr<hv::Backend> backend,
                         HostFacts host) {
    std::error_code error;
    if (fs::exists(store.file(machine.id, BundleFiles::hardwareModel), error)) co_return;
    if (!machine.installerPath) throw VMError("Choose a macOS IPSW restore image first.", VMError::Kind::invalid);
    if (!backend) throw virtualizationUnavailable();

    const hv::RestoreImage image = co_await backend->loadRestoreImage(*machine.installerPath);
    if (!image.mostFeaturefulSupportedConfiguration)
        throw VMError("This restore image cannot run on this computer. Choose a supported IPSW from Apple.",
                      VMError::Kind::unsupported);
    const auto& requirements = *image.mostFeaturefulSupportedConfiguration;

    Machine raised = machine;
    raised.cpuCount = std::max(raised.cpuCount, requirements.minimumSupportedCPUCount);
    const auto minimumGiB = static_cast<std::int64_t>((requirements.minimumSupportedMemorySize + GiB - 1) / GiB);
    raised.memoryGiB = std::max(raised.memoryGiB, minimumGiB);
    raised.validate(host.activeCPUs, host.physicalMemory);

    const fs::path auxiliary = store.file(machine.id, BundleFiles::auxiliaryStorage);
    // Without HardwareModel the bundle is unprepared, and storage left by an
    // attempt that failed midway would make every retry fail. An installed
    // machine's storage holds its boot state and is never removed.
    if (!machine.installed) fs::remove(auxiliary, error);
    backend->createAuxiliaryStorage(auxiliary, requirements.hardwareModel);
    DurableFiles::atomicWrite(store.file(machine.id, BundleFiles::machineIdentifier),
                              backend->newMachineIdentifier().dataRepresentation, 0600);
    // Written last: its presence marks the bundle as prepared.
    DurableFiles::atomicWrite(store.file(machine.id, BundleFiles::hardwareModel),
                              requirements.hardwareModel.dataRepresentation, 0600);
    store.save(raised);
    machine = raised;
}

}  // namespace NativeEngine

template <typename Notify>
void NativeSession::post(Notify notify) {
    QMetaObject::invokeMethod(this, std::move(notify), Qt::QueuedConnection);
}

NativeSession::NativeSession(hv::Configuration config, QObject* parent)
    : Session(parent), vm_(config.backend->makeVirtualMachine(config)), config_(std::move(config)) {
    // The owner typically discards the session when it hears of the stop, so
    // the report must not reach it inside the backend's own call.
    connect(vm_.get(), &hv::VirtualMachine::stopped, this,
            [this](std::optional<VMError> error) { post([this, error] { emit stopped(error); }); });
    connect(vm_.get(), &hv::VirtualMachine::pauseReported, this,
            [this](bool paused) { post([this, paused] { emit pauseReported(paused); }); });
    connect(vm_.get(), &hv::VirtualMachine::saveProgress, this,
            [this](double fraction) { post([this, fraction] { emit progress(fraction); }); });
}

NativeSession::~NativeSession() {
    // Ends the observation first: a progress report running on another
    // thread finishes before anything of the session goes away.
    progressObservation_.reset();
    // The machine may report its end while it goes; nobody hears of it.
    vm_->disconnect(this);
}

QCoro::Task<> NativeSession::start(std::optional<std::filesystem::path> savedMemory) {
    if (savedMemory)
        co_await restoreSession(*savedMemory);
    else
        co_await vm_->start();
}

QCoro::Task<> NativeSession::attach(GuestRecord record) { co_await vm_->attach(std::move(record)); }

QCoro::Task<> NativeSession::pause() { co_await vm_->pause(); }

QCoro::Task<> NativeSession::resume() { co_await vm_->resume(); }

QCoro::Task<> NativeSession::forceStop() { co_await vm_->stop(); }

QCoro::Task<> NativeSession::shutdown() { co_await vm_->requestStop(); }

QCoro::Task<> NativeSession::restart() { co_await vm_->reset(); }

QCoro::Task<> NativeSession::saveSession(std::filesystem::path file) {
    config_.validateSaveRestoreSupport();
    QPointer self(this);
    const bool wasRunning = vm_->state() == hv::State::running;
    if (wasRunning) {
        co_await vm_->pause();
        if (!self) throw closedSessionError();
    }
    std::exception_ptr failure;
    try {
        co_await vm_->saveMachineState(file);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (wasRunning && self) {
        try {
            co_await vm_->resume();  // a failed save leaves the guest as it was
        } catch (const std::exception&) {
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> NativeSession::restoreSession(std::filesystem::path file) {
    QPointer self(this);
    co_await vm_->restoreMachineState(file);
    if (!self) throw closedSessionError();
    co_await vm_->resume();
}

QCoro::Task<> NativeSession::install(std::filesystem::path image) {
    QPointer self(this);
    installer_ = config_.backend->makeInstaller(*vm_, image);
    // The backend may report from any thread. The report is posted to the
    // session, so progress is emitted on the session's thread and dropped
    // when the session is gone by then.
    progressObservation_ =
        installer_->observeProgress([this](double fraction) { post([this, fraction] { emit progress(fraction); }); });
    std::exception_ptr failure;
    try {
        co_await installer_->install();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        progressObservation_.reset();
        installer_.reset();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrel
