/*
 * Checks the start-up contents of GlobalState, the lookup and ordering rules of NodeIndex, and how
 * TimeStampGatingState's entries start out. The first test pins every default a device state has
 * before any data arrives, so a changed default shows up here. The second test registers three
 * nodes and shows that a repeated path or address is refused, that lookups are exact, and that
 * iteration runs in address order. The third test shows that all eleven gating entries start
 * inactive and that GATE_COUNTER selects the last of them.
 */
#include "nodes/GlobalState.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvo {
namespace {

TEST(GlobalStateTest, DefaultsAreThoseOfADeviceBeforeConnect) {
    const GlobalState state;
    EXPECT_EQ(state.minFrequency, 0.0);
    EXPECT_EQ(state.maxFrequency, 6.0e7);
    EXPECT_EQ(state.demodScale, std::vector<double>(8, 1.0));
    EXPECT_EQ(state.boxcarScale, std::vector<double>(2, 1.0));
    EXPECT_EQ(state.boxcarOffset, std::vector<int64_t>(2, 0));
    EXPECT_EQ(state.pidValueScale, std::vector<double>(4, 1.0));
    EXPECT_EQ(state.pidErrorScale, std::vector<double>(4, 1.0));
    EXPECT_EQ(state.pidShiftOffset, std::vector<int64_t>(4, 0));
    EXPECT_EQ(state.auxInScale, std::vector<double>(2, 10.0));
    EXPECT_EQ(state.predecoder, nullptr);
    EXPECT_EQ(state.predecodedDemodSamples, nullptr);
    EXPECT_TRUE(state.nodeIndex.empty());
    EXPECT_TRUE(state.modules.empty());
    EXPECT_FALSE(state.modulesActive);
    EXPECT_EQ(state.clockBase, 1.8e9);
    EXPECT_EQ(state.scopeFormat, 1u);
    EXPECT_EQ(state.frequencyResolution, 1.0);
    EXPECT_EQ(state.phaseResolution, 1.0);
}

TEST(GlobalStateTest, NodeIndexFindsByPathAndByAddress) {
    NodeIndex index;
    EXPECT_TRUE(index.add("/DEV1/OSCS/0/FREQ", 0x3000, 7));
    EXPECT_TRUE(index.add("/DEV1/SIGOUTS/0/ON", 0xF0000000, 2));
    EXPECT_TRUE(index.add("/DEV1/DEMODS/0/RATE", 0x1000, 4));
    // The first registration of a path or an address wins.
    EXPECT_FALSE(index.add("/DEV1/OSCS/0/FREQ", 0x4000, 5));
    // Refused because address 0x3000 already belongs to /DEV1/OSCS/0/FREQ, even though this path
    // is new.
    EXPECT_FALSE(index.add("/DEV1/OTHER", 0x3000, 5));
    EXPECT_EQ(index.size(), 3u);

    const NodeIndexEntry* byPath = index.findByPath("/DEV1/OSCS/0/FREQ");
    ASSERT_NE(byPath, nullptr);
    EXPECT_EQ(byPath->address, 0x3000u);
    EXPECT_EQ(byPath->valueTypeCode, 7);
    // Path lookup is case-sensitive: the lower-case spelling finds nothing.
    EXPECT_EQ(index.findByPath("/dev1/oscs/0/freq"), nullptr);
    // A refused add leaves no entry behind under its path.
    EXPECT_EQ(index.findByPath("/DEV1/OTHER"), nullptr);

    const NodeIndexEntry* byAddress = index.findByAddress(0x1000);
    ASSERT_NE(byAddress, nullptr);
    EXPECT_EQ(byAddress->path, "/DEV1/DEMODS/0/RATE");
    EXPECT_EQ(index.findByAddress(0x4000), nullptr);

    // Unsigned address order.
    std::vector<uint32_t> order;
    for (const NodeIndexEntry& e : index)
        order.push_back(e.address);
    // This is not insertion order: 0x1000 was added last but comes first, and 0xF0000000 sorts
    // after 0x3000.
    EXPECT_EQ(order, (std::vector<uint32_t>{0x1000, 0x3000, 0xF0000000}));

    index.clear();
    EXPECT_TRUE(index.empty());
    // After clear, lookup by address finds nothing either.
    EXPECT_EQ(index.findByAddress(0x1000), nullptr);
}

TEST(GlobalStateTest, GatingStartsInactive) {
    TimeStampGatingState gating;
    ASSERT_EQ(gating.entries.size(), 11u);
    for (const TimeStampGatingEntry& e : gating.entries) {
        EXPECT_FALSE(e.active);
        EXPECT_EQ(e.gateTimestamp, 0u);
    }
    gating[GATE_COUNTER].active = true;
    gating[GATE_COUNTER].gateTimestamp = 500;
    // GATE_COUNTER selects entries[10], and operator[] gives write access to that entry.
    EXPECT_TRUE(gating.entries[10].active);
    EXPECT_EQ(gating.entries[10].gateTimestamp, 500u);
}

}  // namespace
}  // namespace talvo
