#pragma once
// One run of one Windows machine: QEMU (or the bridge wrapper running it), its
// swtpm companion, a private runtime directory with the two control sockets
// and the machine's Windows.log. Lives on the Qt main thread; every operation
// interleaves with others only at its waits.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/qemu_display.h"
#include "core/vm_error.h"
#include "engine/qemu_instance.h"
#include "engine/qmp_commands.h"
#include "engine/session.h"

namespace kestrel {

// Declared only: moc reads this header, and core/machine.h names a case
// "linux", which moc's predefined macros turn into a number.
struct HostFacts;
struct Machine;
class MachineStore;
struct QEMUTools;
class ChildProcess;
class QEMUInstance;

class WindowsSession : public Session {
    Q_OBJECT

public:
    // Prepares the bundle and the runtime directory and configures both
    // processes without starting anything. Throws the tools' check, the
    // bridge's sentence (bridge_readiness.h), or the file system's error. host decides QEMU's
    // accelerator; display whether QEMU opens its window.
    WindowsSession(const Machine& machine, const MachineStore& store, const QEMUTools& tools, const HostFacts& host,
                   QEMUDisplay display = QEMUDisplay::window, QObject* parent = nullptr);
    // The session of a Windows guest that an earlier process launched, found
    // by its record; attach() takes it over. No log is opened and no swtpm
    // supervised: both belong to the QEMU that runs.
    WindowsSession(const Machine& machine, const MachineStore& store, GuestRecord record, QObject* parent = nullptr);
    // Ends whatever still runs (QEMU gently, then firmly) without reporting it.
    ~WindowsSession() override;

    QCoro::Task<> attach();
    // Whether the guest that attach() found was paused.
    bool attachedPaused() const { return attachedStatus_ == QMP::RunStatus::paused; }
    void identify(GuestIdentity identity) override;

    // Launches swtpm (unless legacy) and QEMU; when resuming, waits until the
    // saved memory is loaded and the guest runs again. Fails when QEMU has
    // stopped the guest for good by then. A failure leaves no process and no
    // runtime directory behind.
    // The saved memory, when given, is the bundle's Session.state: QEMU
    // loads it as it starts ("-incoming").
    QCoro::Task<> start(std::optional<std::filesystem::path> savedMemory = std::nullopt) override;
    QCoro::Task<> pause() override;   // "stop"
    QCoro::Task<> resume() override;  // "cont"
    QCoro::Task<> shutdown() override;
    QCoro::Task<> restart() override;  // "system_reset"
    // "quit", then the process ended gently, then firmly; returns once QEMU
    // has ended, and the end arrives through stopped.
    QCoro::Task<> forceStop() override;
    // Writes the guest's memory to file by migration and leaves the guest
    // stopped in a still running QEMU. On failure the guest returns to the state
    // it had: a guest that was paused stays paused.
    QCoro::Task<> saveSession(std::filesystem::path file) override;

    bool canStop() const override;
    bool answering() const override;

    bool legacy() const { return legacy_; }
    // QEMU shows the guest in a window of its own (not a headless run).
    bool showsWindow() const { return display_ == QEMUDisplay::window; }
    // The bundle held Session.state when the session was made.
    bool resumesSavedSession() const { return holdsSavedSession_; }
    const std::filesystem::path& runtime() const { return runtime_; }
    std::string qmpSocket() const;

private:
    QCoro::Task<> launchAndRestore();
    QCoro::Task<> startTPM();
    QCoro::Task<> restore();
    QCoro::Task<> settle();
    QCoro::Task<> teardown();
    void watchProcess();
    void processEnded(QEMUEnd end, const QEMUExit& exit);
    void cleanup();

    QEMUInstance* process_ = nullptr;
    ChildProcess* tpm_ = nullptr;
    std::filesystem::path runtime_;
    std::filesystem::path savedSession_;
    std::vector<std::string> resumeArguments_;  // QEMU's, when it loads the saved memory
    std::filesystem::path variablesTemplate_;
    std::filesystem::path variables_;  // empty for a legacy guest
    QMP::Monitor monitor_;
    int log_ = -1;
    bool legacy_ = false;
    QEMUDisplay display_ = QEMUDisplay::window;
    bool holdsSavedSession_ = false;
    bool resumes_ = false;  // this start loads the saved memory
    bool started_ = false;  // QEMU's pauses are news from now on
    QEMUAnswer ready_;
    QMP::RunStatus attachedStatus_ = QMP::RunStatus::other;
    // What QEMU stopped the guest for when the start found it; the end
    // reports it.
    std::optional<VMError> fault_;
};

}  // namespace kestrel
