/*
 * Checks three typed helpers over Node<T>. hasAsyncReplies reports queued replies.
 * takeOverAsyncReplies moves them between two nodes of the same value type. dropSamplesUpTo
 * removes pending samples up to a time stamp. A mismatched value type throws std::bad_cast and
 * leaves both nodes as they were. Dropping lowers the node's send position so that it still counts
 * only samples already sent.
 */
#include "nodes/NodeTypedAccess.h"

#include <cstdint>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(NodeTypedAccess, RepliesMoveInFrontOfTheReceiversOwn) {
    Node<uint32DeviceAll> from("/A", 4, 0, 0, 0);
    Node<uint32DeviceAll> to("/A", 4, 0, 0, 0);
    // A new node has no queued replies.
    EXPECT_FALSE(hasAsyncReplies(from));
    from.setDouble(1, 10);
    from.queueAsyncReply(1);
    to.setDouble(2, 20);
    to.queueAsyncReply(2);
    EXPECT_TRUE(hasAsyncReplies(from));
    takeOverAsyncReplies(from, to);
    EXPECT_FALSE(hasAsyncReplies(from));
    std::vector<AsyncReplyRecord> replies;
    // Taking replies at 20 returns both: the moved reply with tag 1 comes before the receiver's
    // own tag 2.
    to.takeAsyncReplies(20, replies);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].tag, 1u);
    EXPECT_EQ(replies[1].tag, 2u);
    EXPECT_EQ(to.pending.size(), 1u);  // the receiver's samples are its own
}

TEST(NodeTypedAccess, AnotherValueTypeChangesNothing) {
    Node<uint32DeviceAll> from("/A", 4, 0, 0, 0);
    Node<doubleDeviceAll> to("/A", 4, 0, 0, 0);
    from.setDouble(1, 10);
    from.queueAsyncReply(1);
    EXPECT_THROW(takeOverAsyncReplies(from, to), std::bad_cast);
    EXPECT_TRUE(hasAsyncReplies(from));
    EXPECT_FALSE(hasAsyncReplies(to));
}

template <class T>
std::vector<uint64_t> stampsOf(const Node<T>& node) {
    std::vector<uint64_t> stamps;
    for (const T& sample : node.pending) {
        stamps.push_back(sample.timestamp);
    }
    return stamps;
}

// The samples a sync at 20 holds back: every gated stream kind drops what is stamped at or
// before the gate; a setting keeps its samples.
TEST(NodeTypedAccess, DropsGatedStreamSamplesUpToTheGate) {
    Node<SingleDemodDeviceVorn> demod("/S", 0xF0000000, 0, 0, 0);
    Node<PwaDeviceVorn> pwa("/P", 0x100, 0, 0, 0);
    Node<doubleDeviceAll> setting("/D", 0x200, 0, 0, 0);
    for (uint64_t stamp : {10u, 20u, 21u, 30u}) {
        demod.pending.emplace_back();
        demod.pending.back().timestamp = stamp;
        pwa.pending.emplace_back();
        pwa.pending.back().timestamp = stamp;
        setting.pending.emplace_back();
        setting.pending.back().timestamp = stamp;
    }
    demod.sentIndex = 3;  // 10, 20 and 21 went to the client already
    // 10 and 20 are at or before 20. Two of the three sent samples go, so the send position drops
    // from 3 to 1.
    EXPECT_EQ(dropSamplesUpTo(demod, 20), 2u);
    EXPECT_EQ(stampsOf(demod), (std::vector<uint64_t>{21, 30}));
    EXPECT_EQ(demod.sentIndex, 1u);
    EXPECT_EQ(dropSamplesUpTo(pwa, 20), 2u);
    EXPECT_EQ(stampsOf(pwa), (std::vector<uint64_t>{21, 30}));
    // A setting node returns 0 and keeps all four samples.
    EXPECT_EQ(dropSamplesUpTo(setting, 20), 0u);
    EXPECT_EQ(stampsOf(setting), (std::vector<uint64_t>{10, 20, 21, 30}));
    // Nothing in demod is stamped at or before 5 now that 21 comes first.
    EXPECT_EQ(dropSamplesUpTo(demod, 5), 0u);
}

}  // namespace
}  // namespace talvo
