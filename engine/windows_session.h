#pragma once
// One run of one Windows machine: QEMU (or the bridge wrapper running it), its
// swtpm companion, a private runtime directory with the two control sockets
// and the machine's Windows.log. Lives on the Qt main thread; every operation
// interleaves with others only at its waits.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/vm_error.h"

class QProcess;

namespace kestrel {

// Declared only: moc reads this header, and core/machine.h names a case
// "linux", which moc's predefined macros turn into a number.
struct HostFacts;
struct Machine;
class MachineStore;
struct QEMUTools;

class WindowsSession : public QObject {
    Q_OBJECT

public:
    // Told once when QEMU exits: nothing for status 0, else the error to show.
    using StopHandler = std::function<void(std::optional<VMError>)>;

    // Prepares the bundle and the runtime directory and configures both
    // processes without starting anything. Throws the tools' check, the
    // bridge message, or the file system's error.
    WindowsSession(const Machine& machine, const MachineStore& store, const QEMUTools& tools,
                   QObject* parent = nullptr);
    // The same with the host facts that choose QEMU's accelerator pinned.
    WindowsSession(const Machine& machine, const MachineStore& store, const QEMUTools& tools, const HostFacts& host,
                   QObject* parent = nullptr);
    // Ends whatever still runs (QEMU gently, then firmly) without reporting it.
    ~WindowsSession() override;

    // Launches swtpm (unless legacy) and QEMU; when resuming, waits until the
    // saved memory is loaded and the guest runs again. A failure leaves no
    // process and no runtime directory behind.
    QCoro::Task<> start();
    // One QMP command without arguments; the answer is dropped.
    QCoro::Task<> command(std::string name);
    // Writes the guest's memory to destination by migration and leaves the
    // guest stopped in a still running QEMU. On failure the guest runs again.
    QCoro::Task<> saveSession(std::filesystem::path destination);

    StopHandler onStop;

    bool legacy() const { return legacy_; }
    bool resume() const { return resume_; }
    const std::filesystem::path& runtime() const { return runtime_; }
    std::string qmpSocket() const { return (runtime_ / "qmp.sock").string(); }

private:
    QCoro::Task<> launchAndRestore();
    QCoro::Task<> startTPM();
    QCoro::Task<> restore();
    QCoro::Task<> teardown();
    void processEnded(int status);
    void cleanup();

    QProcess* process_ = nullptr;
    QProcess* tpm_ = nullptr;
    std::filesystem::path runtime_;
    int log_ = -1;
    bool legacy_ = false;
    bool resume_ = false;
};

}  // namespace kestrel
