#include "ui/huge_page_heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace kestrel::ui {

namespace {

constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;
// glibc's largest threshold for blocks mapped on their own.
constexpr int largestMapThreshold = 32 << 20;

// Holds the heap's bytes below the first huge page, so that what is
// allocated next starts on one. Never freed, never touched.
void* belowFirstHugePage = nullptr;

}  // namespace

// On a virtual machine host a page fault costs several microseconds, and the
// first frame of the window touches about 8 MiB: the backing store alone is
// a thousand faults, most of the time the first paint takes. One huge page
// is one fault for 2 MiB.
void reserveHugePageHeap(std::size_t bytes) {
    if (bytes >= std::size_t(largestMapThreshold) || belowFirstHugePage) return;
    // Large blocks come from the heap (glibc maps each one of its own
    // otherwise, in 4 KiB pages), and freed memory stays for reuse.
    mallopt(M_MMAP_THRESHOLD, largestMapThreshold);
    mallopt(M_TRIM_THRESHOLD, 2 * largestMapThreshold);
    void* block = std::malloc(bytes);
    if (!block) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const auto begin = (start + hugePage - 1) & ~(hugePage - 1);
    const auto end = (start + bytes) & ~(hugePage - 1);
    // The block is untouched: nothing is resident until it is used.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(block);
    // The next block begins where this one did; less the chunk's header.
    constexpr std::size_t header = 2 * sizeof(std::size_t);
    if (begin - start > 2 * header) belowFirstHugePage = std::malloc(begin - start - header);
}

}  // namespace kestrel::ui
