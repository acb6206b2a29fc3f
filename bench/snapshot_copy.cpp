// Snapshot of a bundle whose 64 GiB disk holds 1 GiB of data, against
// `cp -r --sparse=auto` of the same bundle in the same run.
#include <fcntl.h>
#include <sys/stat.h>

#include <random>

#include "bench/bench_support.h"
#include "core/machine_store.h"

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

// Sums the disk space that regular files really occupy, so holes in a sparse disk count for
// nothing. lstat keeps a symbolic link from being counted as its target, and st_blocks is in units
// of 512 bytes whatever the file system's block size.
std::uint64_t allocated(const fs::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return bytes;
}

// 1 GiB of random data in 16 extents of 64 MiB spread over the disk.
void fillDisk(const fs::path& disk) {
    // Opened without O_CREAT or O_TRUNC: the disk must already exist, and it keeps its full length
    // and its holes.
    const int fd = ::open(disk.c_str(), O_WRONLY | O_CLOEXEC);
    // The fixed seed writes the same bytes in every run.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> chunk((64 << 20) / sizeof(std::uint64_t));
    for (int extent = 0; extent < 16; ++extent) {
        for (auto& word : chunk) word = random();
        // Extents start 4 GiB apart: number 15 starts at 60 GiB and ends 64 MiB later, inside the
        // 64 GiB disk. 4LL keeps the product in 64 bits.
        const off_t offset = static_cast<off_t>(extent) * (4LL << 30);
        if (::pwrite(fd, chunk.data(), chunk.size() * sizeof(std::uint64_t), offset) < 0) std::exit(1);
    }
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

int main() {
    bench::Scratch scratch("snapshot");
    MachineStore store(scratch.path() / "root");
    auto machine = Machine::make(UUID::random(), "Bench", GuestOS::linux, GuestArchitecture::arm64, 2, 2, 64);
    store.create(machine, HostFacts::current());
    fillDisk(store.file(machine.id, "Disk.img"));
    // Taken after fillDisk's fsync, so that blocks the file system allocates late are counted.
    const std::uint64_t source = allocated(store.bundle(machine.id));

    std::vector<double> ours, cp;
    double blocksRatio = 0;
    for (int round = 0; round < 5; ++round) {
        MachineSnapshot snapshot;
        ours.push_back(bench::secondsOf([&] { snapshot = store.snapshot(machine, "Bench"); }));
        const fs::path copy = store.root() / "Snapshots" / machine.id.text() / (snapshot.id.text() + ".snapshot");
        // Keeps the worst round, not the median.
        blocksRatio = std::max(blocksRatio, static_cast<double>(allocated(copy)) / static_cast<double>(source));
        fs::remove_all(copy);

        const fs::path target = scratch.path() / "cp-copy";
        cp.push_back(bench::secondsOf([&] {
            bench::run({"cp", "-r", "--sparse=auto", store.bundle(machine.id).string(), target.string()});
        }));
        // cp -r into an existing folder would nest the bundle inside it, so the target must be
        // gone before the next round.
        fs::remove_all(target);
    }
    std::printf("snapshot %.3f s, cp -r --sparse=auto %.3f s (medians of 5)\n", bench::median(ours), bench::median(cp));
    std::printf("allocated blocks of the copy: %.3f x the source's (goal <= 1.05)\n", blocksRatio);
    bench::report("snapshot_copy", bench::median(ours) / bench::median(cp), 1.2);
    return 0;
}
