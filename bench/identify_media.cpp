// Identifying a 700 MB installation ISO with libosinfo, as the new-machine
// sheet does when a medium is chosen, against reading the ISO's first 64 KiB.
// The file's pages are dropped from the cache before each run of either, so
// that both read from the disk; the database is read once per process, as in
// the application, and its first reading is printed apart.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <random>

#include "bench/bench_support.h"
#include "engine/os_database.h"

using namespace kestrel;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The sync has to come first: POSIX_FADV_DONTNEED discards clean pages only, so pages still
// waiting to be written would stay cached. A length of 0 means up to the end of the file.
void dropCache(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// A Debian 11 netinst-shaped ISO with 700 MB of packages.
void writeMedium(const fs::path& folder, const fs::path& iso) {
    const fs::path tree = folder / "tree";
    fs::create_directories(tree / "install.amd");
    fs::create_directories(tree / "pool");
    std::ofstream(tree / "install.amd" / "vmlinuz") << "kernel";
    std::ofstream(tree / "install.amd" / "initrd.gz") << "initrd";
    std::ofstream packages(tree / "pool" / "packages.deb", std::ios::binary);
    // The fixed seed yields the same package bytes in every run of the benchmark.
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> chunk((8 << 20) / sizeof(std::uint64_t));
    // 700 / 8 is integer division and gives 87 parts of 8 MiB: 87 * 8,388,608 = 729,808,896 bytes,
    // so the size printed in main is about 730 MB.
    for (int part = 0; part < 700 / 8; ++part) {
        for (auto& word : chunk) word = random();
        packages.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
    // Closing flushes the stream's buffer; xorriso, a separate process, would otherwise see a
    // truncated file.
    packages.close();
    std::ofstream(tree / "boot.img", std::ios::binary) << std::string(2048, '\0');
    // The path after -b is relative to the tree, the last argument, which becomes the root of the
    // ISO.
    std::vector<std::string> words{"xorriso",
                                   "-as",
                                   "mkisofs",
                                   "-quiet",
                                   "-R",
                                   "-V",
                                   "Debian 11.5.0 amd64 n",
                                   "-c",
                                   "boot.cat",
                                   "-b",
                                   "boot.img",
                                   "-no-emul-boot",
                                   "-o",
                                   iso.string(),
                                   tree.string()};
    std::vector<char*> argv;
    // The pointers refer to the strings inside words, which must stay alive and unchanged until
    // the spawn; posix_spawnp finds the end of the list by the null pointer.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // A failure comes back as the returned error number, not through errno.
    if (::posix_spawnp(&child, "xorriso", nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // xorriso reads the tree until it exits, so removal waits for waitpid; it precedes the status
    // check so that a failed run leaves no tree either.
    fs::remove_all(tree);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
}

}  // namespace

int main() {
    bench::Scratch scratch("identify-media");
    const fs::path iso = scratch.path() / "debian-11.5.0-amd64-netinst.iso";
    writeMedium(scratch.path(), iso);
    std::printf("medium: %.0f MB\n", static_cast<double>(fs::file_size(iso)) / 1e6);

    dropCache(iso);
    // Kept out of the medians below, since only this call pays for loading the database.
    const double first = bench::secondsOf([&] {
        if (!OSDatabase::identify(iso)) std::exit(1);
    });
    std::printf("first identification (reads the database): %.1f ms\n", first * 1e3);

    constexpr int runs = 15;
    std::vector<double> identifying;
    std::vector<double> reading;
    for (int run = 0; run < runs; ++run) {
        // Dropped again before each half, because whichever ran last has left its pages in the
        // cache.
        dropCache(iso);
        identifying.push_back(bench::secondsOf([&] {
            if (!OSDatabase::identify(iso)) std::exit(1);
        }));
        dropCache(iso);
        reading.push_back(bench::secondsOf([&] {
            std::array<char, 64 * 1024> buffer{};
            const int fd = ::open(iso.c_str(), O_RDONLY | O_CLOEXEC);
            // A short read ends the benchmark, as its time would not stand for the full 65,536
            // bytes.
            if (::read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::exit(1);
            ::close(fd);
        }));
    }
    const double identification = bench::median(identifying);
    const double read = bench::median(reading);
    std::printf("identification: %.2f ms, reading 64 KiB: %.2f ms (medians of %d)\n", identification * 1e3, read * 1e3,
                runs);
    // The goal is only printed next to the ratio; exceeding it does not change the exit status.
    std::printf("identify_media: ratio=%.1f goal=20\n", identification / read);
    return 0;
}
