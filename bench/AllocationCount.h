#pragma once
// Counts the heap allocations of a benchmark program by replacing the global operator new.
// Include it in exactly one source file of the program.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace talvo::bench {

inline std::atomic<uint64_t> allocationCount{0};

}  // namespace talvo::bench

// GCC pairs the malloc below with the frees across the replaced operators and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    talvo::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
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
