/*
 * Plays out the outcomes a test scripts on the backend, for the machines and installers it makes.
 * An operation that can be scripted to fail goes into the journal before the failure is looked up,
 * so a failed attempt is recorded too. Most state changes of a machine run through perform(),
 * which suspends once between the transitional and the final state. The machine may be destroyed
 * during that wait, so code that needs it afterwards checks a QPointer first. Machines and
 * installers share ownership of the backend and read most of its script while an operation runs,
 * so a test can still change it after making them.
 */
#include "tests/fakes/hv_test_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "core/vm_error.h"

namespace kestrel::hv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

VMError closed() { return VMError("The virtual machine was closed."); }

// Opens the file only to learn whether it can be read. The errno of a failed open travels in the
// exception, so a missing file (ENOENT) stays distinguishable from a forbidden one (EACCES).
void requireReadable(const fs::path& file, const char* what) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
    ::close(fd);
}

}  // namespace

// The entry stays in the map after it is thrown, so the operation keeps failing until the test
// removes it.
void TestBackend::failIfScripted(Operation operation) const {
    if (const auto failure = failures.find(operation); failure != failures.end()) throw VMError(failure->second);
}

void TestBackend::validate(const Configuration&) const {
    if (validationError) throw VMError(*validationError);
}

void TestBackend::validateSaveRestoreSupport(const Configuration&) const {
    if (saveRestoreUnsupported) throw VMError(*saveRestoreUnsupported);
}

EFIVariableStore TestBackend::createEFIVariableStore(const fs::path& url, GuestArchitecture architecture) {
    note("createVariableStore " + url.string());
    variableStoreArchitecture = architecture;
    // Thrown before the file is opened, so a scripted failure leaves nothing on disk.
    failIfScripted(Operation::createVariableStore);
    // O_EXCL makes an existing file an error (EEXIST) instead of reusing it; a new store is simply
    // an empty file.
    const int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw fs::filesystem_error("Could not create the variable store", url,
                                   std::error_code(errno, std::generic_category()));
    ::close(fd);
    return EFIVariableStore{url};
}

bool TestBackend::isSupported(const MacHardwareModel& model) const {
    return model.dataRepresentation == supportedModel;
}

MacAuxiliaryStorage TestBackend::createAuxiliaryStorage(const fs::path& url, const MacHardwareModel& model) {
    note("createAuxiliaryStorage " + url.string());
    failIfScripted(Operation::createAuxiliaryStorage);
    // Only the failure is scripted; the storage itself comes from the base class.
    return Backend::createAuxiliaryStorage(url, model);
}

QCoro::Task<RestoreImage> TestBackend::loadRestoreImage(fs::path file) {
    // Holds the backend across the suspension below, which requires that it is owned by a
    // shared_ptr.
    const auto self = shared_from_this();
    note("loadRestoreImage " + file.string());
    co_await QCoro::sleepFor(0ms);
    self->failIfScripted(Operation::loadRestoreImage);
    requireReadable(file, "Could not open the restore image");
    co_return RestoreImage{file.string(), self->imageRequirements};
}

QCoro::Task<RestoreImage> TestBackend::latestSupportedRestoreImage() {
    const auto self = shared_from_this();
    note("latestRestoreImage");
    co_await QCoro::sleepFor(0ms);
    self->failIfScripted(Operation::latestRestoreImage);
    co_return RestoreImage{self->latestImageURL, self->imageRequirements};
}

std::unique_ptr<VirtualMachine> TestBackend::makeVirtualMachine(const Configuration& configuration) {
    architectures.push_back(configuration.architecture);
    kernelBoots.push_back(configuration.directKernelBoot);
    auto vm = std::make_unique<TestVirtualMachine>(shared_from_this());
    // A QPointer, because the caller owns the machine: the entry turns null when the machine is
    // destroyed, and the indexes still match architectures and kernelBoots.
    machines.emplace_back(vm.get());
    return vm;
}

std::unique_ptr<MacOSInstaller> TestBackend::makeInstaller(VirtualMachine&, const fs::path& image) {
    return std::make_unique<TestInstaller>(shared_from_this(), image);
}

QCoro::Task<> TestVirtualMachine::perform(Operation operation, std::string entry, State during, State done,
                                          State failed) {
    QPointer self(this);
    const auto backend = backend_;
    backend->note(std::move(entry));
    setState(during);
    co_await QCoro::sleepFor(0ms);
    // Nothing suspends between this check and the scripted failure, so entering `failed` below
    // needs no second check.
    if (!self) throw closed();
    try {
        backend->failIfScripted(operation);
    } catch (...) {
        setState(failed);
        throw;
    }
    setState(done);
}

QCoro::Task<> TestVirtualMachine::start() {
    if (!canStart()) refuse("start");
    QPointer self(this);
    co_await perform(Operation::start, "start", State::starting, State::running, State::stopped);
    // perform() found the machine alive after its wait, but it may have been destroyed once the
    // final state was entered.
    if (!self) throw closed();
    switch (backend_->afterStart) {
        case AfterStart::keepsRunning:
            break;
        case AfterStart::guestStops:
            // The zero timer fires from the event loop, so start() finishes with the machine
            // running before the guest ends. With the machine as context, the timer is dropped if
            // the machine is destroyed first.
            QTimer::singleShot(0, this, [this] { simulateGuestStop(); });
            break;
        case AfterStart::stopsWithError:
            QTimer::singleShot(0, this, [this] { simulateStopWithError(backend_->stopError); });
            break;
    }
}

QCoro::Task<> TestVirtualMachine::pause() {
    if (!canPause()) refuse("pause");
    co_await perform(Operation::pause, "pause", State::pausing, State::paused, State::running);
}

QCoro::Task<> TestVirtualMachine::resume() {
    if (!canResume()) refuse("resume");
    co_await perform(Operation::resume, "resume", State::resuming, State::running, State::paused);
}

QCoro::Task<> TestVirtualMachine::stop() {
    if (!canStop()) refuse("stop");
    QPointer self(this);
    // state() is evaluated before perform() enters stopping, so a scripted failure returns the
    // machine to where it was: a stop that fails while running leads back to running.
    co_await perform(Operation::stop, "stop", State::stopping, State::stopped, state());
    if (self) reportGuestStop();  // every end is reported, a forced one without an error
}

QCoro::Task<> TestVirtualMachine::requestStop() {
    if (!canRequestStop()) refuse("request a stop");
    backend_->note("requestStop");
    // A scripted failure leaves the state alone and schedules no guest stop; so does success,
    // unless guestObeysStopRequest is set.
    backend_->failIfScripted(Operation::requestStop);
    if (backend_->guestObeysStopRequest) QTimer::singleShot(0, this, [this] { simulateGuestStop(); });
    co_return;
}

QCoro::Task<> TestVirtualMachine::reset() {
    if (!canRequestStop()) refuse("restart");
    backend_->note("reset");
    backend_->failIfScripted(Operation::reset);
    co_return;
}

QCoro::Task<> TestVirtualMachine::saveMachineState(fs::path file) {
    if (state() != State::paused) refuse("save its state");
    QPointer self(this);
    // Reported before the scripted failure is looked up, so a save that fails has still reported
    // 0.5 and 1.0 by default.
    for (const double fraction : backend_->saveProgress) reportSaveProgress(fraction);
    co_await perform(Operation::save, "save " + file.string(), State::saving, State::paused, State::paused);
    if (!self) throw closed();
    // Written only after success, so a failed save leaves the file untouched.
    std::ofstream(file, std::ios::binary) << "test machine state";
}

QCoro::Task<> TestVirtualMachine::restoreMachineState(fs::path file) {
    if (!canStart()) refuse("restore a saved state");
    // Checked ahead of perform(), so an unreadable file throws with neither a journal entry nor a
    // state change. The contents are never read.
    requireReadable(file, "Could not open the saved machine state");
    co_await perform(Operation::restore, "restore " + file.string(), State::restoring, State::paused, State::stopped);
}

void TestVirtualMachine::simulateGuestStop() {
    // The state changes before the report, so whoever receives the report already finds the
    // machine stopped.
    setState(State::stopped);
    reportGuestStop();
}

void TestVirtualMachine::simulateStopWithError(const std::string& description) {
    setState(State::error);
    reportStopWithError(VMError(description));
}

TestInstaller::~TestInstaller() {
    if (reporter_.joinable()) reporter_.join();
}

QCoro::Task<> TestInstaller::install() {
    const auto backend = backend_;
    const auto reported = reported_;
    backend->note("install " + image_.string());
    // The fractions are copied into the thread, which therefore never reads the backend's vector
    // while a test changes it.
    reporter_ = std::thread([this, fractions = backend->installProgress, reported] {
        for (const double fraction : fractions) reportProgress(fraction);
        // Set after the last fraction, so install() cannot finish before all of them are reported.
        reported->store(true);
    });
    // The installer may be destroyed while this waits; its destructor joins
    // the reporter, and `reported` outlives it. Like a real installation it
    // always yields to the event loop at least once, however fast it is.
    do {
        co_await QCoro::sleepFor(1ms);
    } while (!reported->load());
    // A scripted failure comes after the full progress: by default 0.0, 0.25, 0.5 and 1.0 are
    // reported, then it throws.
    backend->failIfScripted(Operation::install);
}

}  // namespace kestrel::hv::testing
