#pragma once
// Launching and ending the external programs of an engine with QProcess: no
// shell, standard input from the null device, and both output streams into
// one log file shared by every child of a session.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QProcess>
#include <chrono>
#include <string>
#include <vector>

namespace kestrel {

// Sets program and arguments and sends standard output and standard error to
// logDescriptor, which must stay open until the child has been launched.
void configureChild(QProcess& process, const std::string& program, const std::vector<std::string>& arguments,
                    int logDescriptor);

// Starts the child and waits until it has been executed. Throws
// std::runtime_error with the system's description when it cannot start.
void launch(QProcess& process);

bool isRunning(const QProcess& process);

// SIGTERM, then up to `checks` checks `interval` apart for the exit (the event
// loop runs meanwhile, so QProcess notices it), then SIGKILL. Returns early
// when the process object goes away.
QCoro::Task<> endProcess(QPointer<QProcess> process, int checks = 40,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(50));

}  // namespace kestrel
