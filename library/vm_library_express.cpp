// The phase of an express installation: from the first start, which boots the
// installer's kernel with the script in its initrd (or Windows Setup with its
// answer disc), to the guest's first reboot, which ends QEMU. The phase ends
// with the guest, whatever the way: the express folder with the script goes,
// and either the installation is done (the installer is ejected and the
// machine starts again from its disk) or it is not (the installer stays, for
// an installation by hand, and the user hears what happened).
#include <QCoro/QCoroTask>
#include <QPointer>

#include "core/bundle_files.h"
#include "core/durable_file.h"
#include "library/background.h"
#include "library/vm_library.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

std::function<void()> finishWork(MachineStore store, Machine machine) {
    return [store = std::move(store), machine = std::move(machine)] { store.save(machine); };
}

}  // namespace

bool VMLibrary::expressPhase(const UUID& id) const {
    std::error_code error;
    return fs::exists(store_.bundle(id) / BundleFiles::expressFolder, error);
}

// QEMU has read the kernel and the initrd: the script leaves the disk at
// once, and only the command line stays to mark the phase.
void VMLibrary::expressStarted(const UUID& id) {
    const fs::path folder = store_.bundle(id) / BundleFiles::expressFolder;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename() != BundleFiles::expressCommandLine &&
            entry.path().filename() != BundleFiles::expressAnswerDisc)
            DurableFiles::removeQuietly(entry.path());
}

void VMLibrary::forgetUnseenExpressEnd(const UUID& id) {
    const fs::path folder = store_.bundle(id) / BundleFiles::expressFolder;
    std::error_code error;
    if (fs::exists(folder, error) && !fs::exists(folder / BundleFiles::expressInitrd, error) &&
        !fs::exists(folder / BundleFiles::expressAnswerDisc, error))
        DurableFiles::removeQuietly(folder);
}

bool VMLibrary::endExpressPhase(const UUID& id, std::optional<VMError>& error) {
    const bool stopped = stoppedInstallations_.erase(id) > 0;
    // Only the end of a guest that ran the phase ends it: a machine that
    // never started keeps its express installation for its first start.
    if (!sessions_.contains(id) || !expressPhase(id)) return false;
    DurableFiles::removeQuietly(store_.bundle(id) / BundleFiles::expressFolder);
    const std::string byHand =
        " The machine keeps its installation medium: start it to install the system yourself, or delete it.";
    if (error) {
        expressRuns_.erase(id);
        error = VMError("The express installation did not finish: " + error->message() + byHand, error->kind());
        return false;
    }
    if (stopped) {
        expressRuns_.erase(id);
        error = VMError("The express installation was stopped before it finished." + byHand, VMError::Kind::failed);
        return false;
    }
    // The installer's first reboot: the system is on the disk.
    return true;
}

// The machine is Starting from the moment its installer's guest ended: it
// never rests in between, so that whoever waits for every machine to rest
// (the command line's foreground run, the end of a session) waits for the
// start from the disk too. A run asked for meanwhile joins this start.
QCoro::Task<void> VMLibrary::finishExpressInstallation(UUID id) {
    QPointer self(this);
    RunOptions options;
    if (const auto found = expressRuns_.find(id); found != expressRuns_.end()) {
        options = found->second;
        expressRuns_.erase(found);
    }
    if (state(id) != RunState::starting) setState(id, RunState::starting);
    const StartUnderWay underWay(*this, id);
    std::optional<Machine> found = machine(id);
    if (!found) {
        setState(id, RunState::stopped);
        co_return;
    }
    Machine machine = *found;
    machine.installerPath.reset();
    machine.installed = true;
    std::exception_ptr failure;
    try {
        co_await inBackground(finishWork(store_, machine));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        setState(id, RunState::stopped);
        reportFailure(id, describe(failure));
        co_return;
    }
    remember(machine);
    try {
        co_await startTask(machine, options);
    } catch (...) {
        // The start has brought the machine to rest; its failure is told.
        if (self) reportFailure(id, describe(std::current_exception()));
    }
}

}  // namespace kestrel
