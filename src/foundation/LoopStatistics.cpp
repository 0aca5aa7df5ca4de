/*
 * Counts the steps of one worker loop and records the longest gap between two consecutive ticks,
 * both only while enabled.
 */
#include "foundation/LoopStatistics.h"

namespace talvo {

void LoopStatistics::tick() {
    if (!isEnabled()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    // The first tick has no earlier time to measure from.
    if (loops_.load(std::memory_order_relaxed) > 0) {
        const auto period = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count());
        // A plain load and store are enough here because only the worker thread writes maxPeriod_.
        if (period > maxPeriod_.load(std::memory_order_relaxed)) {
            maxPeriod_.store(period, std::memory_order_relaxed);
        }
    }
    last_ = now;
    loops_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace talvo
