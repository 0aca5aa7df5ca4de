#pragma once
// Counts the heap allocations of a benchmark executable: include it in exactly one source of
// the executable (it replaces the global operator new) and read heapAllocations() around the
// timed loop.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace talvo::bench {
inline std::atomic<uint64_t> allocationCount{0};
inline uint64_t heapAllocations() {
    return allocationCount.load(std::memory_order_relaxed);
}
}  // namespace talvo::bench

void* operator new(std::size_t size) {
    talvo::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
