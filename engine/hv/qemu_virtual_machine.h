#pragma once
// A native guest as a qemu-system-aarch64 child process. The process is
// launched without a shell, controlled over QMP on a Unix socket in a private
// runtime directory, and shows its display on QEMU's VNC server beside it.
// QEMU ending with status 0 is the guest powering off; any other end is a stop
// with an error. The child dies with the application.
#include <QPointer>
#include <QProcess>
#include <nlohmann/json.hpp>
#include <string>

#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "engine/hv/configuration.h"
#include "engine/hv/virtual_machine.h"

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
    QCoro::Task<> requestStop() override;
    QCoro::Task<> saveMachineState(std::filesystem::path file) override;
    QCoro::Task<> restoreMachineState(std::filesystem::path file) override;

    std::filesystem::path displaySocket() const override;
    std::filesystem::path controlSocket() const;
    // The QEMU process while one runs, else 0.
    qint64 processId() const;

private:
    QCoro::Task<> launch(bool incoming);
    QCoro::Task<> awaitIncoming(QPointer<QProcess> process, std::filesystem::path file);
    QCoro::Task<> endProcess(QPointer<QProcess> process);
    QCoro::Task<std::string> command(std::string name, nlohmann::json arguments = nlohmann::json::object());
    void finished(QProcess* process, int exitCode, QProcess::ExitStatus status);
    // Moves from the transitional state `from` to `to`, or throws when the
    // process ended meanwhile and the state has moved on.
    void settle(State from, State to);
    std::string lastDiagnostic() const;

    Configuration configuration_;
    QEMUTools tools_;
    HostFacts host_;
    std::string audioDriver_;
    std::filesystem::path runtime_;
    std::string runtimeError_;
    QPointer<QProcess> process_;
    std::string diagnostics_;  // the end of QEMU's standard error
    bool hostEnded_ = false;   // the host ended the process: no stop report
};

}  // namespace kestrel::hv
