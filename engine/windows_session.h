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

#include "core/qemu_display.h"
#include "core/vm_error.h"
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
class GuestWatch;

class WindowsSession : public Session {
    Q_OBJECT

public:
    // Prepares the bundle and the runtime directory and configures both
    // processes without starting anything. Throws the tools' check, the
    // bridge's sentence (bridge_readiness.h), or the file system's error. host decides QEMU's
    // accelerator; display whether QEMU opens its window.
    WindowsSession(const Machine& machine, const MachineStore& store, const QEMUTools& tools, const HostFacts& host,
                   QEMUDisplay display = QEMUDisplay::window, QObject* parent = nullptr);
    // Ends whatever still runs (QEMU gently, then firmly) without reporting it.
    ~WindowsSession() override;

    // Launches swtpm (unless legacy) and QEMU; when resuming, waits until the
    // saved memory is loaded and the guest runs again. Fails when QEMU has
    // stopped the guest for good by then. A failure leaves no process and no
    // runtime directory behind.
    QCoro::Task<> start() override;
    QCoro::Task<> pause() override;   // "stop"
    QCoro::Task<> resume() override;  // "cont"
    QCoro::Task<> shutdown() override;
    // "quit"; the end arrives through stopped once QEMU has exited.
    QCoro::Task<> forceStop() override;
    // Writes the guest's memory to file by migration and leaves the guest
    // stopped in a still running QEMU. On failure the guest runs again.
    QCoro::Task<> saveSession(std::filesystem::path file) override;

    bool canStop() const override;
    bool forcedStopIsReported() const override { return true; }

    bool legacy() const { return legacy_; }
    // QEMU shows the guest in a window of its own (not a headless run).
    bool showsWindow() const { return display_ == QEMUDisplay::window; }
    // The bundle held Session.state when the session was made.
    bool resumesSavedSession() const { return resumes_; }
    const std::filesystem::path& runtime() const { return runtime_; }
    std::string qmpSocket() const;

private:
    QCoro::Task<> launchAndRestore();
    QCoro::Task<> startTPM();
    QCoro::Task<> restore();
    QCoro::Task<> settle();
    QCoro::Task<> teardown();
    void faulted(QMP::RunStatus status);
    void processEnded(int status);
    void cleanup();

    ChildProcess* process_ = nullptr;
    ChildProcess* tpm_ = nullptr;
    GuestWatch* watch_ = nullptr;
    std::filesystem::path runtime_;
    std::filesystem::path savedSession_;
    QMP::Monitor monitor_;
    int log_ = -1;
    bool legacy_ = false;
    QEMUDisplay display_ = QEMUDisplay::window;
    bool resumes_ = false;
    // What QEMU stopped the guest for, once found; the end reports it.
    std::optional<VMError> fault_;
};

}  // namespace kestrel
