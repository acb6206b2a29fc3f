// Saving a running native guest with 2 GiB of non-zero memory to disk and
// restoring it into a new virtual machine, against dd writing and reading the
// same 2 GiB on the same file system in the same run. Goal: at most 1.5 times
// as long.
//
// Both sides write durably (the save flushes its file, dd uses conv=fsync),
// and both read from the disk: each file is dropped from the page cache before
// it is read back, as it is when a saved session is resumed after a restart.
// (Read from the page cache, dd measures a memory copy of 0.1 s against which
// QEMU's own start-up alone weighs several times over.) Rounds interleave the
// two sides in alternating order, each timed step after a sync and once the
// shared host is quiet (bench::awaitQuietHost); the result is the median of the rounds'
// ratios. Every round writes new files and nothing is deleted until
// the end: a deleted file's blocks are discarded by the file system in the
// background (mounted with "discard"), which would slow whichever side runs
// next. Instead each side drops its files from the page cache when it is
// done, so that every round starts with the same free memory.
//
// The guest's firmware is a few instructions of our own in place of EDK2: it
// writes every word of the 2 GiB of RAM with its own address, leaves a marker
// in the first word and halts. Everything else is the product's path: the
// machine's configuration, NativeSession and the QEMU backend.
#include <unistd.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <vector>

#include "bench/bench_support.h"
#include "core/machine_store.h"
#include "engine/hv/qemu_backend.h"
#include "engine/hv/qemu_virtual_machine.h"
#include "engine/native_engine.h"
#include "engine/qmp.h"

namespace fs = std::filesystem;
using namespace kestrel;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t flashSize = 64ULL << 20;
// Even, so that each side runs first in as many rounds as the other: the
// host's storage can slow a side down right after the other one ran.
constexpr int rounds = 6;
constexpr double goal = 1.5;

// aarch64, running from flash at address 0 with the MMU off.
constexpr std::uint32_t fillProgram[] = {
    0xD2A80000,  // movz x0, #0x4000, lsl #16     start of RAM
    0xD2B80001,  // movz x1, #0xC000, lsl #16     end of 2 GiB
    0xA8810000,  // loop: stp x0, x0, [x0], #16   every word holds its address
    0xEB01001F,  // cmp x0, x1
    0x54FFFFC3,  // b.lo loop
    0xD29E01A2,  // movz x2, #0xF00D
    0xF2AC01A2,  // movk x2, #0x600D, lsl #16
    0xD2A80003,  // movz x3, #0x4000, lsl #16
    0xF9000062,  // str x2, [x3]                  the marker: filling is done
    0xD503207F,  // halt: wfi
    0x17FFFFFF,  // b halt
};
constexpr const char* marker = "0x00000000600df00d";

void writeFirmware(const fs::path& folder) {
    fs::create_directories(folder);
    {
        std::ofstream code(folder / "edk2-aarch64-code.fd", std::ios::binary);
        code.write(reinterpret_cast<const char*>(fillProgram), sizeof fillProgram);
    }
    fs::resize_file(folder / "edk2-aarch64-code.fd", flashSize);
    std::ofstream(folder / "edk2-arm-vars.fd").close();
    fs::resize_file(folder / "edk2-arm-vars.fd", flashSize);
}

// The guest's memory as the human monitor prints it: the benchmark's own
// look inside, which the product never needs.
QCoro::Task<std::string> printedMemory(std::string socket) {
    nlohmann::json arguments = nlohmann::json::object();
    arguments["command-line"] = "xp /1gx 0x40000000";
    const auto printed =
        nlohmann::json::parse(co_await QMP::command(std::move(socket), "human-monitor-command", std::move(arguments)));
    co_return printed.is_string() ? printed.get<std::string>() : std::string();
}

QCoro::Task<bool> filled(NativeSession& session) {
    const std::string socket = static_cast<hv::QEMUVirtualMachine&>(session.vm()).controlSocket().string();
    for (int check = 0; check < 1200; ++check) {
        const std::string printed = co_await printedMemory(socket);
        if (printed.find(marker) != std::string::npos) co_return true;
        co_await QCoro::sleepFor(100ms);
    }
    co_return false;
}

struct Round {
    double save = 0, restore = 0;
};

// One save of a freshly filled guest and its restore into a second machine.
QCoro::Task<> measure(MachineStore& store, const Machine& machine, const fs::path& file,
                      std::shared_ptr<hv::Backend> backend, HostFacts host, Round& round) {
    NativeEngine::checkStart(machine, backend, host);
    NativeSession first(NativeEngine::configuration(machine, store, backend));
    co_await first.start();
    if (!co_await filled(first)) throw std::runtime_error("the guest did not fill its memory");
    bench::awaitQuietHost();
    ::sync();  // earlier writeback must not count against the save
    auto start = std::chrono::steady_clock::now();
    co_await first.saveSession(file);
    round.save = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_await first.forceStop();
    if (fs::file_size(file) < (2ULL << 30)) throw std::runtime_error("the saved state is smaller than the RAM");

    NativeEngine::checkStart(machine, backend, host);
    NativeSession second(NativeEngine::configuration(machine, store, backend));
    bench::awaitQuietHost();
    ::sync();
    bench::evictFromPageCache(file);
    start = std::chrono::steady_clock::now();
    co_await second.restoreSession(file);
    round.restore = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!co_await filled(second)) throw std::runtime_error("the restored guest lost its memory");
    co_await second.forceStop();
    bench::evictFromPageCache(file);  // leaves the next round the same free memory
}

QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr* failure) {
    try {
        co_await task;
    } catch (...) {
        *failure = std::current_exception();
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench::Scratch scratch("native-save");
    writeFirmware(scratch.path() / "firmware");
    QEMUTools tools;
    tools.firmwareDirectory = (scratch.path() / "firmware").string();
    const HostFacts host = HostFacts::current();
    const auto backend = std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host);

    MachineStore store(scratch.path() / "root");
    const auto machine = Machine::make(UUID::random(), "Bench", GuestOS::linux, GuestArchitecture::arm64, 2, 2, 8);
    store.create(machine, host);
    // Rounds interleave the two, in alternating order, so that both meet the
    // same load of a shared machine.
    std::vector<double> save, restore, ddWrite, ddRead, ratios;
    const auto ours = [&](int round) {
        const fs::path file = store.file(machine.id, "Session.state." + std::to_string(round));
        Round times;
        std::exception_ptr failure;
        QCoro::waitFor(capture(measure(store, machine, file, backend, host, times), &failure));
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "native_save_restore: %s\n", error.what());
            }
            std::exit(1);
        }
        save.push_back(times.save);
        restore.push_back(times.restore);
    };
    const auto dd = [&](int round) {
        const fs::path copy = scratch.path() / ("dd.bin." + std::to_string(round));
        bench::awaitQuietHost();
        ::sync();
        ddWrite.push_back(bench::secondsOf([&] {
            bench::run(
                {"dd", "if=/dev/zero", "of=" + copy.string(), "bs=1M", "count=2048", "conv=fsync", "status=none"});
        }));
        bench::evictFromPageCache(copy);
        bench::awaitQuietHost();
        ddRead.push_back(bench::secondsOf([&] {
            bench::run({"dd", "if=" + copy.string(), "of=/dev/null", "bs=1M", "status=none"});
        }));
        bench::evictFromPageCache(copy);
    };
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            ours(round);
            dd(round);
        } else {
            dd(round);
            ours(round);
        }
        ratios.push_back((save.back() + restore.back()) / (ddWrite.back() + ddRead.back()));
        std::printf("round %d: save %.2f s + restore %.2f s against dd write %.2f s + read %.2f s: %.2f\n", round + 1,
                    save.back(), restore.back(), ddWrite.back(), ddRead.back(), ratios.back());
    }
    std::printf("median: save %.2f s, restore %.2f s, dd write %.2f s, dd read %.2f s\n", bench::median(save),
                bench::median(restore), bench::median(ddWrite), bench::median(ddRead));
    bench::report("native_save_restore", bench::median(ratios), goal);
    return 0;
}
