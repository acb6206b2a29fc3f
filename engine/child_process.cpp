#include "engine/child_process.h"

#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <stdexcept>

namespace kestrel {

void configureChild(QProcess& process, const std::string& program, const std::vector<std::string>& arguments,
                    int logDescriptor) {
    QStringList list;
    list.reserve(static_cast<qsizetype>(arguments.size()));
    for (const auto& argument : arguments) list.append(QString::fromStdString(argument));
    process.setProgram(QString::fromStdString(program));
    process.setArguments(list);
    process.setStandardInputFile(QProcess::nullDevice());
    // QProcess leaves the inherited streams alone in this mode; the child then
    // points both at the shared log. dup2 is async-signal-safe and clears
    // close-on-exec on the copies, so the log survives the exec.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setChildProcessModifier([logDescriptor] {
        ::dup2(logDescriptor, STDOUT_FILENO);
        ::dup2(logDescriptor, STDERR_FILENO);
    });
}

void launch(QProcess& process) {
    process.start();
    if (!process.waitForStarted(-1)) throw std::runtime_error(process.errorString().toStdString());
}

bool isRunning(const QProcess& process) { return process.state() != QProcess::NotRunning; }

QCoro::Task<> endProcess(QPointer<QProcess> process, int checks, std::chrono::milliseconds interval) {
    if (!process || !isRunning(*process)) co_return;
    process->terminate();
    for (int check = 0; check < checks; ++check) {
        co_await QCoro::sleepFor(interval);
        if (!process || !isRunning(*process)) co_return;
    }
    process->kill();
}

}  // namespace kestrel
