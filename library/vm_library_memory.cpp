// saveSession and clearSession: a running guest's memory saved to its bundle
// and resumed by the next run, or thrown away so that the next run boots.
#include <QCoro/QCoroTask>
#include <QPointer>

#include "core/bundle_files.h"
#include "engine/session.h"
#include "library/background.h"
#include "library/lease_errors.h"
#include "library/saved_memory_publishing.h"
#include "library/transitions.h"
#include "library/vm_library.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// A plain function: GCC 12 mishandles lambdas made inside coroutines.
std::function<void()> publishWork(fs::path pending, fs::path saved) {
    return [pending = std::move(pending), saved = std::move(saved)] { publishSavedMemory(pending, saved); };
}
}  // namespace

OperationTask<> VMLibrary::saveSession(const Machine& machine) { return operation(saveSessionTask(machine)); }

QCoro::Task<> VMLibrary::saveSessionTask(Machine machine) {
    const UUID id = machine.id;
    const RunState previous = state(id);
    if (!admit(MachineOperation::saveSession, machine.name, previous)) co_return;
    if (const Session* live = session(id); live && !live->answering()) throw notAnsweringError(machine.name);
    if (!machine.usbDevices.empty())
        throw VMError(
            "Shut down Windows and unassign physical USB devices before saving a memory session. Disk data is "
            "persistent either way.",
            VMError::Kind::unsupported);
    // Refused before the machine shows any work: a save that cannot fit.
    const std::uint64_t memoryBytes = static_cast<std::uint64_t>(machine.memoryGiB) << 30;
    checkRoomForSavedMemory(store_.bundle(id), memoryBytes);
    setState(id, RunState::busy);
    // The guest's end while its memory is saved belongs to this save.
    WatchedEnd end(*this, id);

    QPointer self(this);
    const fs::path pending = store_.file(id, BundleFiles::sessionPending);
    const fs::path saved = store_.file(id, BundleFiles::sessionState);
    QPointer<Session> session = this->session(id);
    QMetaObject::Connection progressReports;
    std::exception_ptr failure;
    bool published = false;
    try {
        if (!session) throw closedSessionError();
        std::error_code missing;
        if (fs::exists(fs::symlink_status(pending, missing))) fs::remove(pending);
        progressReports =
            connect(session, &Session::progress, this, [this, id](double fraction) { setProgress(id, fraction); });
        co_await session->saveSession(pending);
        if (!self) co_return;
        if (!session) throw closedSessionError();
        // Flushing gigabytes of memory can take a while: off the main thread.
        co_await inBackground(publishWork(pending, saved));
        published = true;
        if (!self) co_return;
        if (!session) throw closedSessionError();
        co_await session->forceStop();
        if (!self) co_return;
        disconnect(progressReports);
        // The machine stays busy until QEMU's end has been reported; it then
        // rests as saved.
        if (const auto error = co_await end.untilEnded()) throw *error;
        if (self && !hasSession(machine))
            throw VMError(machine.name + " stopped before its memory was saved.", VMError::Kind::closed);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    std::error_code ignored;
    fs::remove(pending, ignored);
    failure = plainSaveFailure(failure, pending.parent_path(), memoryBytes);
    if (self) {
        disconnect(progressReports);
        if (this->session(id) == session && session) {
            // The guest goes on and changes its disk: memory saved before
            // that must never be resumed over it.
            if (published) fs::remove(saved, ignored);
            progress_.erase(id);
            setState(id, previous);
        }
    }
    std::rethrow_exception(failure);
}

OperationTask<> VMLibrary::clearSession(const Machine& machine) { return operation(clearSessionTask(machine)); }

QCoro::Task<> VMLibrary::clearSessionTask(Machine machine) {
    if (!admit(MachineOperation::clearSession, machine.name, restingState(machine.id))) co_return;
    const auto lease = takeLease(machine.id);
    removeSessionFiles(machine);
}

}  // namespace kestrel
