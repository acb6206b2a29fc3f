#pragma once
// The one controller of the application. It owns the machine list, each
// machine's run state and progress, the error shown to the user, the
// selection, the tool settings, and the live sessions, leases and consoles.
// Views and the command line observe it and call its operations; nothing else
// drives an engine.
//
// Confined to the main thread. The lifecycle operations return after their
// guard and their first state change and go on as coroutines that interleave
// with user actions only at their waits; their outcome shows in the published
// fields, announced by changed().
#include <QObject>
#include <QPointer>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/durable_file.h"
#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_lease.h"
#include "core/machine_snapshot.h"
#include "core/machine_store.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"
#include "library/run_state.h"

namespace QCoro {
template <typename T>
class Task;
}

namespace kestrel {

namespace hv {
class Backend;
}
class ConsolePresenter;
class NativeSession;
class Session;
class SettingsStore;
class WindowsSession;

// How one run shows its guest: a headless Windows guest gets no QEMU window
// (native guests never have a window of their own).
struct RunOptions {
    bool headless = false;
};

class VMLibrary : public QObject {
    Q_OBJECT

public:
    // Host memory a start leaves free, in GiB.
    static constexpr std::int64_t memoryHeadroomGiB = 4;

    // Opens the store at root (creating it) and reads every machine; throws
    // when the store cannot be opened. The tools are read from settings; the
    // backend and host facts are the native engine's and the host's, passed in
    // by the one place that owns them. The presenter may be null (headless).
    VMLibrary(std::filesystem::path root, SettingsStore& settings, std::shared_ptr<hv::Backend> backend, HostFacts host,
              ConsolePresenter* presenter = nullptr, QObject* parent = nullptr);
    ~VMLibrary() override;

    // Published fields.
    const std::vector<Machine>& machines() const { return machines_; }
    const std::map<Uuid, RunState>& states() const { return states_; }
    const std::map<Uuid, double>& progress() const { return progress_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<Uuid>& selected() const { return selected_; }
    bool creating() const { return creating_; }
    const QEMUTools& tools() const { return tools_; }
    std::int64_t revision() const { return revision_; }
    void setError(std::optional<std::string> error);
    void setSelected(std::optional<Uuid> selected);
    void setCreating(bool creating);
    void setTools(QEMUTools tools);

    const MachineStore& store() const { return store_; }
    const HostFacts& host() const { return host_; }
    // The machine as last read, if it is still listed.
    std::optional<Machine> machine(const Uuid& id) const;

    void reload();
    RunState state(const Uuid& id) const;
    bool hasSession(const Machine& machine) const;
    int activeCount() const;
    // The quit decision: true when no machine is active.
    bool mayQuit() const { return activeCount() == 0; }
    // Stores edited settings of a machine at rest; throws what went wrong.
    void update(const Machine& machine);

    // Lifecycle.
    void run(const Machine& machine, RunOptions options = {});
    void showConsole(const Machine& machine);
    void stop(const Machine& machine, bool force);
    void pauseOrResume(const Machine& machine);
    void didStop(const Uuid& id, std::optional<VMError> error);
    void removeSessionFiles(const Machine& machine);

    // Saved memory.
    void saveSession(const Machine& machine);
    void clearSession(const Machine& machine);

    // At rest.
    void snapshot(const Machine& machine);
    void restore(const MachineSnapshot& snapshot, const Machine& machine);
    void deleteMachine(const Machine& machine);

    // The live session of a running machine, for the console; null otherwise.
    Session* session(const Uuid& id) const;

signals:
    // A published field changed. Emitted after the change, on the main
    // thread, once per change: observers re-read what they show.
    void changed();

private:
    QCoro::Task<void> runTask(Machine machine, RunOptions options);
    QCoro::Task<void> startNative(Machine machine);
    QCoro::Task<void> startWindows(Machine machine, RunOptions options);
    QCoro::Task<void> failedStart(Uuid id, std::exception_ptr failure);
    QCoro::Task<void> stopTask(Machine machine, RunState previous, bool force);
    QCoro::Task<void> pauseOrResumeTask(Machine machine, RunState previous);
    QCoro::Task<void> saveSessionTask(Machine machine, RunState previous);
    QCoro::Task<void> snapshotTask(Machine machine);
    QCoro::Task<void> restoreTask(MachineSnapshot snapshot, Machine machine);
    QCoro::Task<void> deleteTask(Machine machine, std::shared_ptr<MachineLease> lease);

    void setState(const Uuid& id, RunState state);
    void clearState(const Uuid& id);
    void setProgress(const Uuid& id, double fraction);
    durable::CopyProgress copyProgress(const Uuid& id, double from, double span);
    void report(const std::exception& error);
    void report(std::exception_ptr error);
    void bumpRevision();
    std::unique_ptr<MachineLease> takeLease(const Uuid& id) const;
    void watch(const Uuid& id, Session& session);

    std::vector<Machine> machines_;
    std::map<Uuid, RunState> states_;
    std::map<Uuid, double> progress_;
    std::optional<std::string> error_;
    std::optional<Uuid> selected_;
    bool creating_ = false;
    QEMUTools tools_;
    std::int64_t revision_ = 0;

    SettingsStore& settings_;
    MachineStore store_;
    std::shared_ptr<hv::Backend> backend_;
    HostFacts host_;
    ConsolePresenter* presenter_;

    std::map<Uuid, std::unique_ptr<NativeSession>> native_;
    std::map<Uuid, std::unique_ptr<WindowsSession>> windows_;
    std::map<Uuid, std::unique_ptr<MachineLease>> leases_;
    std::set<Uuid> consoleWindows_;
};

}  // namespace kestrel
