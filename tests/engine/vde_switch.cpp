/*
 * Runs vde_switch as a child process and hands it out only once its control socket exists. Every
 * failure in start returns nullptr, and the destructor then stops whatever was already running.
 * Waiting for the socket runs the Qt event loop, so a QCoreApplication must exist.
 */
#include "vde_switch.h"

#include <QStandardPaths>
#include <QTest>

namespace kestrel {

std::filesystem::path VdeSwitch::program() {
    return QStandardPaths::findExecutable(QStringLiteral("vde_switch")).toStdString();
}

std::unique_ptr<VdeSwitch> VdeSwitch::start(const std::filesystem::path& controlFolder) {
    const std::filesystem::path executable = program();
    if (executable.empty()) return nullptr;
    std::unique_ptr<VdeSwitch> vde(new VdeSwitch(controlFolder));
    // Its console prompt and notices are of no interest.
    vde->process_.setStandardOutputFile(QProcess::nullDevice());
    vde->process_.setStandardErrorFile(QProcess::nullDevice());
    vde->process_.start(QString::fromStdString(executable.string()),
                        {QStringLiteral("-s"), QString::fromStdString(controlFolder.string())});
    if (!vde->process_.waitForStarted(5000)) return nullptr;
    // Also ends when the process has quit, to save waiting the full ten seconds; the socket is
    // therefore checked again below.
    const bool ready = QTest::qWaitFor(
        [&] {
            std::error_code error;
            return std::filesystem::exists(vde->controlSocket(), error) ||
                   vde->process_.state() == QProcess::NotRunning;
        },
        10000);
    std::error_code error;
    if (!ready || !std::filesystem::exists(vde->controlSocket(), error)) return nullptr;
    return vde;
}

VdeSwitch::~VdeSwitch() { stop(); }

void VdeSwitch::stop() {
    if (process_.state() == QProcess::NotRunning) return;
    // Asks politely first, and kills only a switch that is still running after five seconds.
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

}  // namespace kestrel
