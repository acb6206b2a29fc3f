#pragma once
// The window's heap on transparent huge pages, so that the first frame does
// not pay a page fault for every 4 KiB it touches.
#include <cstddef>

namespace kestrel::ui {

// Grows the heap by bytes (less than 32 MiB) and asks the kernel to back that part with huge
// pages, and lets allocations of up to that size (the window's backing
// store among them) come from the heap, where they are reused. Call once,
// first thing in the process; harmless where huge pages are unavailable.
void reserveHugePageHeap(std::size_t bytes);

}  // namespace kestrel::ui
