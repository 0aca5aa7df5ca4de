/*
 * Tests that DemodSampleFanOut hands each decoded demodulator record only to the sample nodes a
 * session's map holds. A run is begin, then per record an append for each session followed by
 * resolve, then one finish. Each record is built with the test helpers and decoded into the global
 * state by the installed predecoder. It is then offered to every session with that session's own
 * gating state.
 */
#include "devices/DemodSampleFanOut.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "nodes/GlobalState.h"
#include "nodes/PredecoderDemodSample.h"
#include "support/RecordBytes.h"

using namespace talvo;
using namespace talvo::impl;
using talvo::test::RecordBytes;

namespace {

// Keyed as kDemodSampleNodeBase + d, so a map lookup with that key finds demodulator d's node.
std::shared_ptr<Node<SingleDemodDeviceVorn>> sampleNode(uint32_t d) {
    return std::make_shared<Node<SingleDemodDeviceVorn>>(
        "/DEV1234/DEMODS/" + std::to_string(d) + "/SAMPLE", kDemodSampleNodeBase + d, d, 0, 0xD);
}

Node<SingleDemodDeviceVorn>& sample(NodeMap& map, uint32_t d) {
    // map.at throws on a missing key and the reference cast throws on another node type, so
    // absence is checked with count.
    return dynamic_cast<Node<SingleDemodDeviceVorn>&>(*map.at(kDemodSampleNodeBase + d));
}

TEST(DemodSampleFanOut, SamplesReachSubscribedNodesOnly) {
    GlobalState state;
    auto predecoder = installDemodPredecoder(state);
    TimeStampGatingState gatingA, gatingB;
    NodeMap sessionA{{kDemodSampleNodeBase, sampleNode(0)},
                     {kDemodSampleNodeBase + 1, sampleNode(1)}};
    NodeMap sessionB{{kDemodSampleNodeBase + 1, sampleNode(1)}};

    // Two records: demodulators 0 and 1, then only 1.
    RecordBytes both = talvo::test::demodHead(1000, 0x3);
    talvo::test::demodBlock(both, (5 << 10) | 3, 0, 0);
    talvo::test::demodBlock(both, (6 << 10) | 3, 0, 0);
    RecordBytes second = talvo::test::demodHead(1064, 0x2);
    talvo::test::demodBlock(second, (7 << 10) | 3, 0, 0);

    DemodSampleFanOut fanOut;
    fanOut.begin(2, 4);
    for (const RecordBytes* bytes : {&both, &second}) {
        const Seq_t record = bytes->seq(0, kDemodRecordAddress);
        // Cleared before each record so the state holds only that record's decoded blocks.
        predecoder->clear();
        predecoder->decode(record, state);
        fanOut.append(0, sessionA, record, state, gatingA);
        fanOut.append(1, sessionB, record, state, gatingB);
        fanOut.resolve();
    }
    fanOut.finish();

    // Session A's node 0 takes only the first record, its node 1 both; session B gains no node for
    // demodulator 0.
    EXPECT_EQ(1u, sample(sessionA, 0).pending.size());
    EXPECT_EQ(2u, sample(sessionA, 1).pending.size());
    EXPECT_EQ(2u, sample(sessionB, 1).pending.size());
    EXPECT_EQ(0u, sessionB.count(kDemodSampleNodeBase));
    for (Node<SingleDemodDeviceVorn>* node :
         {&sample(sessionA, 0), &sample(sessionA, 1), &sample(sessionB, 1)}) {
        EXPECT_TRUE(node->hasValue());
        // The current value is the last pending sample, here the second record's timestamp 1064
        // for demodulator 1.
        EXPECT_EQ(node->pending.back().timestamp, node->current.timestamp);
    }
    EXPECT_EQ(1064u, sample(sessionB, 1).current.timestamp);
}

// After the first record only the filled slots are visited: a session between two others that
// holds no sample node takes nothing, and each node takes every record of its demodulator.
TEST(DemodSampleFanOut, ResolvedSlotsKeepEachSessionsOwnNodes) {
    GlobalState state;
    auto predecoder = installDemodPredecoder(state);
    TimeStampGatingState gating[3];
    NodeMap sessions[3] = {
        {{kDemodSampleNodeBase, sampleNode(0)}, {kDemodSampleNodeBase + 2, sampleNode(2)}},
        {},
        {{kDemodSampleNodeBase + 2, sampleNode(2)}},
    };
    DemodSampleFanOut fanOut;
    fanOut.begin(3, 4);
    // Five records at timestamps 1000 + 64 i, the last being 1256; each carries a block for
    // demodulators 0, 1 and 2.
    for (uint64_t i = 0; i < 5; ++i) {
        RecordBytes bytes = talvo::test::demodHead(1000 + 64 * i, 0x7);
        for (uint32_t d = 0; d < 3; ++d) {
            talvo::test::demodBlock(bytes, (static_cast<uint32_t>(i + d) << 10) | 3, 0, 0);
        }
        const Seq_t record = bytes.seq(0, kDemodRecordAddress);
        predecoder->clear();
        predecoder->decode(record, state);
        for (std::size_t k = 0; k < 3; ++k) {
            fanOut.append(k, sessions[k], record, state, gating[k]);
        }
        fanOut.resolve();
    }
    fanOut.finish();
    EXPECT_EQ(5u, sample(sessions[0], 0).pending.size());
    EXPECT_EQ(5u, sample(sessions[0], 2).pending.size());
    // The empty middle session is offered every record and stays empty.
    EXPECT_TRUE(sessions[1].empty());
    EXPECT_EQ(5u, sample(sessions[2], 2).pending.size());
    EXPECT_EQ(1256u, sample(sessions[2], 2).current.timestamp);
}

}  // namespace
