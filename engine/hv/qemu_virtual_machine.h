#pragma once
// A native guest as a qemu-system-aarch64 child process. The process is
// launched without a shell, controlled over QMP on a Unix socket in a private
// runtime directory, and shows its display on QEMU's VNC server beside it.
// The QEMU itself is a QEMUInstance: QEMU ending with status 0 is the guest
// powering off, a forced stop is reported without an error, any other end,
// and a guest that QEMU stopped for good, is a stop with an error. The child
// outlives the application and can be found again through its record.
#include <QPointer>
#include <functional>
#include <optional>
#include <string>

#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "engine/hv/configuration.h"
#include "engine/hv/virtual_machine.h"
#include "engine/qemu_instance.h"
#include "engine/qmp_commands.h"

namespace kestrel::hv {

// No Q_OBJECT: it adds no signals, and moc cannot read core/machine.h.
class QEMUVirtualMachine : public VirtualMachine {
public:
    QEMUVirtualMachine(Configuration configuration, QEMUTools tools, HostFacts host, std::string audioDriver);
    ~QEMUVirtualMachine() override;

    QCoro::Task<> start() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    QCoro::Task<> stop() override;
    // The exchange runs on the QMP client's background pool: a QEMU that does
    // not answer keeps the request waiting, never the main thread.
    QCoro::Task<> requestStop() override;
    QCoro::Task<> reset() override;
    QCoro::Task<> saveMachineState(std::filesystem::path file) override;
    QCoro::Task<> restoreMachineState(std::filesystem::path file) override;

    // Takes over a QEMU that an earlier process launched for this machine:
    // the machine is then running or paused as QEMU says.
    QCoro::Task<> attach(GuestRecord record) override;
    void identify(GuestIdentity identity) override { identity_ = std::move(identity); }
    bool answering() const override { return !process_ || process_->answering(); }

    std::filesystem::path displaySocket() const override;
    std::filesystem::path controlSocket() const;
    // The QEMU process while one runs, else 0.
    qint64 processID() const;

private:
    QCoro::Task<> launch(bool incoming);
    QCoro::Task<> load(std::filesystem::path file);
    QCoro::Task<> endProcess(QPointer<QEMUInstance> instance);
    void adopt(QEMUInstance* instance);
    // Awaits one exchange; when it failed because QEMU ended meanwhile, the
    // end is the error, not the broken channel.
    QCoro::Task<> control(QCoro::Task<> exchange);
    // The monitor of the running QEMU; throws when none runs.
    QMP::Monitor liveMonitor() const;
    QMP::Monitor monitor() const;
    std::function<void(double)> progressReporter();
    void finished(QEMUInstance* instance, QEMUEnd end, const QEMUExit& exit);
    void statusReported(QMP::RunStatus status);
    // Moves from the transitional state `from` to `to`, or throws when the
    // process ended meanwhile and the state has moved on.
    void settle(State from, State to);
    VMError loadFailure() const;
    VMError startFailure() const;

    Configuration configuration_;
    QEMUTools tools_;
    HostFacts host_;
    std::string audioDriver_;
    GuestIdentity identity_;
    std::filesystem::path runtime_;
    QPointer<QEMUInstance> process_;
    std::string lastDiagnostic_;  // QEMU's last line on standard error
};

}  // namespace kestrel::hv
