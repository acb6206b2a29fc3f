// From run to "Running" of a firmware-only Linux machine through the library
// controller, against starting the same QEMU command line by hand and polling
// QMP until the guest runs, in the same run. Goal: at most 1.2 times as long.
//
// The controller's side is the product's path: validation, the lease, saving
// lastOpened, the machine's configuration, the QEMU backend and its readiness
// wait. The hand side spawns QEMU with the arguments the backend would give it
// and asks "query-status" in a tight loop.
#include <unistd.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "core/bundle_files.h"
#include "core/host_facts.h"
#include "core/machine_store.h"
#include "core/settings_store.h"
#include "engine/hv/qemu_arguments.h"
#include "engine/hv/qemu_backend.h"
#include "engine/native_engine.h"
#include "engine/qmp.h"
#include "library/vm_library.h"

namespace fs = std::filesystem;
using namespace kestrel;

namespace {

constexpr int rounds = 5;
constexpr int timeoutMs = 60000;

bool runningOverQMP(const std::string& socket) {
    try {
        const std::string reply = QMP::exchange(socket, "query-status");
        return reply.find("\"running\"") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

// QEMU started by hand with the backend's own arguments; seconds until it runs.
double byHand(const hv::Configuration& configuration, const QEMUTools& tools, const HostFacts& host,
              const fs::path& runtime) {
    fs::create_directories(runtime);
    const auto socket = hv::controlSocket(runtime).string();
    QStringList arguments;
    for (const auto& argument : hv::qemuArguments(configuration, {tools, host, runtime, "none", false}))
        arguments << QString::fromStdString(argument);
    QProcess qemu;
    qemu.setProgram(QString::fromStdString(tools.armBinary));
    qemu.setArguments(arguments);
    qemu.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double seconds = bench::secondsOf([&] {
        qemu.start();
        qemu.waitForStarted();
        while (!runningOverQMP(socket)) {
            ::usleep(5000);  // a short pause, so the poll does not take a core from QEMU
            if (qemu.state() == QProcess::NotRunning) {
                std::fprintf(stderr, "QEMU ended\n");
                std::exit(1);
            }
        }
    });
    qemu.kill();
    qemu.waitForFinished();
    fs::remove_all(runtime);
    return seconds;
}

// The controller from run until the machine shows Running; then a forced stop.
double throughController(VMLibrary& library, const Machine& machine) {
    const double seconds = bench::secondsOf([&] {
        library.run(machine);
        if (!QTest::qWaitFor([&] { return library.state(machine.id) == RunState::running; }, timeoutMs)) {
            std::fprintf(stderr, "no start: %s\n", library.error().value_or("").c_str());
            std::exit(1);
        }
    });
    library.stop(machine, true);
    if (!QTest::qWaitFor([&] { return !library.states().contains(machine.id); }, timeoutMs)) std::exit(1);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench::Scratch scratch("controller");
    InMemorySettings settings;
    QEMUTools tools;
    tools.hardwareAcceleration = false;  // the same emulation on every host
    tools.save(settings);
    HostFacts host = HostFacts::current();
    auto backend = std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host);
    VMLibrary library(scratch.path() / "Virtual Machines", settings, backend, host);

    auto machine = Machine::make(UUID::random(), "Benchmark", GuestOS::linux, GuestArchitecture::arm64, 2, 2, 8);
    machine.network = VMNetwork::offline;
    library.store().create(machine, host);
    library.reload();
    // The same configuration the controller builds (its variable store made
    // once, as a second run of the machine finds it).
    NativeEngine::checkStart(machine, backend, host);
    const auto configuration = NativeEngine::configuration(machine, library.store(), backend);

    std::vector<double> controller, hand, ratios;
    for (int round = 0; round < rounds; ++round) {
        hand.push_back(byHand(configuration, tools, host, scratch.path() / "hand"));
        controller.push_back(throughController(library, *library.machine(machine.id)));
        ratios.push_back(controller.back() / hand.back());
    }
    std::printf("run to Running: controller %.3f s, by hand %.3f s (medians of %d)\n", bench::median(controller),
                bench::median(hand), rounds);
    bench::report("controller_overhead", bench::median(ratios), 1.2);
    return 0;
}
