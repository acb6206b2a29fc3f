// Construction, the published fields, the derived queries, reload, update and
// the common teardown of the controller.
#include "library/vm_library.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include "core/bundle_files.h"
#include "core/settings_store.h"
#include "engine/hv/backend.h"
#include "engine/native_engine.h"
#include "engine/qmp_commands.h"
#include "engine/windows_session.h"
#include "library/console_presenter.h"
#include "library/lease_errors.h"
#include "library/transitions.h"

namespace kestrel {

namespace fs = std::filesystem;

VMLibrary::VMLibrary(fs::path root, SettingsStore& settings, std::shared_ptr<hv::Backend> backend, HostFacts host,
                     ConsolePresenter* presenter, QObject* parent)
    : QObject(parent),
      tools_(QEMUTools::load(settings)),
      settings_(settings),
      store_(std::move(root)),
      backend_(std::move(backend)),
      host_(host),
      presenter_(presenter) {
    refresh();
}

// Sessions end their guests when they go (QEMU gently, then firmly); the
// application only gets here when no machine is active.
VMLibrary::~VMLibrary() = default;

void VMLibrary::setError(std::optional<std::string> error) {
    error_ = std::move(error);
    emit errorChanged();
}

void VMLibrary::setTools(QEMUTools tools) {
    tools_ = std::move(tools);
    emit toolsChanged();
}

std::optional<Machine> VMLibrary::machine(const UUID& id) const {
    for (const auto& machine : machines_)
        if (machine.id == id) return machine;
    return std::nullopt;
}

namespace {
std::vector<Machine> readMachines(const MachineStore& store) {
    try {
        return store.machines();
    } catch (const std::exception& error) {
        throw VMError(std::string("Could not read your machine library. Existing data has been preserved. ") +
                      error.what());
    }
}
}  // namespace

OperationTask<> VMLibrary::reload() { return operation(reloadTask()); }

QCoro::Task<> VMLibrary::reloadTask() {
    machines_ = readMachines(store_);
    ++revision_;
    emit listChanged();
    co_return;
}

void VMLibrary::refresh() {
    try {
        machines_ = readMachines(store_);
        ++revision_;
    } catch (const VMError& error) {
        error_ = error.message();
        emit errorChanged();
        return;
    }
    emit listChanged();
}

RunState VMLibrary::state(const UUID& id) const {
    if (const auto found = elsewhere_.find(id); found != elsewhere_.end() && !states_.contains(id))
        return found->second;
    return restingState(id);
}

RunState VMLibrary::restingState(const UUID& id) const {
    if (const auto found = states_.find(id); found != states_.end()) return found->second;
    std::error_code error;
    return fs::exists(store_.file(id, BundleFiles::sessionState), error) ? RunState::saved : RunState::stopped;
}

bool VMLibrary::hasSession(const Machine& machine) const {
    std::error_code error;
    return fs::exists(store_.file(machine.id, BundleFiles::sessionState), error);
}

int VMLibrary::activeCount() const {
    int count = 0;
    for (const auto& [id, state] : states_)
        if (state != RunState::stopped) ++count;
    return count;
}

OperationTask<> VMLibrary::update(const Machine& machine) { return operation(updateTask(machine)); }

QCoro::Task<> VMLibrary::updateTask(Machine machine) {
    admit(MachineOperation::update, machine.name, restingState(machine.id));
    const auto lease = takeLease(machine.id);
    machine.validate(host_.activeCPUs, host_.physicalMemory);
    store_.save(machine);
    refresh();
    co_return;
}

namespace {
constexpr std::chrono::milliseconds elsewhereStatusBound{1500};
}  // namespace

void VMLibrary::noteGuestsRunningElsewhere() {
    for (const GuestRecord& record : guestRecords(store_.root(), guestPrograms(QEMUTools::load(settings_)))) {
        const auto id = UUID::parse(record.machine);
        if (!id || !recordedProcessLives(record)) continue;
        RunState shown = RunState::running;
        try {
            // Briefly: a QEMU that does not answer (stopped, stuck) holds
            // nobody up; it is shown as running, which its process is.
            const auto status =
                QMP::decodeStatus(QMP::exchange((record.runtime / RuntimeFiles::qmpSocket).string(), "query-status",
                                                nlohmann::json::object(), elsewhereStatusBound));
            // Frozen after a save (postmigrate), loading, stopped for good:
            // none of them runs the guest.
            if (status != QMP::RunStatus::running) shown = RunState::paused;
        } catch (const std::exception&) {
            // Busy: it runs all the same.
        }
        elsewhere_[*id] = shown;
    }
    emit listChanged();
}

Session* VMLibrary::session(const UUID& id) const {
    const auto found = sessions_.find(id);
    return found != sessions_.end() ? found->second.get() : nullptr;
}

bool VMLibrary::showsQEMUWindow(const UUID& id) const {
    const auto* windows = dynamic_cast<const WindowsSession*>(session(id));
    return windows && windows->showsWindow();
}

void VMLibrary::didStop(const UUID& id, std::optional<VMError> error) {
    const bool restarts = endExpressPhase(id, error);
    if (presenter_) presenter_->close(id);
    // A session may be reporting its own end right now: it goes once control
    // has returned to the event loop.
    if (const auto found = sessions_.find(id); found != sessions_.end()) {
        found->second.release()->deleteLater();
        sessions_.erase(found);
    }
    leases_.erase(id);
    // An operation waiting for this end takes its error; otherwise nobody
    // asked, and the error is published.
    if (const auto watched = endWatches_.find(id); watched != endWatches_.end()) {
        const std::shared_ptr<EndWatch> watch = watched->second;
        if (!watch->ended) watch->error = error;
        watch->ended = true;
        QMetaObject::invokeMethod(
            this,
            [watch] {
                if (auto waiter = std::exchange(watch->waiter, {})) waiter.resume();
            },
            Qt::QueuedConnection);
        error.reset();
    }
    if (restarts) {
        // Straight to Starting where the state allows it (a guest paused or
        // resumed in QEMU's own window shows another). Unawaited: a failure
        // to start again is reported by itself.
        if (!allowsTransition(state(id), RunState::starting)) setState(id, RunState::stopped);
        finishExpressInstallation(id);
        return;
    }
    setState(id, RunState::stopped);
    if (error) reportFailure(id, error->message());
}

void VMLibrary::reportFailure(const UUID& id, const std::string& message) {
    error_ = message;
    emit errorChanged();
    emit machineFailed(id, message);
}

VMLibrary::WatchedEnd::WatchedEnd(VMLibrary& library, const UUID& id)
    : library_(&library), id_(id), watch_(std::make_shared<EndWatch>()) {
    library.endWatches_[id] = watch_;
}

VMLibrary::StartUnderWay::StartUnderWay(VMLibrary& library, const UUID& id)
    : library_(&library), id_(id), watch_(std::make_shared<StartWatch>()) {
    library.starts_[id] = watch_;
}

VMLibrary::StartUnderWay::~StartUnderWay() {
    if (library_) {
        auto& starts = library_->starts_;
        if (const auto found = starts.find(id_); found != starts.end() && found->second == watch_) starts.erase(found);
    }
    for (const auto waiter : std::exchange(watch_->waiters, {}))
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

VMLibrary::WatchedEnd::~WatchedEnd() {
    if (!library_) return;
    auto& watches = library_->endWatches_;
    if (const auto found = watches.find(id_); found != watches.end() && found->second == watch_) watches.erase(found);
}

void VMLibrary::removeSessionFiles(const Machine& machine) {
    for (const char* name : {BundleFiles::sessionState, BundleFiles::sessionPending}) {
        const fs::path file = store_.file(machine.id, name);
        std::error_code error;
        if (!fs::exists(fs::symlink_status(file, error))) continue;
        fs::remove(file);  // throws; the remaining name is not tried
    }
    ++revision_;
    emit machineChanged(machine.id, MachineChange::state);
}

void VMLibrary::setState(const UUID& id, RunState state) {
    const auto found = states_.find(id);
    const RunState previous = found != states_.end() ? found->second : RunState::stopped;
    checkTransition(previous, state);
    if (state != RunState::stopping) {
        stoppingSince_.erase(id);
    } else if (previous != RunState::stopping) {
        const auto since = std::chrono::steady_clock::now();
        stoppingSince_[id] = since;
        announceUnansweredShutdown(id, since);
    }
    if (atRest(state)) {
        states_.erase(id);
        progress_.erase(id);
    } else {
        states_[id] = state;
    }
    emit machineChanged(id, MachineChange::state);
}

// Observers hear when the wait has gone on too long. The timer is precise and
// re-armed if it comes early: a coarse timer may fire a few percent before the
// patience is over, and the notice would then never be shown.
void VMLibrary::announceUnansweredShutdown(const UUID& id, std::chrono::steady_clock::time_point since) {
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(since + shutdownPatience_ - std::chrono::steady_clock::now());
    QTimer::singleShot(std::max(remaining, std::chrono::milliseconds(0)), Qt::PreciseTimer, this, [this, id, since] {
        const auto found = stoppingSince_.find(id);
        if (found == stoppingSince_.end() || found->second != since || state(id) != RunState::stopping) return;
        if (shutdownUnanswered(id))
            emit machineChanged(id, MachineChange::state);
        else
            announceUnansweredShutdown(id, since);
    });
}

bool VMLibrary::shutdownUnanswered(const UUID& id) const {
    const auto since = stoppingSince_.find(id);
    return since != stoppingSince_.end() && state(id) == RunState::stopping &&
           std::chrono::steady_clock::now() - since->second >= shutdownPatience_;
}

void VMLibrary::setProgress(const UUID& id, double fraction) {
    progress_[id] = fraction;
    emit machineChanged(id, MachineChange::progress);
}

void VMLibrary::publish(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const StateRefusal&) {
        return;  // nothing happened, and nobody waited to hear why
    } catch (...) {
        error_ = describe(failure);
    }
    emit errorChanged();
}

void VMLibrary::snapshotsTouched(const UUID& id) {
    ++revision_;
    emit snapshotsChanged(id);
}

std::unique_ptr<MachineLease> VMLibrary::takeLease(const UUID& id) const { return acquireLease(store_.root(), id); }

}  // namespace kestrel
