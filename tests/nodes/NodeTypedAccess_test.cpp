#include "nodes/NodeTypedAccess.h"

#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(NodeTypedAccess, RepliesMoveInFrontOfTheReceiversOwn) {
    Node<uint32DeviceAll> from("/A", 4, 0, 0, 0);
    Node<uint32DeviceAll> to("/A", 4, 0, 0, 0);
    EXPECT_FALSE(hasAsyncReplies(from));
    from.setDouble(1, 10);
    from.queueAsyncReply(1);
    to.setDouble(2, 20);
    to.queueAsyncReply(2);
    EXPECT_TRUE(hasAsyncReplies(from));
    takeOverAsyncReplies(from, to);
    EXPECT_FALSE(hasAsyncReplies(from));
    std::vector<AsyncReplyRecord> replies;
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

}  // namespace
}  // namespace talvo
