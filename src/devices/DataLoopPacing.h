#pragma once
// The pacing and statistics state of a device data loop: when the loop sleeps its 1 ms, how the
// spacing of the sleeps follows the data rate, bursts and the transport's backlog, and the
// statistics values the loop hands to every session once a second.
#include <array>
#include <cstdint>

#include "io/IOStatistics.h"

namespace talvo::impl {

// One value of the 1 s statistics fan-out: the server-held node's address and its bits, 32 or
// 64 wide (floats as their 32-bit pattern).
struct LoopStatisticValue {
    uint32_t address = 0;
    bool wide = false;
    uint64_t bits = 0;
};

constexpr std::size_t kLoopStatisticCount = 19;
using LoopStatistics = std::array<LoopStatisticValue, kLoopStatisticCount>;

class DataLoopPacing {
  public:
    static constexpr int64_t kModuleIntervalNs = 10'000'000;
    static constexpr int64_t kStatisticsIntervalNs = 1'000'000'000;

    // End of a pass: true when the pass sleeps 1 ms (once every sleepStepping + 2 passes).
    bool countPass();

    // Whether the 10 ms tick is due at `nowNs` (the first pass always runs it).
    bool moduleTickDue(int64_t nowNs) const { return moduleDeadline < nowNs; }
    bool statisticsTickDue(int64_t nowNs) const { return statsDeadline < nowNs; }

    // The 10 ms tick before the statistics tick: rates, burst threshold, processing average
    // and shift. Returns the larger of the two rates in Mibit/s.
    float beginModuleTick(int64_t nowNs, const IOStatistics& first, const IOStatistics& second);
    // The values of the statistics tick, in fan-out order, at pass count `loopCount`.
    LoopStatistics statistics(const IOStatistics& first, const IOStatistics& second,
                              uint64_t loopCount) const;
    // Ends the statistics tick: marks the counters and sets the next deadline.
    void markStatistics(int64_t nowNs, const IOStatistics& first, const IOStatistics& second,
                        uint64_t loopCount);
    // Ends the 10 ms tick: sleep stepping from the rate, next deadline.
    void endModuleTick(int64_t nowNs, const IOStatistics& first, const IOStatistics& second,
                       float maxRate);

    // Between ticks: whether the second stream is worth looking at, and the burst check.
    bool watchesBursts() const { return sleepStepping < 0x200; }
    void checkBurst(const IOStatistics& second);

    uint64_t burstThreshold = 0;
    uint32_t sleepCounter = 0;
    uint32_t sleepStepping = 128;
    float avgProcessing = 0.0f;
    uint32_t sleepShift = 0;
    int64_t statsDeadline = 0;
    int64_t moduleDeadline = 0;
    int64_t lastRateTime = 0;
    std::array<uint64_t, 2> tickBytes{};
    std::array<uint64_t, 2> markBytes{};
    std::array<uint64_t, 2> markLost{};
    uint64_t markLoops = 0;
};

}  // namespace talvo::impl
