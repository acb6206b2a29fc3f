// reattach: the start of a new instance, the application's window as a
// person starts it, from its exec until it has painted its first frame and
// all of 4 running guests show as Running, against the same start on the
// same root while the same 4 guests run without records, so that none is
// taken over (until its first frame): the host is equally busy with them.
// ratio = with guests / without (goal ≤ 1.5).
//
// The guests are Intel 64-bit Linux machines with firmware only, emulated,
// launched by hand with the engine's own command line and record, as an
// earlier instance that was killed leaves them. The window leaves them
// running when it ends.
#include <signal.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "core/host_facts.h"
#include "core/machine_store.h"
#include "core/settings_store.h"
#include "engine/hv/qemu_arguments.h"
#include "engine/hv/qemu_backend.h"
#include "engine/native_engine.h"
#include "engine/qemu_instance.h"
#include "engine/runtime_directory.h"
#include "library/vm_library.h"

namespace fs = std::filesystem;
using namespace kestrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int guests = 4;
constexpr int rounds = 5;
constexpr double goal = 1.5;

struct Running {
    std::unique_ptr<QProcess> qemu;
    fs::path runtime;
};

// The window's start on the root until it shows `running` machines as
// Running (bench/startup/kestrel_window.cpp).
double instanceStart(const fs::path& root, int running) {
    return bench::startReporting({KESTREL_STARTUP_KESTREL, root.string(), std::to_string(running)}).seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench::Scratch scratch("reattach");
    // The window and this program share the runtime folder where the guests'
    // records are found; the window has settings and data of its own.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    InMemorySettings settings;
    QEMUTools tools;
    tools.hardwareAcceleration = false;  // the same guests with or without KVM
    tools.save(settings);
    const HostFacts host = HostFacts::current();
    auto backend = std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host);
    const fs::path root = scratch.path() / "Virtual Machines";
    std::vector<Machine> machines;
    {
        VMLibrary library(root, settings, backend, host);
        for (int index = 0; index < guests; ++index) {
            auto machine = Machine::make(UUID::random(), "Guest " + std::to_string(index), GuestOS::linux,
                                         GuestArchitecture::x86_64, 2, 2, 8);
            machine.network = VMNetwork::offline;
            library.store().create(machine, host);
            machines.push_back(machine);
        }
    }
    const fs::path canonical = fs::canonical(root);

    std::vector<double> with, without, ratios;
    instanceStart(canonical, 0);  // warms the file cache
    for (int round = 0; round < rounds; ++round) {
        bench::awaitQuietHost();
        std::vector<Running> running;
        std::vector<GuestRecord> records;
        for (const Machine& machine : machines) {
            NativeEngine::checkStart(machine, backend, host);
            const auto configuration = NativeEngine::configuration(machine, MachineStore(canonical), backend);
            Running guest{std::make_unique<QProcess>(), createRuntimeDirectory()};
            QStringList arguments;
            for (const auto& argument : hv::qemuArguments(configuration, {tools, host, guest.runtime, "none", false}))
                arguments << QString::fromStdString(argument);
            guest.qemu->start(QString::fromStdString(tools.binary(machine.architecture)), arguments);
            if (!guest.qemu->waitForStarted()) return 1;
            const std::int64_t pid = guest.qemu->processId();
            if (!QTest::qWaitFor([&] { return fs::exists(guest.runtime / "events.sock"); }, 30000)) return 1;
            records.push_back(GuestRecord{machine.id.text(), "native", canonical, pid,
                                          processStartTime(pid).value_or(0), guest.runtime});
            running.push_back(std::move(guest));
        }
        // The guests load the host alike in both starts (emulated guests keep
        // it busy, so it is never quiet here); only their records tell the
        // window that they are its machines' guests.
        without.push_back(instanceStart(canonical, 0));
        for (const GuestRecord& record : records) writeGuestRecord(record);
        with.push_back(instanceStart(canonical, guests));
        ratios.push_back(with.back() / without.back());
        for (auto& guest : running) {
            guest.qemu->kill();
            guest.qemu->waitForFinished();
            removeRuntimeDirectory(guest.runtime);
        }
    }
    std::printf(
        "window start to its first frame with %d guests Running: %.3f s; with the same guests unrecorded: %.3f s "
        "(medians of %d)\n",
        guests, bench::median(with), bench::median(without), rounds);
    bench::report("reattach", bench::median(ratios), goal);
    return 0;
}
