/*
 * Checks how device records are routed into node maps. appendRegisterBlock spreads a block of
 * 32-bit words over nodes at consecutive addresses, and matchSessionReply hands a reply to the
 * session request it answers. Registers supplies the node map, global state and gating state these
 * calls share, with a counter that shows when node callbacks fire. The session tests work on
 * cloned nodes from sessionOver, set the request fields by hand, then feed replies whose id,
 * address or length differ one at a time.
 */
#include "devices/RecordRouting.h"

#include <memory>

#include <gtest/gtest.h>

#include "devices/SessionDataImpl.h"
#include "nodes/GlobalState.h"
#include "nodes/NodeRegistry.h"
#include "nodes/NodeTypedAccess.h"
#include "support/LogCapture.h"
#include "support/RecordBytes.h"

using namespace talvo;
using namespace talvo::impl;
using talvo::test::RecordBytes;

namespace {

// Returns the newest pending sample's value, or 0xDEADBEEF when the node is not a uint32 node or
// holds no samples, so a write that never happened fails the comparison instead of reading as 0.
uint32_t lastValue(const NodeMap& map, uint32_t address) {
    auto node = std::dynamic_pointer_cast<Node<uint32DeviceAll>>(map.at(address));
    return node && !node->pending.empty() ? node->pending.back().value : 0xDEADBEEF;
}

// Four multivalue uint32 nodes at 0x100, 0x104, 0x108 and 0x200; with no node at 0x10C, block
// tests can run past the last node.
struct Registers {
    NodeMap map;
    GlobalState state;
    TimeStampGatingState gating;
    int callbacks = 0;

    Registers() {
        NodeRegistry registry(map, 0);
        for (uint32_t address : {0x100u, 0x104u, 0x108u, 0x200u}) {
            // Each node's callback bumps the counter of this object, so callback counts show which
            // nodes a call reached.
            addNode<uint32DeviceAll>(registry, "/DEV1234/R" + std::to_string(address), address, 0,
                                     uint32DeviceAll{}, NODEFLAG_MULTIVALUE,
                                     [this](NodeBase&) { ++callbacks; });
        }
    }
};

TEST(RecordRouting, RegisterBlockFillsConsecutiveNodes) {
    Registers r;
    RecordBytes bytes;
    bytes.u32(11).u32(22).u32(33);
    // Each word goes 4 bytes further on: 11 to 0x100, 22 to 0x104, 33 to 0x108, and with the last
    // argument true each filled node's callback fires once.
    appendRegisterBlock(r.map, bytes.seq(5, 0x100), r.state, r.gating, true);
    EXPECT_EQ(11u, lastValue(r.map, 0x100));
    EXPECT_EQ(22u, lastValue(r.map, 0x104));
    EXPECT_EQ(33u, lastValue(r.map, 0x108));
    EXPECT_EQ(3, r.callbacks);

    // A session map: no callbacks. Data past the last node (0x10C has none) is dropped.
    RecordBytes longer;
    longer.u32(44).u32(55).u32(66).u32(77);
    // The answer flag is masked off before lookup, so the words start at 0x104: 44 and 55 land on
    // 0x104 and 0x108, 66 and 77 find no node, and false keeps the counter at 3.
    appendRegisterBlock(r.map, longer.seq(6, 0x104 | kSeqAddressAnswer), r.state, r.gating, false);
    EXPECT_EQ(44u, lastValue(r.map, 0x104));
    EXPECT_EQ(55u, lastValue(r.map, 0x108));
    EXPECT_EQ(3, r.callbacks);

    // Unknown address: nothing changes.
    appendRegisterBlock(r.map, bytes.seq(7, 0x300), r.state, r.gating, true);
    EXPECT_EQ(3, r.callbacks);
}

// The session gets its own clones, so replies written into it never touch the Registers nodes.
std::shared_ptr<SessionDataImpl> sessionOver(const NodeMap& source) {
    NodeMap copies;
    for (const auto& entry : source) {
        copies[entry.first] = entry.second->cloneShared();
    }
    return std::make_shared<SessionDataImpl>(std::move(copies));
}

TEST(RecordRouting, ReplyCompletesTheWaitingRequestAndSyncGates) {
    Registers r;
    auto session = sessionOver(r.map);
    RecordBytes bytes;
    bytes.u32(99);
    Seq_t reply = bytes.seq(4242, 0x200 | kSeqAddressAnswer);
    reply.id = 17;

    // Runs one request without and then with gate reset, setting every request field again each
    // time because a matched reply clears them.
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        session->gatingState = TimeStampGatingState{};
        session->requestAddress = 0x200;
        session->requestHasReference = true;
        session->requestWaiting = true;
        session->resetGating = sync;
        session->requestReference = 17;
        session->requestResult = r.map.at(0x200)->cloneShared();

        Seq_t other = reply;
        other.id = 18;  // another request's answer
        // Id 18 differs from requestReference 17, so the reply is refused and the request stays
        // waiting.
        EXPECT_FALSE(matchSessionReply(*session, other, r.state));
        EXPECT_TRUE(session->requestWaiting);

        EXPECT_TRUE(matchSessionReply(*session, reply, r.state));
        EXPECT_FALSE(session->requestWaiting);
        EXPECT_FALSE(session->resetGating);
        NodeMap result{{0x200, session->requestResult}};
        EXPECT_EQ(99u, lastValue(result, 0x200));
        // With resetGating set each gate opens at the reply's timestamp 4242; without it gates
        // stay inactive with timestamp 0.
        for (const TimeStampGatingEntry& gate : session->gatingState.entries) {
            EXPECT_EQ(sync, gate.active);
            EXPECT_EQ(sync ? 4242u : 0u, gate.gateTimestamp);
        }
        // Answered once: a late copy of the same reply finds nothing waiting.
        EXPECT_FALSE(matchSessionReply(*session, reply, r.state));
    }
}

TEST(RecordRouting, ReplyLengthMismatchIsLoggedAndDelivered) {
    talvo::test::LogCapture log;
    Registers r;
    auto session = sessionOver(r.map);
    session->requestAddress = 0x200;
    session->requestHasReference = true;
    session->requestWaiting = true;
    session->requestReference = 3;
    session->requestResult = r.map.at(0x200)->cloneShared();
    RecordBytes bytes;
    bytes.u32(7).u32(8);
    Seq_t reply = bytes.seq(1, 0x200 | kSeqAddressAnswer);
    reply.id = 3;
    // Two words where the referenced node takes one: both mismatch messages are logged, yet the
    // reply still counts as matched and the first word, 7, is stored.
    EXPECT_TRUE(matchSessionReply(*session, reply, r.state));
    EXPECT_TRUE(log.contains("referenced response block contains more than one value"));
    EXPECT_TRUE(
        log.contains("Expected referenced data length does not match the response block "
                     "data length - type mismatch?"));
    NodeMap result{{0x200, session->requestResult}};
    EXPECT_EQ(7u, lastValue(result, 0x200));
}

TEST(RecordRouting, AsyncReadReplyLandsInTheCollectingMap) {
    Registers r;
    auto session = sessionOver(r.map);
    // An in-flight read under reply id 9 that expects address 0x104 and fills a clone of that
    // node.
    session->inFlightReads[9] = {0x104, r.map.at(0x104)->cloneShared(), 5};
    RecordBytes bytes;
    bytes.u32(123);
    Seq_t reply = bytes.seq(1, 0x108 | kSeqAddressAnswer);
    reply.id = 9;
    EXPECT_FALSE(matchSessionReply(*session, reply, r.state));  // address differs
    reply.address = 0x104 | kSeqAddressAnswer;
    // Once id and address agree the entry leaves inFlightReads and its node goes into collecting,
    // marked as holding an async reply.
    EXPECT_TRUE(matchSessionReply(*session, reply, r.state));
    EXPECT_TRUE(session->inFlightReads.empty());
    ASSERT_EQ(1u, session->collecting.count(0x104));
    EXPECT_EQ(123u, lastValue(session->collecting, 0x104));
    EXPECT_TRUE(hasAsyncReplies(*session->collecting.at(0x104)));
}

}  // namespace
