// The window's heap reservation: a block the size of the window's backing
// store is served from huge pages, not 4 KiB ones. Each test runs in a
// process of its own (ctest), so the heap settings stay with it.
#include "ui/huge_page_heap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

bool hugePagesOffered() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(setting, modes);
    return !modes.empty() && modes.find("[never]") == std::string::npos;
}

// Huge-page faults the kernel served with small pages, having no huge page
// free at that moment.
long hugePageFallbacks() {
    std::ifstream counters("/proc/vmstat");
    std::string name;
    long value = 0;
    while (counters >> name >> value)
        if (name == "thp_fault_fallback") return value;
    return 0;
}

}  // namespace

TEST(HugePageHeap, BackingStoreSizedBlockTakesAFewFaults) {
    if (!hugePagesOffered()) GTEST_SKIP() << "this kernel offers no transparent huge pages";
    kestrel::ui::reserveHugePageHeap(std::size_t(24) << 20);
    constexpr std::size_t size = std::size_t(4) << 20;  // 1240 × 820 × 4 bytes, rounded up
    const long fallbacksBefore = hugePageFallbacks();
    const long before = minorFaults();
    auto* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    const long faults = minorFaults() - before;
    std::free(block);
    if (hugePageFallbacks() != fallbacksBefore) GTEST_SKIP() << "the kernel had no huge page free";
    // 4 KiB pages would be 1024 faults.
    EXPECT_LT(faults, 64);
}
