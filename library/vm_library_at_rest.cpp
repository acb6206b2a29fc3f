// snapshot, restore and delete: work on a machine at rest. The copies and the
// Trash run on background threads while the machine shows as busy.
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPointer>

#include "core/bundle_file.h"
#include "core/bundle_files.h"
#include "core/durable_file.h"
#include "core/manifest_codec.h"
#include "library/background.h"
#include "library/lease_errors.h"
#include "library/run_state.h"
#include "library/snapshot_name.h"
#include "library/transitions.h"
#include "library/trash.h"
#include "library/vm_library.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// The background work is made by plain functions: GCC 12 destroys the copies
// twice when a lambda inside a coroutine captures the coroutine's parameters.
std::function<void()> snapshotWork(MachineStore store, Machine machine, std::optional<std::string> name,
                                   DurableFiles::CopyProgress progress, std::shared_ptr<MachineSnapshot> taken) {
    return [store = std::move(store), machine = std::move(machine), name = std::move(name),
            progress = std::move(progress), taken] {
        try {
            *taken = store.snapshot(machine, name.value_or(snapshotName(std::chrono::system_clock::now())), progress);
        } catch (...) {
            rethrowLeaseError(std::current_exception());
        }
    };
}

// What the restore itself would refuse, asked before the safety snapshot so
// that a refused restore costs no copy: a snapshot of another machine, one
// whose files are not its own, one whose manifest names another identity.
void checkRestorable(const MachineStore& store, const MachineSnapshot& snapshot, const Machine& machine) {
    if (snapshot.machineID != machine.id)
        throw VMError("This snapshot belongs to a different machine.", VMError::Kind::invalid);
    const fs::path source = store.snapshotFolder(snapshot) / BundleFiles::snapshotBundle;
    checkBundleFiles(source);
    const Machine restored = decodeManifest(readBundleFile(source / BundleFiles::manifest));
    if (restored.id != machine.id || restored.schemaVersion != 1)
        throw VMError("The snapshot has an invalid machine identity or format.", VMError::Kind::invalid);
}

std::function<void()> restoreWork(MachineStore store, MachineSnapshot snapshot, Machine machine,
                                  DurableFiles::CopyProgress safetyProgress,
                                  DurableFiles::CopyProgress restoreProgress) {
    return [=] {
        try {
            checkRestorable(store, snapshot, machine);
            // The present state first: a failed safety snapshot prevents the
            // restore.
            store.snapshot(machine, "Before restoring " + snapshot.name, safetyProgress);
            store.restore(snapshot, machine, restoreProgress);
        } catch (...) {
            rethrowLeaseError(std::current_exception());
        }
    };
}

// The bundle, and the machine's snapshot folder when it has one.
std::vector<fs::path> deletionItems(const MachineStore& store, const UUID& id) {
    std::vector<fs::path> items;
    items.push_back(store.bundle(id));
    const fs::path snapshots = store.root() / "Snapshots" / id.text();
    std::error_code missing;
    if (fs::exists(snapshots, missing)) items.push_back(snapshots);
    return items;
}

std::function<void()> trashWork(std::vector<fs::path> items) {
    return [items = std::move(items)] { Trash::moveToTrash(items); };
}

std::function<void()> snapshotTrashWork(fs::path folder) {
    return [folder = std::move(folder)] {
        std::error_code missing;
        // Never the parent folder or another snapshot in its place.
        if (!fs::is_directory(fs::symlink_status(folder, missing)))
            throw VMError("This snapshot is no longer there. Its list has been read again.", VMError::Kind::invalid);
        Trash::moveToTrash({folder});
    };
}

// A name the user gave: shown in lists and on the command line, so it is
// held to the same bounds as a machine's name.
std::optional<std::string> chosenName(std::optional<std::string> name) {
    if (name && (!hasVisibleCharacter(*name) || characterCount(*name) > 100))
        throw VMError("Give your snapshot a name of 1\u2013100 characters.", VMError::Kind::invalid);
    return name;
}

}  // namespace

// Copies report from their background thread; the fraction reaches the
// published field on the main thread, and only while the machine still works
// on that copy. A restore's two copies (the safety snapshot, then the restore
// itself) each fill half of the bar.
DurableFiles::CopyProgress VMLibrary::copyProgress(const UUID& id, double from, double span) {
    return [this, id, from, span](std::uint64_t done, std::uint64_t total) {
        const double fraction = from + span * (total == 0 ? 1.0 : static_cast<double>(done) / total);
        QMetaObject::invokeMethod(
            this,
            [this, id, fraction] {
                if (state(id) == RunState::busy) setProgress(id, fraction);
            },
            Qt::QueuedConnection);
    };
}

OperationTask<MachineSnapshot> VMLibrary::snapshot(const Machine& machine, std::optional<std::string> name) {
    return operation(snapshotTask(machine, std::move(name)));
}

QCoro::Task<MachineSnapshot> VMLibrary::snapshotTask(Machine machine, std::optional<std::string> name) {
    if (!admit(MachineOperation::snapshot, machine.name, restingState(machine.id))) co_return MachineSnapshot{};
    name = chosenName(std::move(name));
    setState(machine.id, RunState::busy);
    QPointer self(this);
    auto taken = std::make_shared<MachineSnapshot>();
    std::exception_ptr failure;
    try {
        co_await inBackground(snapshotWork(store_, machine, std::move(name), copyProgress(machine.id, 0, 1), taken));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        if (!failure) snapshotsTouched(machine.id);
        setState(machine.id, RunState::stopped);
    }
    if (failure) std::rethrow_exception(failure);
    co_return *taken;
}

OperationTask<> VMLibrary::restore(const MachineSnapshot& snapshot, const Machine& machine) {
    return operation(restoreTask(snapshot, machine));
}

QCoro::Task<> VMLibrary::restoreTask(MachineSnapshot snapshot, Machine machine) {
    if (!admit(MachineOperation::restore, machine.name, restingState(machine.id))) co_return;
    setState(machine.id, RunState::busy);
    QPointer self(this);
    std::exception_ptr failure;
    try {
        co_await inBackground(restoreWork(store_, snapshot, machine, copyProgress(machine.id, 0, 0.5),
                                          copyProgress(machine.id, 0.5, 0.5)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        if (!failure) refresh();
        snapshotsTouched(machine.id);  // a safety snapshot may exist even after a failure
        setState(machine.id, RunState::stopped);
    }
    if (failure) std::rethrow_exception(failure);
}

OperationTask<> VMLibrary::deleteSnapshot(const MachineSnapshot& snapshot, const Machine& machine) {
    return operation(deleteSnapshotTask(snapshot, machine));
}

// Under the machine's lease, as a snapshot is taken or restored: the folder
// leaves only while nothing copies from or into it.
QCoro::Task<> VMLibrary::deleteSnapshotTask(MachineSnapshot snapshot, Machine machine) {
    if (!admit(MachineOperation::deleteSnapshot, machine.name, state(machine.id))) co_return;
    if (snapshot.machineID != machine.id)
        throw VMError("This snapshot belongs to a different machine.", VMError::Kind::invalid);
    std::shared_ptr<MachineLease> lease = takeLease(machine.id);
    setState(machine.id, RunState::busy);
    QPointer self(this);
    std::exception_ptr failure;
    try {
        co_await inBackground(snapshotTrashWork(store_.snapshotFolder(snapshot)));
    } catch (...) {
        failure = std::current_exception();
    }
    lease->release();
    if (self) {
        snapshotsTouched(machine.id);
        setState(machine.id, RunState::stopped);
    }
    if (failure) std::rethrow_exception(failure);
}

OperationTask<> VMLibrary::deleteMachine(const Machine& machine) { return operation(deleteTask(machine)); }

QCoro::Task<> VMLibrary::deleteTask(Machine machine) {
    if (!admit(MachineOperation::deleteMachine, machine.name, restingState(machine.id))) co_return;
    std::shared_ptr<MachineLease> lease = takeLease(machine.id);
    setState(machine.id, RunState::busy);
    QPointer self(this);
    std::exception_ptr failure;
    try {
        co_await inBackground(trashWork(deletionItems(store_, machine.id)));
    } catch (...) {
        failure = std::current_exception();
    }
    // Released whether or not the controller is still there.
    lease->release();
    if (self) {
        setState(machine.id, RunState::stopped);
        refresh();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrel
