// `kestrel-vm list --json` over 10,000 bundles against 1,000: the cost must
// grow linearly. And over 1,000 bundles against the store listing the same
// 1,000 in process (library_listing's measure): the command line, with its
// process start and the look for a serving instance, must add little.
#include <fcntl.h>

#include "bench/bench_support.h"
#include "core/machine_store.h"
#include "core/manifest_codec.h"

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

// Bundles are written directly (manifest only): listing reads nothing else.
void populate(const MachineStore& store, int count) {
    for (int i = 0; i < count; ++i) {
        auto machine = Machine::make(UUID::random(), "Machine " + std::to_string(i), GuestOS::linux,
                                     GuestArchitecture::arm64, 2, 4, 32);
        machine.createdAt = Date{static_cast<double>(i % 977) * 1000.5};
        fs::create_directory(store.bundle(machine.id));
        std::FILE* file = std::fopen(store.file(machine.id, "machine.json").c_str(), "w");
        const std::string manifest = encodeManifest(machine);
        std::fwrite(manifest.data(), 1, manifest.size(), file);
        std::fclose(file);
    }
}

// One `list --json` with its output discarded, in folders of the scratch
// space: no settings, data or runtime folder of the user is touched.
void list(const fs::path& scratch, const fs::path& root) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
        ::execl(KESTREL_APP_BINARY, KESTREL_APP_BINARY, "--data-root", root.c_str(), "list", "--json",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kestrel-vm list failed\n");
        std::exit(1);
    }
}

double median(const std::function<void()>& work) {
    std::vector<double> runs;
    for (int round = 0; round < 5; ++round) runs.push_back(bench::secondsOf(work));
    return bench::median(runs);
}

}  // namespace

int main() {
    bench::Scratch scratch("cli-list");
    MachineStore small(scratch.path() / "small");
    MachineStore large(scratch.path() / "large");
    populate(small, 1000);
    populate(large, 10000);
    list(scratch.path(), small.root());  // warm the caches once
    const double thousand = median([&] { list(scratch.path(), small.root()); });
    const double tenThousand = median([&] { list(scratch.path(), large.root()); });
    const double store = median([&] {
        if (small.machines().size() != 1000) std::exit(1);
    });
    std::printf(
        "list --json: 1,000 bundles %.4f s, 10,000 bundles %.4f s; store listing of 1,000 %.4f s "
        "(medians of 5)\n",
        thousand, tenThousand, store);
    bench::report("cli_list_against_store", thousand / store, 3);
    bench::report("cli_list", tenThousand / thousand, 12);
    return 0;
}
