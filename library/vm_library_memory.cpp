// saveSession and clearSession: a running guest's memory saved to its bundle
// and resumed by the next run, or thrown away so that the next run boots.
#include <QCoro/QCoroTask>
#include <QPointer>

#include "core/bundle_files.h"
#include "engine/session.h"
#include "library/background.h"
#include "library/lease_errors.h"
#include "library/saved_memory.h"
#include "library/vm_library.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {
// A plain function: GCC 12 mishandles lambdas made inside coroutines.
std::function<void()> publishWork(fs::path pending, fs::path saved) {
    return [pending = std::move(pending), saved = std::move(saved)] { publishSavedMemory(pending, saved); };
}
}  // namespace

void VMLibrary::saveSession(const Machine& machine) {
    const RunState previous = state(machine.id);
    if (previous != RunState::running && previous != RunState::paused) return;
    if (!machine.usbDevices.empty()) {
        setError(
            "Shut down Windows and unassign physical USB devices before saving a memory session. Disk data is "
            "persistent either way.");
        return;
    }
    setState(machine.id, RunState::busy);
    saveSessionTask(machine, previous);
}

QCoro::Task<> VMLibrary::saveSessionTask(Machine machine, RunState previous) {
    QPointer self(this);
    const Uuid id = machine.id;
    const fs::path pending = store_.file(id, BundleFiles::sessionPending);
    const fs::path saved = store_.file(id, BundleFiles::sessionState);
    QPointer<Session> session = this->session(id);
    QMetaObject::Connection progressReports;
    std::exception_ptr failure;
    try {
        if (!session) throw VMError("The virtual machine session was closed.", VMError::Kind::closed);
        std::error_code missing;
        if (fs::exists(fs::symlink_status(pending, missing))) fs::remove(pending);
        progressReports =
            connect(session, &Session::progress, this, [this, id](double fraction) { setProgress(id, fraction); });
        co_await session->saveSession(pending);
        if (!self) co_return;
        if (!session) throw VMError("The virtual machine session was closed.", VMError::Kind::closed);
        // Flushing gigabytes of memory can take a while: off the main thread.
        co_await inBackground(publishWork(pending, saved));
        if (!self) co_return;
        if (!session) throw VMError("The virtual machine session was closed.", VMError::Kind::closed);
        const bool reported = session->forcedStopIsReported();
        co_await session->forceStop();
        if (!self) co_return;
        disconnect(progressReports);
        // A reported stop (Windows) leaves the machine busy until QEMU has
        // ended; it then rests as saved.
        if (!reported && this->session(id) == session && session) didStop(id, std::nullopt);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    std::error_code ignored;
    fs::remove(pending, ignored);
    if (!self) co_return;
    disconnect(progressReports);
    if (this->session(id) == session && session) {
        progress_.erase(id);
        setState(id, previous);
    }
    report(failure);
}

void VMLibrary::clearSession(const Machine& machine) {
    const RunState current = state(machine.id);
    if (current != RunState::stopped && current != RunState::saved) return;
    std::unique_ptr<MachineLease> lease;
    try {
        lease = takeLease(machine.id);
        removeSessionFiles(machine);
    } catch (const std::exception& error) {
        lease.reset();
        report(error);
        return;
    }
    emit changed();  // the at-rest state is read from disk
}

}  // namespace kestrel
