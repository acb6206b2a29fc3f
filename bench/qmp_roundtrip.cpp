// One QMP::command awaited on the main thread against the same exchange
// written by hand on the calling thread: connect, greeting, capabilities,
// "query-status", answer, close, on the socket of a running QEMU. The
// difference is the client's own cost (background thread, event loop hand-
// over, JSON framing). Goal: a command takes at most 1.5 times the bare
// exchange.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/qemu_tools.h"
#include "engine/qmp.h"

using namespace kestrel;

namespace {

constexpr int rounds = 15;
constexpr int exchangesPerRound = 40;

// Reads up to and including the next line feed; false when the peer closed.
bool readLine(int descriptor, std::string& pending) {
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            pending.erase(0, end + 1);
            return true;
        }
        char chunk[8192];
        const ssize_t count = recv(descriptor, chunk, sizeof chunk, 0);
        if (count <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(count));
    }
}

bool writeAll(int descriptor, const std::string& bytes) {
    return send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The same wire traffic as the client with nothing around it.
bool bareExchange(const std::string& path) {
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    std::string pending;
    const bool done = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      readLine(descriptor, pending) &&
                      writeAll(descriptor, "{\"arguments\":{},\"execute\":\"qmp_capabilities\"}\r\n") &&
                      readLine(descriptor, pending) &&
                      writeAll(descriptor, "{\"arguments\":{},\"execute\":\"query-status\"}\r\n") &&
                      readLine(descriptor, pending);
    close(descriptor);
    return done;
}

// QCoro::waitFor would never return from a task that throws.
QCoro::Task<bool> succeeds(QCoro::Task<std::string> task) {
    try {
        const std::string answer = co_await std::move(task);
        co_return !answer.empty();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        co_return false;
    }
}

bool clientExchange(const std::string& path) { return QCoro::waitFor(succeeds(QMP::command(path, "query-status"))); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // Under /tmp: the build folder's path may be too long for a socket.
    char pattern[] = "/tmp/kqmp-bench-XXXXXX";
    const std::string directory = mkdtemp(pattern);
    const std::string socketPath = directory + "/qmp.sock";

    QProcess qemu;
    qemu.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    qemu.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    qemu.start(QString::fromStdString(QEMUTools{}.intelBinary),
               {"-machine", "none", "-display", "none", "-nodefaults", "-qmp",
                QString::fromStdString("unix:" + socketPath + ",server=on,wait=off")});
    const auto cleanUp = [&] {
        qemu.kill();
        qemu.waitForFinished();
        std::filesystem::remove_all(directory);
    };
    bool ready = qemu.waitForStarted();
    for (int attempt = 0; ready && attempt < 100 && !bareExchange(socketPath); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ready || !bareExchange(socketPath)) {
        std::fprintf(stderr, "QEMU's control socket did not come up\n");
        cleanUp();
        return 1;
    }

    // Warm both paths (thread pool, allocator, QEMU's monitor) before timing.
    for (int i = 0; i < 20; ++i) {
        bareExchange(socketPath);
        clientExchange(socketPath);
    }

    // Interleaved rounds, so that a busy moment on the host hits both sides.
    std::vector<double> bare, client;
    bool failed = false;
    for (int round = 0; round < rounds && !failed; ++round) {
        bare.push_back(bench::secondsOf([&] {
            for (int i = 0; i < exchangesPerRound; ++i) failed |= !bareExchange(socketPath);
        }));
        client.push_back(bench::secondsOf([&] {
            for (int i = 0; i < exchangesPerRound; ++i) failed |= !clientExchange(socketPath);
        }));
    }
    cleanUp();
    if (failed) {
        std::fprintf(stderr, "an exchange failed\n");
        return 1;
    }

    const double bareEach = bench::median(bare) / exchangesPerRound;
    const double clientEach = bench::median(client) / exchangesPerRound;
    std::printf("bare exchange: %.1f us, QMP::command: %.1f us (median of %d rounds of %d)\n", bareEach * 1e6,
                clientEach * 1e6, rounds, exchangesPerRound);
    bench::report("qmp_roundtrip", clientEach / bareEach, 1.5);
    return 0;
}
