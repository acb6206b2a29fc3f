// run, showConsole, stop and pauseOrResume: bringing a machine to life and
// back to rest. Each operation checks the machine's state, sets a
// transitional state at once and goes on as a coroutine on the main thread.
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <QPointer>
#include <functional>

#include "core/bundle_file.h"
#include "core/bundle_files.h"
#include "engine/hv/backend.h"
#include "engine/native_engine.h"
#include "engine/qemu_instance.h"
#include "engine/runtime_directory.h"
#include "engine/windows_session.h"
#include "library/background.h"
#include "library/console_presenter.h"
#include "library/start_refusals.h"
#include "library/transitions.h"
#include "library/vm_library.h"

namespace kestrel {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// What the machine was given from outside the library, checked before its
// start on a worker thread: a medium on a network share that hangs, or a named
// pipe in a medium's place, must hold nobody up, and QEMU is handed only
// regular files and folders.
std::function<void()> chosenFilesWork(Machine machine, QEMUTools tools) {
    return [machine = std::move(machine), tools = std::move(tools)] {
        const std::string chooseFile = "Choose the file itself in machine settings.";
        if (machine.installerPath) {
            if (!readable(*machine.installerPath)) throw MissingInstallerError(*machine.installerPath);
            checkChosenFile(*machine.installerPath, "The installation image", chooseFile);
        }
        if (machine.driversPath) {
            if (!readable(*machine.driversPath))
                throw VMError("The driver ISO has moved. Choose it again in machine settings.", VMError::Kind::invalid);
            checkChosenFile(*machine.driversPath, "The driver ISO", chooseFile);
        }
        if (machine.sharedFolder && machine.os == GuestOS::linux) {
            std::error_code error;
            if (!fs::exists(*machine.sharedFolder, error))
                throw VMError("Your shared folder has moved. Choose it again in machine settings.",
                              VMError::Kind::invalid);
            checkChosenFolder(*machine.sharedFolder, "The shared folder",
                              "Choose the folder itself in machine settings.");
        }
        // Missing firmware is the tools' check; firmware that is there must be a file.
        if (machine.os != GuestOS::macOS && machine.architecture != GuestArchitecture::x86)
            for (const fs::path& file : {tools.firmware(machine.architecture), tools.variables(machine.architecture)}) {
                std::error_code error;
                if (fs::exists(file, error))
                    checkChosenFile(file, "The firmware", "Choose QEMU's firmware folder in Settings.");
            }
    };
}

// A plain function: GCC 12 mishandles lambdas made inside coroutines. The
// store is copied: the write may outlast the controller.
std::function<void()> saveWork(MachineStore store, Machine machine) {
    return [store = std::move(store), machine = std::move(machine)] { store.save(machine); };
}

// A Linux machine's first start copies the firmware's variable store (64 MiB
// for ARM64) and makes it durable. The store and backend are shared: the work
// may outlast the controller.
std::function<void()> variableStoreWork(Machine machine, MachineStore store, std::shared_ptr<hv::Backend> backend) {
    return [machine = std::move(machine), store = std::move(store), backend = std::move(backend)] {
        NativeEngine::variableStore(machine, store, *backend);
    };
}

std::function<void()> configurationWork(Machine machine, MachineStore store, std::shared_ptr<hv::Backend> backend,
                                        std::shared_ptr<std::optional<hv::Configuration>> result) {
    return [machine = std::move(machine), store = std::move(store), backend = std::move(backend),
            result = std::move(result)] { *result = NativeEngine::configuration(machine, store, backend); };
}

constexpr const char* noDisplay =
    "Windows shows its screen in a QEMU window, and this session has no display (DISPLAY and WAYLAND_DISPLAY are "
    "unset). Run it with --headless, or from a desktop session.";

// An operation that needs the guest's answer fails at once, in the machine's
// name, when its QEMU did not answer the takeover.
void requireAnswer(const Session& session, const Machine& machine) {
    if (!session.answering()) throw notAnsweringError(machine.name);
}

}  // namespace

VMError notAnsweringError(std::string_view name) {
    return VMError(std::string(name) + " is not answering. Force stop ends it; its memory is lost.",
                   VMError::Kind::timedOut);
}

OperationTask<RunOutcome> VMLibrary::run(const Machine& machine, RunOptions options) {
    return operation(runTask(machine, options));
}

QCoro::Task<RunOutcome> VMLibrary::runTask(Machine machine, RunOptions options) {
    const UUID id = machine.id;
    QPointer self(this);
    // A machine already starting answers this run as a running one does,
    // once the start under way has ended: it runs, or it did not start.
    if (decide(MachineOperation::run, state(id)) == Verdict::joins) {
        if (const auto joined = starts_.find(id); joined != starts_.end()) {
            co_await StartUnderWay::joined(joined->second);
            if (!self) throw closedSessionError();
            if (atRest(state(id))) throw VMError(machine.name + " did not start.");
        }
    }
    const RunState current = state(id);
    if (decide(MachineOperation::run, current) != Verdict::proceed) {
        showConsole(machine);  // a second run request brings the console forward
        admit(MachineOperation::run, machine.name, current);
        co_return RunOutcome{};
    }
    if (machine.os == GuestOS::windows && !options.headless && !options.hasDisplay)
        throw VMError(noDisplay, VMError::Kind::unsupported);
    setState(id, RunState::starting);
    const StartUnderWay underWay(*this, id);
    co_return co_await startTask(std::move(machine), options);
}

QCoro::Task<RunOutcome> VMLibrary::startTask(Machine machine, RunOptions options) {
    const UUID id = machine.id;
    QPointer self(this);
    const bool express = expressPhase(id);
    if (express) expressRuns_[id] = options;
    // The guest may end while it starts: that end is this run's failure.
    WatchedEnd end(*this, id);
    std::exception_ptr failure;
    std::optional<std::string> warning;
    try {
        // This start's validation, made once: the engine's configuration
        // takes the machine and the host's support as checked here.
        if (machine.os == GuestOS::windows)
            machine.validate(host_.activeCPUs, host_.physicalMemory);
        else
            NativeEngine::checkStart(machine, backend_, host_);
        std::int64_t needed = machine.memoryGiB;
        for (const auto& other : machines_) {
            if (other.id != id && !atRest(state(other.id))) needed += other.memoryGiB;
        }
        const auto hostGiB = static_cast<std::int64_t>(host_.physicalMemory >> 30);
        if (hostGiB - memoryHeadroomGiB < needed)
            throw VMError("Stop another VM or lower its memory allocation to leave your computer room to run.",
                          VMError::Kind::invalid);
        co_await inBackground(chosenFilesWork(machine, QEMUTools::load(settings_)));
        if (!self) throw closedSessionError();
        leases_[id] = takeLease(id);
        // Under the lease: QEMU opens the disk, the variable store and the
        // saved memory, and must find the bundle's own files there, not a
        // link to other data or a pipe that holds it.
        checkBundleFiles(store_.bundle(id));
        machine.lastOpened = Date::now();
        // The manifest is written durably (fsync): off the main thread.
        co_await inBackground(saveWork(store_, machine));
        if (!self) throw closedSessionError();
        remember(machine);
        if (machine.os == GuestOS::macOS) {
            co_await NativeEngine::prepareMac(machine, store_, backend_, host_);
            if (!self) throw closedSessionError();
            remember(machine);
        }
        if (machine.os == GuestOS::windows)
            warning = co_await startWindows(machine, options);
        else
            warning = co_await startNative(machine);
        if (!self) throw closedSessionError();
        // A guest that ended without an error (an installation's end
        // included) has run.
        if (end.error()) throw *end.error();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return RunOutcome{true, std::move(warning)};
    if (self && !end.ended()) {
        // A clean-up that could not stop the guest is what the user must hear.
        if (auto instead = co_await failedStart(id, failure)) throw *instead;
    }
    // An express installation whose guest never got going has ended its
    // phase all the same: the user hears it in the phase's words.
    if (self && express && !expressPhase(id) && end.error()) throw *end.error();
    std::rethrow_exception(failure);
}

// The machine as just saved takes its place in the list; the other manifests
// are not read again.
void VMLibrary::remember(const Machine& machine) {
    for (auto& listed : machines_)
        if (listed.id == machine.id) listed = machine;
    ++revision_;
    emit listChanged();
}

QCoro::Task<std::optional<std::string>> VMLibrary::startNative(Machine machine) {
    QPointer self(this);
    const UUID id = machine.id;
    forgetUnseenExpressEnd(id);
    if (machine.os == GuestOS::linux) {
        // Off the main thread; the configuration then finds the store made.
        co_await inBackground(variableStoreWork(machine, store_, backend_));
        if (!self) throw closedSessionError();
    }
    // The description opens the disk and reads the installation medium: off
    // the main thread.
    auto described = std::make_shared<std::optional<hv::Configuration>>();
    co_await inBackground(configurationWork(machine, store_, backend_, described));
    if (!self) throw closedSessionError();
    auto owned = std::make_unique<NativeSession>(std::move(**described));
    QPointer<NativeSession> session = owned.get();
    session->identify(identity(machine, "native"));
    sessions_[id] = std::move(owned);
    watch(id, *session);
    showConsole(machine);

    std::optional<std::string> warning;
    if (machine.os == GuestOS::linux || machine.installed) {
        const bool resumes = hasSession(machine);
        const bool express = expressPhase(id);
        co_await session->start(savedMemory(machine));
        if (!self || !session) co_return warning;
        if (express) {
            expressStarted(id);
            if (this->session(id) == session) setState(id, RunState::installing);
            co_return warning;
        }
        if (resumes) {
            try {
                removeSessionFiles(machine);
            } catch (const std::exception& error) {
                warning = std::string("The VM resumed, but its old memory file could not be removed: ") + error.what();
            }
        }
        if (this->session(id) == session) setState(id, RunState::running);
        co_return warning;
    }

    if (!machine.installerPath) throw VMError("Choose a macOS IPSW restore image.", VMError::Kind::invalid);
    setState(id, RunState::installing);
    connect(session, &Session::progress, this, [this, id](double fraction) { setProgress(id, fraction); });
    co_await session->install(*machine.installerPath);
    if (!self) co_return warning;
    machine.installed = true;
    machine.installerPath.reset();
    co_await inBackground(saveWork(store_, machine));
    if (!self) co_return warning;
    remember(machine);
    didStop(id, std::nullopt);
    co_return warning;
}

QCoro::Task<std::optional<std::string>> VMLibrary::startWindows(Machine machine, RunOptions options) {
    QPointer self(this);
    const UUID id = machine.id;
    // The tools as Settings hold them now, as the native engine reads them at
    // each start: another window (of another library) may have changed them.
    auto owned = std::make_unique<WindowsSession>(machine, store_, QEMUTools::load(settings_), host_,
                                                  options.headless ? QEMUDisplay::none : QEMUDisplay::window);
    QPointer<WindowsSession> session = owned.get();
    session->identify(identity(machine, "windows"));
    sessions_[id] = std::move(owned);
    watch(id, *session);
    const bool express = expressPhase(id);
    co_await session->start(savedMemory(machine));
    std::optional<std::string> warning;
    // QEMU may have ended already; the run then learns of it from its watch.
    if (!self || !session || this->session(id) != session) co_return warning;
    if (express) expressStarted(id);
    setState(id, express ? RunState::installing : RunState::running);
    try {
        removeSessionFiles(machine);
    } catch (const std::exception& error) {
        warning = std::string("Windows started, but its old memory file could not be removed: ") + error.what();
    }
    co_return warning;
}

std::optional<std::filesystem::path> VMLibrary::savedMemory(const Machine& machine) const {
    if (!hasSession(machine)) return std::nullopt;
    return store_.file(machine.id, BundleFiles::sessionState);
}

GuestIdentity VMLibrary::identity(const Machine& machine, const char* engine) const {
    const auto lease = leases_.find(machine.id);
    return GuestIdentity{machine.id.text(), engine, store_.root(),
                         lease != leases_.end() && lease->second ? lease->second->descriptor() : -1};
}

void VMLibrary::watch(const UUID& id, Session& session) {
    // A macOS installation reports its own end; a stop the backend reports
    // meanwhile is the installer's business. An express installation ends
    // with its guest, as any run does.
    connect(&session, &Session::stopped, this, [this, id](std::optional<VMError> error) {
        const auto shown = machine(id);
        if (state(id) == RunState::installing && shown && shown->os == GuestOS::macOS) return;
        didStop(id, std::move(error));
    });
    // A pause in QEMU's own window, or a resume there, is shown as it is.
    connect(&session, &Session::pauseReported, this, [this, id](bool paused) {
        const RunState current = state(id);
        if (paused && current == RunState::running) setState(id, RunState::paused);
        if (!paused && current == RunState::paused) setState(id, RunState::running);
    });
}

OperationTask<> VMLibrary::reattach() { return operation(reattachTask()); }

// Every guest is taken over at once: each waits only for its own QEMU.
QCoro::Task<> VMLibrary::reattachTask() {
    // The folders of guests whose QEMU is gone go first: they need no wait,
    // and nothing shows them while the live ones are taken over.
    std::vector<GuestRecord> records;
    for (GuestRecord& record : guestRecords(store_.root(), guestPrograms(QEMUTools::load(settings_)))) {
        if (recordedProcessLives(record))
            records.push_back(std::move(record));
        else
            removeRuntimeDirectory(record.runtime);
    }
    std::vector<QCoro::Task<std::optional<std::string>>> takeovers;
    for (GuestRecord record : records) {
        const auto id = UUID::parse(record.machine);
        const auto machine = id ? this->machine(*id) : std::nullopt;
        if (!recordedProcessLives(record) || !machine) {
            // QEMU is gone, or its machine is (no process reads its folder).
            if (!recordedProcessLives(record)) removeRuntimeDirectory(record.runtime);
            continue;
        }
        if (sessions_.contains(*id)) continue;
        takeovers.push_back(reattachOne(std::move(record), *machine));
    }
    // Every guest that does not answer is named; each stays as it is.
    std::string unanswered;
    for (auto& takeover : takeovers)
        if (const auto sentence = co_await std::move(takeover))
            unanswered += (unanswered.empty() ? "" : " ") + *sentence;
    if (!unanswered.empty()) throw VMError(unanswered, VMError::Kind::timedOut);
}

QCoro::Task<std::optional<std::string>> VMLibrary::reattachOne(GuestRecord record, Machine machine) {
    QPointer self(this);
    const UUID id = machine.id;
    setState(id, RunState::starting);
    const StartUnderWay underWay(*this, id);
    QPointer<Session> session;
    RunState found = RunState::running;
    try {
        if (record.engine == "windows") {
            auto owned = std::make_unique<WindowsSession>(machine, store_, record);
            QPointer<WindowsSession> windows = owned.get();
            session = windows;
            sessions_[id] = std::move(owned);
            watch(id, *windows);
            co_await windows->attach();
            if (!self) co_return std::nullopt;
            if (windows && windows->attachedPaused()) found = RunState::paused;
        } else {
            auto owned =
                std::make_unique<NativeSession>(NativeEngine::takeOverConfiguration(machine, store_, backend_));
            QPointer<NativeSession> native = owned.get();
            session = native;
            sessions_[id] = std::move(owned);
            watch(id, *native);
            co_await native->attach(record);
            if (!self) co_return std::nullopt;
            if (native && native->vm().state() == hv::State::paused) found = RunState::paused;
            if (native) showConsole(machine);
        }
        // An express installation's guest is installing still.
        if (found == RunState::running && expressPhase(id)) found = RunState::installing;
        if (session && this->session(id) == session) {
            setState(id, found);
            // Its QEMU lives but does not answer: it stays as it is, its lease
            // held, until it answers again or a force stop ends it.
            if (!session->answering()) co_return notAnsweringError(machine.name).message();
        }
    } catch (const std::exception&) {
        // The guest ended meanwhile: it rests.
        if (!self) co_return std::nullopt;
        if (!session || this->session(id) == session) didStop(id, std::nullopt);
    }
    co_return std::nullopt;
}

// Brings a machine whose start failed back to rest; gives the error to report
// instead when the guest could not be stopped.
QCoro::Task<std::optional<VMError>> VMLibrary::failedStart(UUID id, std::exception_ptr failure) {
    QPointer self(this);
    if (const auto found = sessions_.find(id); found != sessions_.end() && found->second->canStop()) {
        QPointer<Session> session = found->second.get();
        std::exception_ptr stopFailure;
        try {
            co_await session->forceStop();
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (!self) co_return std::nullopt;
        if (stopFailure) {
            // The guest may still be writing its disk: keep everything
            // registered so that the user can stop it again.
            setState(id, RunState::paused);
            co_return VMError("The VM could not be stopped after a startup error. Its disk remains locked. " +
                              describe(stopFailure));
        }
        // This end is the start's failure, reported below; a report still
        // on its way is not another.
        if (session) disconnect(session, &Session::stopped, this, nullptr);
    }
    didStop(id, asVMError(failure));
    co_return std::nullopt;
}

// Which consoles are open is the presenter's to know: it opens one, or
// raises the one already open.
void VMLibrary::showConsole(const Machine& machine) {
    const auto found = sessions_.find(machine.id);
    // Windows shows its screen in QEMU's own window.
    if (found == sessions_.end() || !presenter_ || !dynamic_cast<NativeSession*>(found->second.get())) return;
    presenter_->open(machine, *found->second);
}

OperationTask<> VMLibrary::stop(const Machine& machine, bool force) { return operation(stopTask(machine, force)); }

QCoro::Task<> VMLibrary::stopTask(Machine machine, bool force) {
    const UUID id = machine.id;
    const RunState previous = state(id);
    if (!admit(MachineOperation::stop, machine.name, previous)) co_return;
    // Only an express installation stops while it installs; a macOS one
    // runs to its end.
    if (previous == RunState::installing) {
        if (!expressPhase(id)) throw StateRefusal(refusal(MachineOperation::stop, machine.name, previous));
        stoppedInstallations_.insert(id);
    }
    setState(id, RunState::busy);
    QPointer self(this);
    QPointer<Session> session = this->session(id);
    std::exception_ptr failure;
    try {
        if (!session) throw closedSessionError();
        if (force) {
            // The machine stays busy until the engine's end arrives through
            // stopped().
            WatchedEnd end(*this, id);
            co_await session->forceStop();
            if (!self) co_return;
            if (const auto error = co_await end.untilEnded()) throw *error;
            co_return;
        }
        requireAnswer(*session, machine);
        if (previous == RunState::paused) {
            co_await session->resume();
            if (!self || !session) co_return;
        }
        co_await session->shutdown();
        if (self && session && this->session(id) == session) setState(id, RunState::stopping);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && this->session(id) == session && session) setState(id, previous);
    std::rethrow_exception(failure);
}

OperationTask<> VMLibrary::restart(const Machine& machine) { return operation(restartTask(machine)); }

QCoro::Task<> VMLibrary::restartTask(Machine machine) {
    const UUID id = machine.id;
    const RunState previous = state(id);
    if (!admit(MachineOperation::restart, machine.name, previous)) co_return;
    setState(id, RunState::busy);
    QPointer self(this);
    QPointer<Session> session = this->session(id);
    std::exception_ptr failure;
    try {
        if (!session) throw closedSessionError();
        co_await session->restart();
    } catch (...) {
        failure = std::current_exception();
    }
    // Running again either way: a refused reset leaves the guest as it was.
    if (self && session && this->session(id) == session) setState(id, previous);
    if (failure) std::rethrow_exception(failure);
}

OperationTask<> VMLibrary::pause(const Machine& machine) { return operation(pauseOrResumeTask(machine, true)); }

OperationTask<> VMLibrary::resume(const Machine& machine) { return operation(pauseOrResumeTask(machine, false)); }

OperationTask<> VMLibrary::pauseOrResume(const Machine& machine) {
    return state(machine.id) == RunState::paused ? resume(machine) : pause(machine);
}

QCoro::Task<> VMLibrary::pauseOrResumeTask(Machine machine, bool pausing) {
    const UUID id = machine.id;
    const RunState previous = state(id);
    if (!admit(pausing ? MachineOperation::pause : MachineOperation::resume, machine.name, previous)) co_return;
    setState(id, RunState::busy);
    QPointer self(this);
    QPointer<Session> session = this->session(id);
    std::exception_ptr failure;
    try {
        if (!session) throw closedSessionError();
        requireAnswer(*session, machine);
        if (pausing)
            co_await session->pause();
        else
            co_await session->resume();
        if (self && session && this->session(id) == session)
            setState(id, pausing ? RunState::paused : RunState::running);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && this->session(id) == session && session) setState(id, previous);
    std::rethrow_exception(failure);
}

}  // namespace kestrel
