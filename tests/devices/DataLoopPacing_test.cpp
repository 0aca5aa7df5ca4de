/*
 * Tests DataLoopPacing's tick arithmetic through its public fields. It checks how the sleep
 * stepping follows the received byte rate and the average processing, and when module ticks fall
 * due. It also checks how often countPass asks for a sleep, how a burst on the second stream
 * raises the stepping, and the order and values of the loop statistics. Times are nanosecond
 * counts.
 */
#include "devices/DataLoopPacing.h"

#include <cstring>

#include <gtest/gtest.h>

using namespace talvo;
using namespace talvo::impl;

namespace {

IOStatistics bytes(uint64_t count) {
    IOStatistics s;
    s.bytesReceived = count;
    return s;
}

// The statistics carry float values as raw bits; the low 32 bits are reinterpreted here.
float asFloat(uint64_t bits) {
    const uint32_t narrow = static_cast<uint32_t>(bits);
    float value = 0;
    std::memcpy(&value, &narrow, sizeof value);
    return value;
}

// One 10 ms tick after a first tick at 0; returns the resulting sleep stepping.
uint32_t steppingAfter(uint64_t bytesInTick, float avgProcessing, bool secondStream) {
    DataLoopPacing pacing;
    const IOStatistics none;
    pacing.endModuleTick(0, none, none, pacing.beginModuleTick(0, none, none));
    // Set after the first tick, so only the 10 ms tick sees it.
    pacing.avgProcessing = avgProcessing;
    const IOStatistics data = bytes(bytesInTick);
    const IOStatistics& first = secondStream ? none : data;
    const IOStatistics& second = secondStream ? data : none;
    pacing.endModuleTick(10'000'000, first, second,
                         pacing.beginModuleTick(10'000'000, first, second));
    return pacing.sleepStepping;
}

TEST(DataLoopPacing, SteppingFollowsRateAndProcessing) {
    // 10 ms: 400 Mibit/s are 524288 bytes, 100 are 131072, 10 are 13107.2.
    struct Case {
        uint64_t bytes;
        float avgProcessing;
        uint32_t stepping;
    } cases[] = {
        {0, 0, 0x10},       {13107, 0, 0x10},       {13108, 0, 0x20}, {131073, 0, 0x40},
        {524289, 0, 0x100}, {0, 5.6f, 0x100},       {0, 2.3f, 0x20},  {0, 3.4f, 0x40},
        {0, 4.5f, 0x80},    {524289, 5.6f, 0x1000},
    };
    // Each case runs with the data on the first stream and again on the second, expecting the same
    // stepping. A count must lie strictly above a rate to step up: 13107 is below 13107.2 and
    // gives 0x10, while 13108 gives 0x20. Likewise 131073 gives 0x40 and 524289 gives 0x100, and
    // rate and processing together give more than either alone.
    for (const Case& c : cases) {
        for (bool second : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.bytes << " " << c.avgProcessing << " " << second);
            EXPECT_EQ(c.stepping, steppingAfter(c.bytes, c.avgProcessing, second));
        }
    }
}

TEST(DataLoopPacing, FirstTickWithoutDataGivesSixteen) {
    DataLoopPacing pacing;
    // Before any tick the stepping is 128 and both ticks are due at once.
    EXPECT_EQ(128u, pacing.sleepStepping);
    EXPECT_TRUE(pacing.moduleTickDue(1));
    EXPECT_TRUE(pacing.statisticsTickDue(1));
    const IOStatistics none;
    pacing.endModuleTick(5'000'000'000, none, none,
                         pacing.beginModuleTick(5'000'000'000, none, none));
    EXPECT_EQ(0x10u, pacing.sleepStepping);
    // After the tick at 5 s, the next one is due only strictly after 10 ms: not at 5'010'000'000,
    // but one nanosecond later.
    EXPECT_FALSE(pacing.moduleTickDue(5'010'000'000));
    EXPECT_TRUE(pacing.moduleTickDue(5'010'000'001));
    EXPECT_EQ(0x10000u, pacing.burstThreshold);
}

TEST(DataLoopPacing, SleepsOnceEverySteppingPlusTwoPasses) {
    DataLoopPacing pacing;
    pacing.sleepStepping = 0x10;
    int sleeps = 0;
    int lastSleep = -1;
    // With stepping 0x10, sleeps come every 18 passes, so 72 passes give exactly four.
    for (int pass = 0; pass < 18 * 4; ++pass) {
        if (pacing.countPass()) {
            if (lastSleep >= 0) {
                EXPECT_EQ(18, pass - lastSleep);
            }
            lastSleep = pass;
            ++sleeps;
        }
    }
    EXPECT_EQ(4, sleeps);
}

TEST(DataLoopPacing, BurstOnSecondStreamRaisesStepping) {
    DataLoopPacing pacing;
    const IOStatistics none;
    pacing.endModuleTick(0, none, none, pacing.beginModuleTick(0, none, none));
    // A nonzero shift turns burst watching on. 0x10000 bytes equals the threshold and changes
    // nothing, while 0x10001 exceeds it, raises the stepping to 0x200 and ends the watching.
    pacing.sleepShift = 1;
    ASSERT_TRUE(pacing.watchesBursts());
    pacing.checkBurst(bytes(0x10000));
    EXPECT_EQ(0x10u, pacing.sleepStepping);
    pacing.checkBurst(bytes(0x10001));
    EXPECT_EQ(0x200u, pacing.sleepStepping);
    EXPECT_FALSE(pacing.watchesBursts());
}

TEST(DataLoopPacing, StatisticsValuesInFanOutOrder) {
    DataLoopPacing pacing;
    IOStatistics first;
    first.bytesReceived = 3 << 17;
    first.packagesReceived = 40;
    first.packageLossCounter = 2;
    first.processing = 5;
    first.pending = 6;
    IOStatistics second;
    second.bytesReceived = 1 << 16;
    second.packagesReceived = 41;
    second.packageLossCounter = 0;
    second.processing = 7;
    second.pending = 8;
    pacing.sleepStepping = 0x40;
    pacing.sleepCounter = 9;
    pacing.sleepShift = 2;
    pacing.avgProcessing = 2.5f;
    // Mark at time 0 with 1 << 17 bytes on the first stream, nothing on the second, and 100 as the
    // last value.
    pacing.markStatistics(0, bytes(1 << 17), IOStatistics{}, 100);
    const LoopStatistics values = pacing.statistics(first, second, 175);

    const uint32_t addresses[] = {0xF0002100, 0xF0002110, 0xF0002118, 0xF0002120, 0xF0002128,
                                  0xF0002130, 0xF0004100, 0xF0002200, 0xF0002210, 0xF0002218,
                                  0xF0002220, 0xF0004200, 0xF0002228, 0xF0002230, 0xF0007000,
                                  0xF0007004, 0xF0007008, 0xF000700C, 0xF0007010};
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(addresses[i], values[i].address) << i;
        // Only the three raw counters of each stream are wide.
        EXPECT_EQ(i == 0 || i == 1 || i == 2 || i == 7 || i == 8 || i == 9, values[i].wide) << i;
    }
    EXPECT_EQ(3u << 17, values[0].bits);
    EXPECT_EQ(40u, values[1].bits);
    EXPECT_EQ(2u, values[2].bits);
    EXPECT_FLOAT_EQ(2.0f, asFloat(values[3].bits));  // bytes since the mark x 2^-17
    EXPECT_EQ(5u, values[4].bits);
    EXPECT_EQ(6u, values[5].bits);
    EXPECT_EQ(1u, values[6].bits);  // lost since the mark
    // Second stream: 1 << 16 bytes since a mark of zero, times 2^-17, is 0.5.
    EXPECT_FLOAT_EQ(0.5f, asFloat(values[10].bits));
    EXPECT_EQ(0u, values[11].bits);
    EXPECT_EQ(7u, values[12].bits);
    EXPECT_EQ(8u, values[13].bits);
    EXPECT_EQ(0x40u, values[14].bits);
    EXPECT_EQ(9u, values[15].bits);
    EXPECT_EQ(2u, values[16].bits);
    EXPECT_FLOAT_EQ(2.5f, asFloat(values[17].bits));
    // 175 minus the mark's 100.
    EXPECT_EQ(75u, values[18].bits);

    pacing.markStatistics(0, first, second, 175);
    // Marking again with the same inputs leaves every since-the-mark difference at zero.
    const LoopStatistics quiet = pacing.statistics(first, second, 175);
    EXPECT_EQ(0u, quiet[6].bits);
    EXPECT_FLOAT_EQ(0.0f, asFloat(quiet[3].bits));
    EXPECT_EQ(0u, quiet[18].bits);
    // With the mark taken at time 0, the next statistics fall due one second later.
    EXPECT_EQ(1'000'000'000, pacing.statsDeadline);
}

}  // namespace
