/*
 * Tests the node model that holds one device value and its queue of pending samples. Nodes are
 * built directly or through `fresh`, filled by pushing or stamping samples, and then checked field
 * by field. Several tests drive a sequence of calls whose order matters: queueing async replies
 * before releasing them by sent time stamp, setting then clearing the scope response flags, and
 * building vector blocks from the current value. The checks cover identity kept by construction
 * and cloning, which state a clone drops, how vectors split into headered blocks, and which node
 * types answer a string query.
 */
#include "nodes/Node.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Builds a node without a change callback at path "/dev1/N", address 0x100, index 0 and number 7;
// only the flags vary between callers.
template <class T>
std::unique_ptr<Node<T>> fresh(uint32_t flags = 0) {
    return std::make_unique<Node<T>>("/dev1/N", 0x100, 0, 7, flags);
}

uint64DeviceAll u64(uint64_t ts, uint64_t v) {
    return uint64DeviceAll{ts, v};
}

TEST(NodeModel, ConstructorsKeepIdentityAndStartWithoutValue) {
    int calls = 0;
    // The callback adds the node's number to `calls`, so one run leaves 12 and shows the callback
    // receives this node.
    Node<uint32DeviceAll> node("/dev1/A", 0xF0000000u, 3, 12, uint32DeviceAll{9, 5}, 0x9,
                               [&](NodeBase& n) { calls += static_cast<int>(n.number); });
    EXPECT_EQ(node.path, "/dev1/A");
    EXPECT_EQ(node.address, 0xF0000000u);
    EXPECT_EQ(node.index, 3u);
    EXPECT_EQ(node.number, 12u);
    EXPECT_EQ(node.flags, 0x9u);
    EXPECT_EQ(node.current.timestamp, 9u);
    EXPECT_EQ(node.current.value, 5u);
    EXPECT_FALSE(node.hasValue());  // a value given at construction is not a received one
    // A new node starts with a buffer hint of 2048 samples; the predecoded-demod tests in
    // StreamSamples_test show the hint doubling from this value.
    EXPECT_EQ(node.bufferHint, 2048u);
    EXPECT_EQ(node.lowUseCount, 0u);
    EXPECT_EQ(node.lowUseSince, 0);
    EXPECT_FALSE(node.responseFlag);
    EXPECT_FALSE(node.responseDeferred);
    EXPECT_EQ(node.sentIndex, 0u);
    EXPECT_EQ(node.vectorWriteState, nullptr);
    node.runChangeCallback();
    EXPECT_EQ(calls, 12);

    auto plain = fresh<uint32DeviceAll>();
    plain->runChangeCallback();  // no callback: nothing happens
    EXPECT_FALSE(plain->changeCallback);
}

TEST(NodeModel, CloneNodeCopiesIdentityValueAndFlagOnly) {
    Node<doubleDeviceAll> node("/dev1/D", 0x20, 1, 4, doubleDeviceAll{3, 1.5}, 0x2,
                               [](NodeBase&) {});
    // After `updateCurrent` the newest pending sample, time stamp 4 and value 2.5, becomes the
    // current value and counts as received.
    node.pending.push_back(doubleDeviceAll{4, 2.5});
    node.updateCurrent();
    node.queueAsyncReply(77);
    node.sentIndex = 1;
    // The source has a pending sample, a queued async reply, a send position of 1 and a callback;
    // the clone keeps none of these, only identity, flags and the current value with its received
    // state.
    auto copy = node.cloneNode();
    auto& c = dynamic_cast<Node<doubleDeviceAll>&>(*copy);
    EXPECT_EQ(c.path, "/dev1/D");
    EXPECT_EQ(c.address, 0x20u);
    EXPECT_EQ(c.index, 1u);
    EXPECT_EQ(c.number, 4u);
    EXPECT_EQ(c.flags, 0x2u);
    EXPECT_EQ(c.current.value, 2.5);
    EXPECT_EQ(c.current.timestamp, 4u);
    EXPECT_TRUE(c.hasValue());
    EXPECT_TRUE(c.isEmpty());
    EXPECT_TRUE(c.asyncReplies.empty());
    EXPECT_FALSE(c.changeCallback);
    EXPECT_EQ(c.sentIndex, 0u);
}

TEST(NodeModel, AsyncRepliesAreReleasedInQueueOrderOnceTheirSampleIsSent) {
    auto node = fresh<uint64DeviceAll>();
    // A reply is tied to the newest pending sample, so with no pending samples there is nothing to
    // tie it to and the call is dropped.
    node->queueAsyncReply(1);  // nothing pending: never answered
    EXPECT_TRUE(node->asyncReplies.empty());

    node->pending.push_back(u64(10, 0));
    node->queueAsyncReply(1);
    node->pending.push_back(u64(5, 0));
    node->queueAsyncReply(2);

    std::vector<AsyncReplyRecord> out;
    // Replies are released from the front only while the front entry's sample time stamp is at or
    // below the sent time stamp, so 7 and 9 release nothing even though the second entry (5) is
    // already covered.
    node->takeAsyncReplies(7, out);  // the first entry (10) holds back the later one (5)
    EXPECT_TRUE(out.empty());
    node->takeAsyncReplies(9, out);
    EXPECT_TRUE(out.empty());
    node->takeAsyncReplies(10, out);  // equal is enough
    ASSERT_EQ(out.size(), 2u);
    // The released record carries the sample's time stamp in `value`, command 6, result 0 and the
    // tag given when queueing; its own `timestamp` stays 0.
    EXPECT_EQ(out[0].timestamp, 0u);
    EXPECT_EQ(out[0].value, 10u);
    EXPECT_EQ(out[0].command, 6);
    EXPECT_EQ(out[0].result, 0);
    EXPECT_EQ(out[0].tag, 1u);
    EXPECT_EQ(out[1].value, 5u);
    EXPECT_EQ(out[1].tag, 2u);
    EXPECT_TRUE(node->asyncReplies.empty());

    // The record as the session sends it.
    uint8_t bytes[24];
    // The first 24 bytes of the record are compared against a fixed byte image, so any change to
    // the field order or sizes of the record fails here.
    std::memcpy(bytes, &out[1], sizeof bytes);
    const uint8_t expected[24] = {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,
                                  0, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

TEST(NodeModel, SetTimestampStampsPendingSamplesOrTheCurrentValue) {
    auto node = fresh<uint64DeviceAll>();
    // With nothing pending, only the current value is stamped, and it is still not treated as
    // received.
    node->setTimestamp(50);
    EXPECT_EQ(node->current.timestamp, 50u);
    EXPECT_FALSE(node->hasValue());

    node->pending = {u64(1, 11), u64(2, 22)};
    // With pending samples, every one of them is stamped and the last becomes the current value,
    // which then counts as received.
    node->setTimestamp(60);
    EXPECT_EQ(node->pending[0].timestamp, 60u);
    EXPECT_EQ(node->pending[1].timestamp, 60u);
    EXPECT_EQ(node->current.value, 22u);
    EXPECT_EQ(node->current.timestamp, 60u);
    EXPECT_TRUE(node->hasValue());

    auto vector = fresh<VectorDeviceAll>();
    vector->pending.emplace_back();
    // A vector node stamps only its current value and leaves pending blocks and the received state
    // alone.
    vector->setTimestamp(70);
    EXPECT_EQ(vector->current.timestamp, 70u);
    EXPECT_EQ(vector->pending[0].timestamp, 0u);
    EXPECT_FALSE(vector->hasValue());

    auto scope = fresh<ScopeDeviceAll>();
    scope->pending.emplace_back();
    // A scope node ignores the call entirely: neither the current value nor pending samples
    // change.
    scope->setTimestamp(80);
    EXPECT_EQ(scope->current.timestamp, 0u);
    EXPECT_EQ(scope->pending[0].timestamp, 0u);
}

TEST(NodeModel, AllPendingSentComparesTheSendPosition) {
    auto node = fresh<uint32DeviceAll>();
    // Everything is sent when the send position is at or beyond the pending count, so an empty
    // list with position 0 passes and position 3 over two samples passes.
    EXPECT_TRUE(node->allPendingSent());
    node->pending.resize(2);
    EXPECT_FALSE(node->allPendingSent());
    node->sentIndex = 1;
    EXPECT_FALSE(node->allPendingSent());
    node->sentIndex = 3;
    EXPECT_TRUE(node->allPendingSent());
    node->clearPending();  // keeps the send position and the storage
    EXPECT_TRUE(node->allPendingSent());
    EXPECT_EQ(node->sentIndex, 3u);
    EXPECT_GE(node->pending.capacity(), 2u);
}

TEST(NodeModel, PushCurrentAddsTheCurrentValueAsNewestSample) {
    Node<StringDeviceAll> node("/s", 1, 0, 0, StringDeviceAll(4, "abc"), 0);
    // Each call appends a copy of the current value, so two calls give two equal samples with the
    // current time stamp 4.
    node.pushCurrent();
    node.pushCurrent();
    ASSERT_EQ(node.pending.size(), 2u);
    EXPECT_EQ(node.pending[1].value, "abc");
    EXPECT_EQ(node.pending[1].timestamp, 4u);
}

// A vector value goes out as one pending block per 1024 payload bytes.
TEST(NodeModel, PushCurrentSplitsAVectorIntoBlocks) {
    auto node = fresh<VectorDeviceAll>();
    node->current.timestamp = 99;
    node->current.elementType = 2;
    node->pushCurrent();
    // Even with no data, one 32-byte header block goes out so the receiver still gets the element
    // type and time stamp.
    ASSERT_EQ(node->pending.size(), 1u);  // an empty vector: a header alone
    EXPECT_EQ(node->pending[0].blockLength, 32u);
    EXPECT_EQ(node->pending[0].timestamp, 99u);
    EXPECT_FALSE(node->pending[0].hasHeader);

    node->clearPending();
    node->current.data.resize(2048);
    for (size_t i = 0; i < node->current.data.size(); ++i) {
        node->current.data[i] = static_cast<uint8_t>(i * 7);
    }
    node->pushCurrent();
    ASSERT_EQ(node->pending.size(), 2u);
    for (uint32_t b = 0; b < 2; ++b) {
        const VectorDeviceAll& block = node->pending[b];
        EXPECT_EQ(block.blockLength, 32u + 1024u);
        EXPECT_EQ(block.timestamp, 99u);
        uint32_t header[8];
        std::memcpy(header, block.block.data(), sizeof header);
        // Header words 0, 1, 2, 3 and 5 are checked; the remaining words are not asserted here.
        EXPECT_EQ(header[0], 2u);        // blocks
        EXPECT_EQ(header[1], b);         // index
        EXPECT_EQ(header[2], 2u);        // element type
        EXPECT_EQ(header[3], 2048u);     // total bytes
        // The offset is counted in 4-byte words: block 1 starts 1024 bytes in, which is 256 words.
        EXPECT_EQ(header[5], 256u * b);  // offset in words
        EXPECT_EQ(0,
                  std::memcmp(block.block.data() + 32, node->current.data.data() + 1024 * b, 1024));
    }

    node->clearPending();
    node->current.data.resize(1025);
    node->pushCurrent();
    ASSERT_EQ(node->pending.size(), 2u);
    // 1025 bytes need two blocks; the second carries one payload byte, rounded up to 4, giving 32
    // + 4.
    EXPECT_EQ(node->pending[1].blockLength, 32u + 4u);  // one byte padded to a word
}

TEST(NodeModel, ScopeResponseIsDeferredUntilTheLastSegment) {
    auto scope = fresh<ScopeDeviceAll>();
    // The deferral only applies when the scope value has a valid header; otherwise the flag
    // behaves as on any other node.
    scope->setResponseFlag();  // no valid header: set at once
    EXPECT_TRUE(scope->responseFlag);
    scope->clearResponseFlag();
    EXPECT_FALSE(scope->responseFlag);

    scope->current.valid = true;
    scope->current.segmentCount = 3;
    scope->current.segmentIndex = 0;
    // Index 0 of 3 segments is not the last (the last is 2), so the response is deferred instead
    // of set.
    scope->setResponseFlag();
    EXPECT_FALSE(scope->responseFlag);
    EXPECT_TRUE(scope->responseDeferred);

    scope->current.segmentIndex = 2;
    // At the last segment the response flag is set while the deferred mark stays set until cleared
    // separately.
    scope->setResponseFlag();
    EXPECT_TRUE(scope->responseFlag);
    EXPECT_TRUE(scope->responseDeferred);
    scope->clearResponseFlag();  // the response flag first
    EXPECT_FALSE(scope->responseFlag);
    EXPECT_TRUE(scope->responseDeferred);
    scope->clearResponseFlag();  // then the deferred one
    EXPECT_FALSE(scope->responseDeferred);

    // The last index is taken as count minus one, and with count 0 that is 0xFFFFFFFF in 32 bits,
    // so index 5 is never the last.
    scope->current.segmentCount = 0;  // bound 0xFFFFFFFF: any index defers
    scope->current.segmentIndex = 5;
    scope->setResponseFlag();
    EXPECT_TRUE(scope->responseDeferred);
    EXPECT_FALSE(scope->responseFlag);

    auto plain = fresh<uint32DeviceAll>();
    plain->setResponseFlag();
    EXPECT_TRUE(plain->responseFlag);
    plain->clearResponseFlag();
    EXPECT_FALSE(plain->responseFlag);
}

TEST(NodeModel, VectorCompletionFollowsItsWriteState) {
    auto vector = fresh<VectorDeviceAll>();
    // A vector node with no write state yet is complete.
    EXPECT_TRUE(vector->isComplete());
    EXPECT_TRUE(vector->isVector());
    // `vectorState()` gives the state object owned by `vectorWriteState`, and `isComplete` reads
    // its `complete` field.
    vector->vectorState().complete = false;
    EXPECT_FALSE(vector->isComplete());
    EXPECT_EQ(&vector->vectorState(), vector->vectorWriteState.get());
}

TEST(NodeModel, NodeStringValueAnswersOnlyPlainTextNodes) {
    std::shared_ptr<NodeBase> text =
        std::make_shared<Node<StringDeviceAll>>("/s", 1, 0, 0, StringDeviceAll("hello"), 0);
    std::shared_ptr<NodeBase> ip =
        std::make_shared<Node<Ip4DeviceAll>>("/i", 2, 0, 0, Ip4DeviceAll("10.0.0.1"), 0);
    std::shared_ptr<NodeBase> number = std::make_shared<Node<uint32DeviceAll>>("/u", 3, 0, 0, 0);
    // Only a plain text node answers; an IPv4 node, a numeric node and a null pointer all give the
    // empty string.
    EXPECT_EQ(nodeStringValue(text), "hello");
    EXPECT_EQ(nodeStringValue(ip), "");
    EXPECT_EQ(nodeStringValue(number), "");
    EXPECT_EQ(nodeStringValue(nullptr), "");
}

}  // namespace
}  // namespace talvo
