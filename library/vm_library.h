#pragma once
// The controller of one storage root's machines. It owns the machine list,
// each machine's run state and progress, the error shown to the user, the
// tool settings, and the live sessions and leases; which consoles are open is
// its presenter's to know. Views and the command line observe it and call its
// operations; apart from the native engine's self-test, which runs a
// firmware-only machine of its own, nothing else drives an engine.
//
// Confined to the main thread. Every operation a view or command starts is a
// task: its guard and first state change happen before it returns, it goes
// on as a coroutine that interleaves with user actions only at its waits, and
// it completes when its outcome is known, throwing the refusal or failure the
// user is to see. The published error holds only what nobody awaited: a
// guest that ended with a failure, a reload that failed on its own.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <coroutine>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/durable_file.h"
#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_lease.h"
#include "core/machine_snapshot.h"
#include "core/machine_store.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"
#include "engine/qemu_instance.h"
#include "library/new_machine.h"
#include "library/operation_task.h"
#include "library/run_state.h"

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
// (native guests never have a window of their own). Without a display a
// Windows guest must run headless.
struct RunOptions {
    bool headless = false;
    bool hasDisplay = true;
};

// What a run came to: the guest started (or was installed), or it was
// already running and its console came forward. A warning tells of something
// that went wrong although the run counts as done.
struct RunOutcome {
    bool started = false;
    std::optional<std::string> warning;
};

// What changed of one machine, as machineChanged says, so that a view
// redoes only what shows it.
enum class MachineChange {
    state,     // its run state, at rest included (a saved session made or cleared)
    progress,  // the completed fraction of the work under way
};

// The sentence for a guest whose QEMU runs but does not answer (stopped,
// stuck): nothing but a force stop can end it.
VMError notAnsweringError(std::string_view name);

class VMLibrary : public QObject {
    Q_OBJECT

public:
    // Host memory a start leaves free, in GiB.
    static constexpr std::int64_t memoryHeadroomGiB = 4;

    // Opens the store at root (creating it) and reads every machine; throws
    // when the store cannot be opened. The tools are read from settings; the
    // backend and host facts are the native engine's and the host's, passed in
    // by the application's entry, which owns them. The presenter may be null (headless).
    VMLibrary(std::filesystem::path root, SettingsStore& settings, std::shared_ptr<hv::Backend> backend, HostFacts host,
              ConsolePresenter* presenter = nullptr, QObject* parent = nullptr);
    ~VMLibrary() override;

    // Published fields.
    const std::vector<Machine>& machines() const { return machines_; }
    const std::map<UUID, RunState>& states() const { return states_; }
    const std::map<UUID, double>& progress() const { return progress_; }
    const std::optional<std::string>& error() const { return error_; }
    const QEMUTools& tools() const { return tools_; }
    std::int64_t revision() const { return revision_; }
    void setError(std::optional<std::string> error);
    void setTools(QEMUTools tools);

    const MachineStore& store() const { return store_; }
    const HostFacts& host() const { return host_; }
    // The machine as last read, if it is still listed.
    std::optional<Machine> machine(const UUID& id) const;

    // Takes over every guest of this storage root that an earlier process
    // launched and that still runs (found by its record and checked by
    // process identity): it shows as Running or Paused and is driven like one
    // this controller started. Records whose QEMU is gone are removed with
    // their runtime folders. Completes once every guest is taken over.
    OperationTask<> reattach();
    // For a process that does not serve the storage root: machines whose
    // guest runs without an instance (found by its record) show as Running
    // or Paused. Nothing here drives them; their leases, held by their QEMU,
    // refuse every change.
    void noteGuestsRunningElsewhere();
    // Re-reads every machine; throws when the store cannot list them (the
    // list shown before is kept).
    OperationTask<> reload();
    RunState state(const UUID& id) const;
    bool hasSession(const Machine& machine) const;
    int activeCount() const;
    // Stores edited settings of a machine at rest.
    OperationTask<> update(const Machine& machine);
    // Writes a new machine's bundle off the main thread (refusing a medium
    // of the other architecture first, importing the source's disk image when
    // it has one) and lists it; throws VMError when nothing was created.
    OperationTask<> create(const Machine& machine, NewMachineSource source = {});
    // Copies a stopped machine into a new one named name, with its own id and
    // MAC address, without snapshots or saved memory; gives the new machine.
    OperationTask<Machine> clone(const Machine& machine, std::string name);

    // Lifecycle. run completes once the guest runs (a macOS installation once
    // it has ended), stop once a graceful request is accepted or a forced
    // stop has ended the guest, pause and resume once the guest is there.
    OperationTask<RunOutcome> run(const Machine& machine, RunOptions options = {});
    void showConsole(const Machine& machine);
    OperationTask<> stop(const Machine& machine, bool force);
    OperationTask<> pause(const Machine& machine);
    OperationTask<> resume(const Machine& machine);
    // Resumes a paused machine, else pauses it.
    OperationTask<> pauseOrResume(const Machine& machine);
    // Resets a running guest at once (QEMU's reset button); completes once
    // QEMU has done it.
    OperationTask<> restart(const Machine& machine);

    // How long a guest may take to answer a graceful shut down before the
    // views say that it has not; tests shorten it.
    static constexpr std::chrono::milliseconds defaultShutdownPatience{20000};
    void setShutdownPatience(std::chrono::milliseconds patience) { shutdownPatience_ = patience; }
    // The machine has been Shutting down for longer than that: its guest
    // ignores the request (firmware, some installers). It stays Shutting
    // down; only a forced stop ends it.
    bool shutdownUnanswered(const UUID& id) const;
    void didStop(const UUID& id, std::optional<VMError> error);
    void removeSessionFiles(const Machine& machine);

    // Saved memory; saveSession completes once the machine rests as saved.
    OperationTask<> saveSession(const Machine& machine);
    OperationTask<> clearSession(const Machine& machine);

    // At rest. snapshot gives the snapshot it took, named name, or after the
    // present moment when no name is given.
    OperationTask<MachineSnapshot> snapshot(const Machine& machine, std::optional<std::string> name = std::nullopt);
    OperationTask<> restore(const MachineSnapshot& snapshot, const Machine& machine);
    // Moves one snapshot of the machine to the Trash.
    OperationTask<> deleteSnapshot(const MachineSnapshot& snapshot, const Machine& machine);
    OperationTask<> deleteMachine(const Machine& machine);

    // The live session of a running machine, for the console; null otherwise.
    Session* session(const UUID& id) const;
    // A running Windows guest is shown in QEMU's own window; false for a
    // headless run and for every other machine.
    bool showsQEMUWindow(const UUID& id) const;

signals:
    // Each names what changed, after the change, on the main thread, once per
    // change: observers re-read only what they show of it.
    // One machine's run state or progress, as what says.
    void machineChanged(const kestrel::UUID& id, kestrel::MachineChange what);
    // The machines as read from the store: added, removed or edited.
    void listChanged();
    // The snapshots of one machine.
    void snapshotsChanged(const kestrel::UUID& id);
    void toolsChanged();
    void errorChanged();
    // A guest ended with a failure that no operation was waiting for; the
    // message is published in error as well.
    void machineFailed(const kestrel::UUID& id, const std::string& message);

private:
    // The end of a guest that an operation is waiting for: didStop hands its
    // error to that operation instead of publishing it.
    struct EndWatch;
    class WatchedEnd;
    // A start under way (a run's or a takeover's): a run asked for meanwhile
    // awaits its end, then asks the table again.
    struct StartWatch;
    class StartUnderWay;

    template <typename T>
    OperationTask<T> operation(QCoro::Task<T> body);
    QCoro::Task<void> reloadTask();
    QCoro::Task<void> reattachTask();
    // Gives the sentence for a guest taken over that does not answer.
    QCoro::Task<std::optional<std::string>> reattachOne(GuestRecord record, Machine machine);
    QCoro::Task<void> updateTask(Machine machine);
    QCoro::Task<void> createTask(Machine machine, NewMachineSource source);
    QCoro::Task<Machine> cloneTask(Machine machine, std::string name);
    QCoro::Task<RunOutcome> runTask(Machine machine, RunOptions options);
    // A start admitted as Starting, under its StartUnderWay: the guest runs,
    // or the machine rests again and the failure is thrown.
    QCoro::Task<RunOutcome> startTask(Machine machine, RunOptions options);
    QCoro::Task<std::optional<std::string>> startNative(Machine machine);
    QCoro::Task<std::optional<std::string>> startWindows(Machine machine, RunOptions options);
    QCoro::Task<std::optional<VMError>> failedStart(UUID id, std::exception_ptr failure);
    QCoro::Task<void> stopTask(Machine machine, bool force);
    QCoro::Task<void> pauseOrResumeTask(Machine machine, bool pausing);
    QCoro::Task<void> restartTask(Machine machine);
    QCoro::Task<void> saveSessionTask(Machine machine);
    QCoro::Task<void> clearSessionTask(Machine machine);
    QCoro::Task<MachineSnapshot> snapshotTask(Machine machine, std::optional<std::string> name);
    QCoro::Task<void> restoreTask(MachineSnapshot snapshot, Machine machine);
    QCoro::Task<void> deleteSnapshotTask(MachineSnapshot snapshot, Machine machine);
    QCoro::Task<void> deleteTask(Machine machine);

    // Reads the list after an operation changed it; a failure is published.
    void refresh();
    void remember(const Machine& machine);
    // Shows a failure nobody awaited.
    void publish(std::exception_ptr failure);

    // The state that at-rest operations go by: a guest running elsewhere is
    // refused by its lease, in the lease's words.
    RunState restingState(const UUID& id) const;
    // Every change of a run state goes through here: the table must allow it
    // (IllegalTransition otherwise). Stopped stands for at rest: the entry
    // goes, with its progress, and the bundle says Stopped or Saved session.
    void setState(const UUID& id, RunState state);
    void announceUnansweredShutdown(const UUID& id, std::chrono::steady_clock::time_point since);
    void setProgress(const UUID& id, double fraction);
    DurableFiles::CopyProgress copyProgress(const UUID& id, double from, double span);
    void snapshotsTouched(const UUID& id);
    std::unique_ptr<MachineLease> takeLease(const UUID& id) const;
    // The memory a run resumes from, if the machine holds one.
    std::optional<std::filesystem::path> savedMemory(const Machine& machine) const;
    // Who a guest is for its record, with its machine's lease.
    GuestIdentity identity(const Machine& machine, const char* engine) const;
    // Hears the session's end and the pauses QEMU reports on its own.
    void watch(const UUID& id, Session& session);
    // An express installation: whether the machine's next or current run is
    // one, the secrets QEMU has read removed once it runs, and the end of the
    // phase with the guest's end (its first reboot finishes the installation;
    // an error or a stop leaves the installer for an installation by hand).
    bool expressPhase(const UUID& id) const;
    void expressStarted(const UUID& id);
    // A phase whose guest ended while no instance watched (the initrd, read
    // by QEMU when it started, is gone): the installer stays for a start by
    // hand.
    void forgetUnseenExpressEnd(const UUID& id);
    // True when the installation is done and the machine starts again from
    // its disk: the machine goes from Installing to Starting, never to rest.
    bool endExpressPhase(const UUID& id, std::optional<VMError>& error);
    QCoro::Task<void> finishExpressInstallation(UUID id);
    // A failure nobody awaited, in the machine's name.
    void reportFailure(const UUID& id, const std::string& message);

    std::vector<Machine> machines_;
    std::map<UUID, RunState> states_;
    std::map<UUID, double> progress_;
    std::optional<std::string> error_;
    QEMUTools tools_;
    std::int64_t revision_ = 0;

    SettingsStore& settings_;
    MachineStore store_;
    std::shared_ptr<hv::Backend> backend_;
    HostFacts host_;
    ConsolePresenter* presenter_;

    std::map<UUID, std::unique_ptr<Session>> sessions_;
    std::map<UUID, RunState> elsewhere_;
    std::map<UUID, std::unique_ptr<MachineLease>> leases_;
    std::map<UUID, std::shared_ptr<EndWatch>> endWatches_;
    // Express installations the user stopped before they finished.
    std::set<UUID> stoppedInstallations_;
    // How each express installation's run was asked for: its restart from
    // the disk is asked for in the same way.
    std::map<UUID, RunOptions> expressRuns_;
    std::map<UUID, std::chrono::steady_clock::time_point> stoppingSince_;
    std::chrono::milliseconds shutdownPatience_ = defaultShutdownPatience;
    std::map<UUID, std::shared_ptr<StartWatch>> starts_;
};

struct VMLibrary::StartWatch {
    std::vector<std::coroutine_handle<>> waiters;
};

// Held by a start for as long as it lasts; its end wakes every run that
// joined it (from the event loop, after the start's own coroutine is done).
class VMLibrary::StartUnderWay {
public:
    StartUnderWay(VMLibrary& library, const UUID& id);
    ~StartUnderWay();
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;

    // co_await StartUnderWay::joined(watch) returns once that start ended.
    struct Awaiter {
        std::shared_ptr<StartWatch> watch;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { watch->waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    static Awaiter joined(std::shared_ptr<StartWatch> watch) { return Awaiter{std::move(watch)}; }

private:
    QPointer<VMLibrary> library_;
    UUID id_;
    std::shared_ptr<StartWatch> watch_;
};

struct VMLibrary::EndWatch {
    bool ended = false;
    std::optional<VMError> error;
    std::coroutine_handle<> waiter;
};

// Held by an operation while it waits, or may have to wait, for the guest's
// end.
class VMLibrary::WatchedEnd {
public:
    WatchedEnd(VMLibrary& library, const UUID& id);
    ~WatchedEnd();
    WatchedEnd(const WatchedEnd&) = delete;
    WatchedEnd& operator=(const WatchedEnd&) = delete;

    bool ended() const { return watch_->ended; }
    const std::optional<VMError>& error() const { return watch_->error; }

    // co_await watched.untilEnded() gives the error the guest ended with.
    struct Awaiter {
        std::shared_ptr<EndWatch> watch;
        bool await_ready() const noexcept { return watch->ended; }
        void await_suspend(std::coroutine_handle<> waiter) { watch->waiter = waiter; }
        std::optional<VMError> await_resume() const { return watch->error; }
    };
    Awaiter untilEnded() const { return Awaiter{watch_}; }

private:
    QPointer<VMLibrary> library_;
    UUID id_;
    std::shared_ptr<EndWatch> watch_;
};

template <typename T>
OperationTask<T> VMLibrary::operation(QCoro::Task<T> body) {
    return OperationTask<T>(std::move(body), [self = QPointer<VMLibrary>(this)](std::exception_ptr failure) {
        if (self) self->publish(failure);
    });
}

}  // namespace kestrel
