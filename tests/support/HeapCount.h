#pragma once
// Counts the heap allocations of a test or benchmark program: include it in exactly one source
// of the program (it replaces the global operator new) and read the counters around the code
// under test.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace talvo::test {

inline std::atomic<uint64_t> heapAllocationCount{0};
// The largest single allocation since the last reset.
inline std::atomic<std::size_t> heapLargestAllocation{0};

inline uint64_t heapAllocations() {
    return heapAllocationCount.load(std::memory_order_relaxed);
}

}  // namespace talvo::test

void* operator new(std::size_t size) {
    talvo::test::heapAllocationCount.fetch_add(1, std::memory_order_relaxed);
    std::size_t largest = talvo::test::heapLargestAllocation.load(std::memory_order_relaxed);
    while (size > largest &&
           !talvo::test::heapLargestAllocation.compare_exchange_weak(largest, size)) {
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
