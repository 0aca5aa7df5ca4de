#pragma once
// Counts the heap allocations of a benchmark executable: include it in exactly one source of
// the executable (it replaces the global operator new) and read heapAllocations() around the
// timed loop.
#include "support/HeapCount.h"

namespace talvo::bench {
using test::heapAllocations;
}  // namespace talvo::bench
