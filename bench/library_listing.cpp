// Listing 10,000 bundles against listing 1,000: the cost must grow linearly.
#include "bench/bench_support.h"
#include "core/durable_file.h"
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
        // Dates repeat every 977 machines: number 976 gets 976,488, number 977 gets 0 again, so
        // the large store holds many equal dates.
        machine.createdAt = Date{static_cast<double>(i % 977) * 1000.5};
        // This creates one level only, so the store's root must already exist, and the manifest
        // can be opened only once its bundle does.
        fs::create_directory(store.bundle(machine.id));
        std::FILE* file = std::fopen(store.file(machine.id, "machine.json").c_str(), "w");
        const std::string manifest = encodeManifest(machine);
        std::fwrite(manifest.data(), 1, manifest.size(), file);
        std::fclose(file);
    }
}

double listingSeconds(const MachineStore& store, std::size_t expected) {
    std::vector<double> runs;
    for (int round = 0; round < 5; ++round) {
        runs.push_back(bench::secondsOf([&] {
            // The count proves that no bundle was skipped, which would make a listing look faster
            // than it is.
            if (store.machines().size() != expected) std::exit(1);
        }));
    }
    return bench::median(runs);
}

}  // namespace

int main() {
    bench::Scratch scratch("listing");
    // Separate roots keep each store's count exact.
    MachineStore small(scratch.path() / "small");
    MachineStore large(scratch.path() / "large");
    populate(small, 1000);
    populate(large, 10000);
    const double thousand = listingSeconds(small, 1000);
    const double tenThousand = listingSeconds(large, 10000);
    std::printf("1,000 bundles %.4f s, 10,000 bundles %.4f s (medians of 5)\n", thousand, tenThousand);
    // Ten times the bundles at linear cost gives a ratio near 10; the limit of 12 leaves 20% for
    // noise, while quadratic growth would approach 100.
    bench::report("library_listing", tenThousand / thousand, 12);
    return 0;
}
