// From exec to the first painted frame of the main window with 100 machines
// in the library, against a minimal Qt Widgets program that shows an empty
// main window, both on the offscreen platform in the same run; and the peak
// resident memory of each. For reference, the minimal window with one line of
// text, and with a line at each type size the library window's first frame
// shows, tell the cost of the text apart from the rest.
#include <algorithm>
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
        auto machine = Machine::make(UUID::random(), "Machine " + std::to_string(i), os, architecture, 2, 4, 32);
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
    struct Program {
        explicit Program(std::vector<std::string> words) : arguments(std::move(words)) {}
        std::vector<std::string> arguments;
        std::vector<double> seconds, cpuSeconds;
        long peakKiB = 0;
    };
    Program kestrel({KESTREL_STARTUP_KESTREL, root.string()}), minimal({KESTREL_STARTUP_MINIMAL}),
        oneLine({KESTREL_STARTUP_TEXT, "one"}), typeScale({KESTREL_STARTUP_TEXT, "scale"});
    const std::vector<Program*> programs{&minimal, &kestrel, &oneLine, &typeScale};
    // One start of each warms the file cache; then they alternate.
    for (Program* program : programs) bench::startReporting(program->arguments);
    for (int round = 0; round < rounds; ++round) {
        for (Program* program : programs) {
            const bench::Start start = bench::startReporting(program->arguments);
            program->seconds.push_back(start.seconds);
            program->cpuSeconds.push_back(start.cpuSeconds);
            program->peakKiB = std::max(program->peakKiB, start.peakKiB);
        }
    }
    const double yardstick = bench::median(minimal.seconds);
    const auto line = [yardstick](const char* label, const Program& program) {
        const double seconds = bench::median(program.seconds);
        std::printf("%-46s %5.1f ms to the first frame (%.2f), peak RSS %.1f MiB\n", label, seconds * 1000,
                    seconds / yardstick, program.peakKiB / 1024.0);
    };
    line("Kestrel VM window, 100 machines:", kestrel);
    line("minimal Qt Widgets window:", minimal);
    std::printf("(medians of %d starts each, offscreen platform; in brackets against the minimal window)\n", rounds);
    // Processor time is far less disturbed by other work on a shared host
    // than the time to the first frame; printed to tell the two apart.
    std::printf("processor time per run: %.1f ms against %.1f ms (%.2f)\n", bench::median(kestrel.cpuSeconds) * 1000,
                bench::median(minimal.cpuSeconds) * 1000,
                bench::median(kestrel.cpuSeconds) / bench::median(minimal.cpuSeconds));
    // What text alone costs: the minimal window draws none.
    std::printf("for reference, the minimal window with text in the application's fonts:\n");
    line("  one line:", oneLine);
    line("  a line at each size of the first frame's text:", typeScale);
    bench::report("startup", bench::median(kestrel.seconds) / yardstick, 2.0);
    return 0;
}
