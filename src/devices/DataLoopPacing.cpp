/*
 * Paces a device data loop by counting passes between 1 ms sleeps, retunes that spacing on a 10 ms
 * tick from the received data rate and the averaged processing backlog, and produces the
 * once-a-second statistics values. A module tick is beginModuleTick followed by endModuleTick. The
 * tickBytes and lastRateTime values that the end call sets are the baseline the next begin call
 * and checkBurst measure against. statistics reads the marks that markStatistics sets, so its
 * values cover the span since the previous statistics tick.
 */
#include "devices/DataLoopPacing.h"

#include <algorithm>
#include <cstring>

namespace talvo::impl {
namespace {

uint64_t floatBits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float rateOf(uint64_t bytes, uint64_t previous, int64_t micros) {
    // The counters are cumulative, so bytes - previous is the amount received since the last tick.
    // Dividing by 0.131072 and by microseconds gives Mibit/s: for example, 131072 bytes over
    // 1,000,000 µs gives 1.
    return static_cast<float>(bytes - previous) / 0.131072f / static_cast<float>(micros);
}

}  // namespace

bool DataLoopPacing::countPass() {
    // A pass sleeps once the counter has passed sleepStepping. With sleepStepping 2 the counter
    // runs 0, 1, 2, 3 and the fourth pass sleeps, giving one sleep every sleepStepping + 2 passes.
    if (sleepCounter > sleepStepping) {
        sleepCounter = 0;
        return true;
    }
    ++sleepCounter;
    return false;
}

float DataLoopPacing::beginModuleTick(int64_t nowNs, const IOStatistics& first,
                                      const IOStatistics& second) {
    // At least one microsecond, so that two ticks within one never divide by zero.
    const int64_t micros = std::max<int64_t>((nowNs - lastRateTime) / 1000, 1);
    const float rate1 = rateOf(first.bytesReceived, tickBytes[0], micros);
    const float rate2 = rateOf(second.bytesReceived, tickBytes[1], micros);
    // Sets the threshold that checkBurst uses until the next tick: 1.2 times what the second
    // stream received during the last tick, and never below 0x10000 bytes.
    burstThreshold = std::max<uint64_t>(
        0x10000,
        static_cast<uint64_t>(static_cast<double>(second.bytesReceived - tickBytes[1]) * 1.2));
    // An exponential average that weights the newest sum of both transports' processing values by
    // 0.1. Its band picks the shift: for example, an average of 3.5 gives shift 2, and 5 or more
    // gives 4.
    avgProcessing =
        avgProcessing * 0.9f + static_cast<float>(first.processing + second.processing) * 0.1f;
    if (avgProcessing < 2) {
        sleepShift = 0;
    } else if (avgProcessing < 3) {
        sleepShift = 1;
    } else if (avgProcessing < 4) {
        sleepShift = 2;
    } else if (avgProcessing < 5) {
        sleepShift = 3;
    } else {
        sleepShift = 4;
    }
    return std::max(rate1, rate2);
}

LoopStatistics DataLoopPacing::statistics(const IOStatistics& first, const IOStatistics& second,
                                          uint64_t loopCount) const {
    const auto bandwidth = [](uint64_t bytes, uint64_t mark) {
        // Takes the bytes since the last statistics mark, divides them by 131072 to count them in
        // Mibit, and sends the float's bit pattern.
        return floatBits(static_cast<float>(bytes - mark) * (1.0f / 131072.0f));
    };
    // Yields 1 when the loss counter moved since the mark, else 0.
    const auto lost = [](uint64_t now, uint64_t mark) -> uint64_t { return now > mark ? 1 : 0; };
    return LoopStatistics{{
        {0xF0002100, true, first.bytesReceived},
        {0xF0002110, true, first.packagesReceived},
        {0xF0002118, true, first.packageLossCounter},
        {0xF0002120, false, bandwidth(first.bytesReceived, markBytes[0])},
        {0xF0002128, false, first.processing},
        {0xF0002130, false, first.pending},
        {0xF0004100, false, lost(first.packageLossCounter, markLost[0])},
        {0xF0002200, true, second.bytesReceived},
        {0xF0002210, true, second.packagesReceived},
        {0xF0002218, true, second.packageLossCounter},
        {0xF0002220, false, bandwidth(second.bytesReceived, markBytes[1])},
        {0xF0004200, false, lost(second.packageLossCounter, markLost[1])},
        {0xF0002228, false, second.processing},
        {0xF0002230, false, second.pending},
        {0xF0007000, false, sleepStepping},
        {0xF0007004, false, sleepCounter},
        {0xF0007008, false, sleepShift},
        {0xF000700C, false, floatBits(avgProcessing)},
        {0xF0007010, false, static_cast<uint32_t>(loopCount - markLoops)},
    }};
}

void DataLoopPacing::markStatistics(int64_t nowNs, const IOStatistics& first,
                                    const IOStatistics& second, uint64_t loopCount) {
    markBytes = {first.bytesReceived, second.bytesReceived};
    markLost = {first.packageLossCounter, second.packageLossCounter};
    markLoops = loopCount;
    // The next statistics tick falls due one second after this call's own time, not one second
    // after the previous deadline.
    statsDeadline = nowNs + kStatisticsIntervalNs;
}

void DataLoopPacing::endModuleTick(int64_t nowNs, const IOStatistics& first,
                                   const IOStatistics& second, float maxRate) {
    tickBytes = {first.bytesReceived, second.bytesReceived};
    uint32_t base = 0x10;
    if (maxRate > 400) {
        base = 0x100;
    } else if (maxRate > 100) {
        base = 0x40;
    } else if (maxRate > 10) {
        base = 0x20;
    }
    // A faster rate gives a larger base, so sleeps come further apart, and a higher shift
    // multiplies that. For example, a rate of 150 with shift 2 gives 0x40 << 2 = 256.
    sleepStepping = base << sleepShift;
    lastRateTime = nowNs;
    moduleDeadline = nowNs + kModuleIntervalNs;
}

void DataLoopPacing::checkBurst(const IOStatistics& second) {
    // A burst on the second stream since the last tick moves the stepping to the widest base for
    // the current shift. The loop then sleeps less often until endModuleTick recomputes the
    // stepping.
    if (second.bytesReceived - tickBytes[1] > burstThreshold) {
        sleepStepping = 0x100u << sleepShift;
    }
}

}  // namespace talvo::impl
