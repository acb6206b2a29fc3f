/*
 * Finds an unused X display, runs a server on it and points DISPLAY there for as long as the
 * returned object lives. The destructor undoes both, so overlapping instances must be destroyed in
 * reverse order or DISPLAY ends up wrong.
 */
#include "xvfb.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <filesystem>
#include <random>

namespace kestrel {

namespace {
// Either the lock file or the socket is enough; a failed lookup counts as free instead of
// throwing.
bool displayTaken(int number) {
    std::error_code error;
    return std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock", error) ||
           std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number), error);
}
}  // namespace

std::unique_ptr<Xvfb> Xvfb::start() {
    const QString program = QStandardPaths::findExecutable("Xvfb");
    if (program.isEmpty()) return nullptr;
    // Start at a random number so that test processes running side by side
    // rarely race for the same display; Xvfb itself refuses a taken one.
    std::random_device seed;
    // The range is 100 to 899: a seed of 1234 gives 534, and the loop then tries 534 to 583.
    const int first = 100 + static_cast<int>(seed() % 800);
    for (int number = first; number < first + 50; ++number) {
        if (displayTaken(number)) continue;
        std::unique_ptr<Xvfb> xvfb(new Xvfb);
        xvfb->server_.setProgram(program);
        xvfb->server_.setArguments({":" + QString::number(number), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
        xvfb->server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        xvfb->server_.setStandardOutputFile(QProcess::nullDevice());
        xvfb->server_.start();
        if (!xvfb->server_.waitForStarted()) return nullptr;
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        QDeadlineTimer deadline(10000);
        // A started process may not be listening yet, so poll for its socket; the 50 ms wait ends
        // early if the server exits.
        while (!deadline.hasExpired() && xvfb->server_.state() == QProcess::Running && !std::filesystem::exists(socket))
            xvfb->server_.waitForFinished(50);
        // Here display_ is still -1, so destroying this attempt stops its server without touching
        // DISPLAY.
        if (xvfb->server_.state() != QProcess::Running || !std::filesystem::exists(socket)) continue;
        xvfb->display_ = number;
        if (qEnvironmentVariableIsSet("DISPLAY")) xvfb->previousDisplay_ = qgetenv("DISPLAY");
        qputenv("DISPLAY", ":" + QByteArray::number(number));
        return xvfb;
    }
    return nullptr;
}

Xvfb::~Xvfb() {
    if (display_ >= 0) {
        // An empty previous value is restored as empty, not unset.
        if (previousDisplay_)
            qputenv("DISPLAY", *previousDisplay_);
        else
            qunsetenv("DISPLAY");
    }
    if (server_.state() != QProcess::NotRunning) {
        server_.terminate();
        if (!server_.waitForFinished(5000)) {
            server_.kill();
            server_.waitForFinished(2000);
        }
    }
}

}  // namespace kestrel
