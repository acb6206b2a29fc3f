// Saving a running Windows guest's memory against a plain copy of the same
// amount of data. The guest (x86_64, 4 GB, firmware only) gets 2 GiB of
// random bytes loaded into its memory; the save is timed from "stop" until
// the memory file is complete and flushed to disk, and compared with dd
// copying the same 2 GiB into a new file on the same file system and
// flushing it (conv=fsync): both sides write the same bytes, both durably.
// Goal: the save takes at most 1.5 times as long.
//
// Each round runs both, in alternating order, each side after a sync and once
// the shared host is quiet (bench::awaitQuietHost), so that neither pays for
// the other's write-back or for other work on the host; the result is the
// median of the rounds' ratios. Every round writes new files and nothing is
// deleted until the end: a deleted file's blocks are discarded by the file
// system in the background (mounted with "discard"), which would slow
// whichever side runs next. Instead each side drops its file from the page
// cache when it is done, so that every round starts with the same free
// memory. A first, untimed round of each warms up what a later save would find
// warm anyway: QEMU's first pass over the guest's untouched memory and dd's
// page cache of the payload.
//
// To load the payload, QEMU is started through this program itself: with
// KESTREL_BENCH_PAYLOAD set it replaces itself with the real QEMU plus two
// "-device loader" options.
#include <unistd.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_store.h"
#include "core/qemu_tools.h"
#include "engine/windows_session.h"
#include "tests/engine/xvfb.h"

namespace fs = std::filesystem;
using namespace kestrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t partSize = 1ull << 30;  // two parts, 2 GiB in all
// A 4 GB q35 guest keeps 2 GB below 4 GiB and 2 GB from 4 GiB up.
constexpr const char* partAddresses[] = {"0x100000000", "0x140000000"};
// Even, so that each side runs first in as many rounds as the other: the
// host's storage can slow a side down right after the other one ran.
constexpr int rounds = 6;
constexpr double goal = 1.5;

[[noreturn]] void actAsQEMU(int argc, char** argv, const std::string& payload) {
    std::vector<std::string> arguments{QEMUTools{}.intelBinary};
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    for (int part = 0; part < 2; ++part) {
        arguments.emplace_back("-device");
        arguments.push_back("loader,file=" + payload + "." + std::to_string(part) + ",addr=" + partAddresses[part] +
                            ",force-raw=on");
    }
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    std::perror("execv");
    std::_Exit(127);
}

void writeRandom(const fs::path& path, std::uint64_t size) {
    std::mt19937_64 random(std::random_device{}());
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream file(path, std::ios::binary);
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& word : block) word = random();
        file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

QCoro::Task<> capture(QCoro::Task<> task, std::string& failure) {
    try {
        co_await task;
    } catch (const std::exception& error) {
        failure = error.what();
    }
}

// dd copying both payload parts into one new file, flushed once at the end
// like the save's file.
double timeDD(const fs::path& payload, const fs::path& target) {
    bench::awaitQuietHost();
    ::sync();
    const double seconds = bench::secondsOf([&] {
        bench::run({"dd", "if=" + payload.string() + ".0", "of=" + target.string(), "bs=4M", "status=none"});
        bench::run({"dd", "if=" + payload.string() + ".1", "of=" + target.string(), "bs=4M", "oflag=append",
                    "conv=notrunc,fsync", "status=none"});
    });
    bench::evictFromPageCache(target);  // leaves the next round the same free memory
    return seconds;
}

// A save of the running guest into a new file; the guest then runs again for
// the next round.
double timeSave(WindowsSession& session, const fs::path& state, std::string& failure, std::uintmax_t& size) {
    bench::awaitQuietHost();
    ::sync();
    const double seconds = bench::secondsOf([&] { QCoro::waitFor(capture(session.saveSession(state), failure)); });
    size = fs::exists(state) ? fs::file_size(state) : 0;
    bench::evictFromPageCache(state);
    if (failure.empty()) QCoro::waitFor(capture(session.resume(), failure));
    return seconds;
}

int run() {
    // Beside the build, not on a tmpfs: both sides write to the disk.
    bench::Scratch scratch("windows-save");
    const fs::path directory = scratch.path();
    const fs::path payload = directory / "payload";
    for (int part = 0; part < 2; ++part) writeRandom(payload.string() + "." + std::to_string(part), partSize);

    MachineStore store(directory / "Machines");
    auto machine = Machine::make(UUID::random(), "Bench Windows", GuestOS::windows, GuestArchitecture::x86_64, 2, 4);
    machine.network = VMNetwork::offline;
    const fs::path bundle = store.bundle(machine.id);
    fs::create_directories(bundle);
    std::ofstream(bundle / "Disk.img").close();
    fs::resize_file(bundle / "Disk.img", 64 << 20);

    QEMUTools tools;
    tools.intelBinary = fs::read_symlink("/proc/self/exe").string();
    qputenv("KESTREL_BENCH_PAYLOAD", QByteArray::fromStdString(payload.string()));
    // QEMU's window needs an X server; without one, bring a private one.
    std::unique_ptr<Xvfb> xvfb;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && !(xvfb = Xvfb::start())) {
        std::cerr << "windows_save: no X server for QEMU's window (install Xvfb or set DISPLAY)\n";
        return 1;
    }
    qputenv("NO_AT_BRIDGE", "1");

    // Software emulation: the guest runs alike on hosts with and without KVM.
    HostFacts host = HostFacts::current();
    host.kvmUsable = false;
    WindowsSession session(machine, store, tools, host);
    bool stopped = false;
    QObject::connect(&session, &Session::stopped, [&](std::optional<VMError>) { stopped = true; });
    std::string failure;
    QCoro::waitFor(capture(session.start(), failure));
    if (!failure.empty()) {
        std::cerr << "windows_save: start failed: " << failure << "\n";
        return 1;
    }
    QCoro::waitFor(QCoro::sleepFor(std::chrono::seconds(2)));  // firmware up

    const auto state = [&](int round) { return bundle / ("Session.pending." + std::to_string(round)); };
    const auto copy = [&](int round) { return directory / ("dd.out." + std::to_string(round)); };
    std::uintmax_t stateSize = 0;
    const double firstSave = timeSave(session, state(0), failure, stateSize);
    const double firstDD = timeDD(payload, copy(0));
    std::printf("warm-up: save %.2f s, dd %.2f s\n", firstSave, firstDD);
    std::vector<double> saves, dds, ratios;
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        double save = 0, dd = 0;
        if (round % 2 == 0) {
            save = timeSave(session, state(round + 1), failure, stateSize);
            dd = timeDD(payload, copy(round + 1));
        } else {
            dd = timeDD(payload, copy(round + 1));
            save = timeSave(session, state(round + 1), failure, stateSize);
        }
        saves.push_back(save);
        dds.push_back(dd);
        ratios.push_back(save / dd);
        std::printf("round %d: save %.2f s, dd %.2f s: %.2f\n", round + 1, save, dd, ratios.back());
    }
    QCoro::waitFor(capture(session.forceStop(), failure));
    while (!stopped) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!failure.empty()) {
        std::cerr << "windows_save: save failed: " << failure << "\n";
        return 1;
    }

    std::printf("memory image: %.2f GiB\n", static_cast<double>(stateSize) / (1ull << 30));
    std::printf("median: save %.2f s, dd of 2 GiB %.2f s\n", bench::median(saves), bench::median(dds));
    bench::report("windows_save", bench::median(ratios), goal);
    return stateSize >= 2 * partSize ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* payload = std::getenv("KESTREL_BENCH_PAYLOAD"); payload && *payload) actAsQEMU(argc, argv, payload);
    QCoreApplication app(argc, argv);
    return run();
}
