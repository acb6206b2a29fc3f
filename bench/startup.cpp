// From exec to the first painted frame of the main window with 100 machines
// in the library, against a minimal Qt Widgets program that shows an empty
// main window, both on the offscreen platform in the same run; and the peak
// resident memory of each.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/bundle_files.h"
#include "core/machine_store.h"

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

void populate(const MachineStore& store, int count) {
    for (int i = 0; i < count; ++i) {
        const GuestOS os = allGuestOSes[static_cast<std::size_t>(i) % allGuestOSes.size()];
        const auto architecture = os == GuestOS::windows ? GuestArchitecture::x86_64 : GuestArchitecture::arm64;
        auto machine = Machine::make(Uuid::random(), "Machine " + std::to_string(i), os, architecture, 2, 4, 32);
        machine.createdAt = Date{static_cast<double>(i) * 60.0};
        fs::create_directory(store.bundle(machine.id));
        store.save(machine);
    }
}

}  // namespace

int main() {
    bench::Scratch scratch("startup");
    const fs::path root = scratch.path() / "Virtual Machines";
    populate(MachineStore(root), 100);
    // Both programs on the same platform, with their own settings and data.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);

    // Each start takes a fraction of a second; the yardstick's own time
    // varies by a fifth from start to start on a shared host.
    constexpr int rounds = 21;
    std::vector<double> kestrel, minimal, kestrelCPU, minimalCPU;
    long kestrelPeak = 0, minimalPeak = 0;
    // One start of each warms the file cache; then they alternate.
    bench::startReporting({KESTREL_STARTUP_MINIMAL});
    bench::startReporting({KESTREL_STARTUP_KESTREL, root.string()});
    for (int round = 0; round < rounds; ++round) {
        const bench::Start small = bench::startReporting({KESTREL_STARTUP_MINIMAL});
        const bench::Start full = bench::startReporting({KESTREL_STARTUP_KESTREL, root.string()});
        minimal.push_back(small.seconds);
        kestrel.push_back(full.seconds);
        minimalCPU.push_back(small.cpuSeconds);
        kestrelCPU.push_back(full.cpuSeconds);
        minimalPeak = std::max(minimalPeak, small.peakKiB);
        kestrelPeak = std::max(kestrelPeak, full.peakKiB);
    }
    const double window = bench::median(kestrel), yardstick = bench::median(minimal);
    std::printf("Kestrel VM window, 100 machines: %.1f ms to the first frame, peak RSS %.1f MiB\n", window * 1000,
                kestrelPeak / 1024.0);
    std::printf("minimal Qt Widgets window:       %.1f ms to the first frame, peak RSS %.1f MiB\n", yardstick * 1000,
                minimalPeak / 1024.0);
    std::printf("(medians of %d starts each, offscreen platform)\n", rounds);
    // Processor time is far less disturbed by other work on a shared host
    // than the time to the first frame; printed to tell the two apart.
    std::printf("processor time per run: %.1f ms against %.1f ms (%.2f)\n", bench::median(kestrelCPU) * 1000,
                bench::median(minimalCPU) * 1000, bench::median(kestrelCPU) / bench::median(minimalCPU));
    bench::report("startup", window / yardstick, 2.0);
    return 0;
}
