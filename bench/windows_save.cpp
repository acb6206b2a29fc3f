// Saving a running Windows guest's memory against a plain copy of the same
// amount of data. The guest (x86_64, 4 GB, firmware only) gets 2 GiB of
// random bytes loaded into its memory; the save is timed from "stop" to the
// completed migration file, and compared with dd writing the same 2 GiB to
// the same file system. Goal: the save takes at most twice as long.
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
#include <QTimer>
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

constexpr int rounds = 5;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

QCoro::Task<> capture(QCoro::Task<> task, std::string& failure) {
    try {
        co_await task;
    } catch (const std::exception& error) {
        failure = error.what();
    }
}

// Times dd copying both payload parts into one new file.
double timeDD(const fs::path& payload, const fs::path& target) {
    const auto began = Clock::now();
    for (int part = 0; part < 2; ++part) {
        QStringList arguments{"if=" + QString::fromStdString(payload.string() + "." + std::to_string(part)),
                              "of=" + QString::fromStdString(target.string()), "bs=4M", "status=none"};
        if (part == 1)
            arguments << "oflag=append"
                      << "conv=notrunc";
        QProcess dd;
        dd.start("dd", arguments);
        if (!dd.waitForFinished(-1) || dd.exitCode() != 0) throw std::runtime_error("dd failed");
    }
    return seconds(Clock::now() - began);
}

int run() {
    QTemporaryDir root;
    const fs::path directory = root.path().toStdString();
    const fs::path payload = directory / "payload";
    for (int part = 0; part < 2; ++part) writeRandom(payload.string() + "." + std::to_string(part), partSize);

    MachineStore store(directory / "Machines");
    auto machine = Machine::make(Uuid::random(), "Bench Windows", GuestOS::windows, GuestArchitecture::x86_64, 2, 4);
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

    // dd first, so that both find the payload in the page cache. The host is
    // shared and noisy: each side is run a few times and its median taken.
    const fs::path ddTarget = directory / "dd.out";
    std::vector<double> ddRuns;
    for (int run = 0; run <= rounds; ++run) {
        const double took = timeDD(payload, ddTarget);
        if (run > 0) ddRuns.push_back(took);  // the first one warms up
        fs::remove(ddTarget);
    }

    // Software emulation: the guest runs alike on hosts with and without KVM.
    HostFacts host = HostFacts::current();
    host.kvmUsable = false;
    WindowsSession session(machine, store, tools, host);
    bool stopped = false;
    session.onStop = [&](std::optional<VMError>) { stopped = true; };
    std::string failure;
    QCoro::waitFor(capture(session.start(), failure));
    if (!failure.empty()) {
        std::cerr << "windows_save: start failed: " << failure << "\n";
        return 1;
    }
    QCoro::waitFor(QCoro::sleepFor(std::chrono::seconds(2)));  // firmware up

    // A completed save leaves the guest stopped in a live QEMU; "cont" lets
    // it run again for the next round.
    const fs::path state = bundle / "Session.pending";
    std::vector<double> saveRuns;
    std::uintmax_t stateSize = 0;
    for (int run = 0; run < rounds && failure.empty(); ++run) {
        fs::remove(state);
        const auto began = Clock::now();
        QCoro::waitFor(capture(session.saveSession(state), failure));
        saveRuns.push_back(seconds(Clock::now() - began));
        stateSize = fs::exists(state) ? fs::file_size(state) : 0;
        if (failure.empty()) QCoro::waitFor(capture(session.command("cont"), failure));
    }
    QCoro::waitFor(capture(session.command("quit"), failure));
    while (!stopped) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!failure.empty()) {
        std::cerr << "windows_save: save failed: " << failure << "\n";
        return 1;
    }

    const double saveSeconds = median(saveRuns), ddSeconds = median(ddRuns);
    std::printf("memory image: %.2f GiB\n", static_cast<double>(stateSize) / (1ull << 30));
    for (std::size_t run = 0; run < saveRuns.size(); ++run)
        std::printf("round %zu: save %.2f s, dd %.2f s\n", run + 1, saveRuns[run], ddRuns[run]);
    std::printf("median: save %.2f s, dd of 2 GiB %.2f s\n", saveSeconds, ddSeconds);
    std::printf("windows_save: ratio=%.2f goal=2\n", saveSeconds / ddSeconds);
    return stateSize >= 2 * partSize ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* payload = std::getenv("KESTREL_BENCH_PAYLOAD"); payload && *payload) actAsQEMU(argc, argv, payload);
    QCoreApplication app(argc, argv);
    return run();
}
