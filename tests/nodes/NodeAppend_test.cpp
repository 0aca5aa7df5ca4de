/*
 * Exercises Node<T>::append, which decodes one record's bytes into samples for a node of value
 * type T and returns how many bytes it consumed. Each test builds a record with RecordBytes and
 * turns it into a time-stamped Seq_t. It then checks the pending sample list, the current value,
 * hasValue and, for scaling types, the GlobalState that the append writes into. Append keeps one
 * state and gating pair across calls, while expectIllegal uses fresh ones and checks the exception
 * text, its code and that the node is left unchanged. Sections cover registers, texts and related
 * types, vectors, scale factors, and types that take no format.
 */
#include "nodes/Node.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/LogCapture.h"
#include "support/RecordBytes.h"

namespace talvo {
namespace {

using test::LogCapture;
using test::RecordBytes;

// Every node here has the same path and address; only flags and index vary, and the vector tests
// use the flags to pick gathering behaviour.
template <class T>
Node<T> node(uint32_t flags = 0, uint32_t index = 0) {
    return Node<T>("/DEV1/N", 0x100, index, 0, flags);
}

// Keeps one GlobalState and TimeStampGatingState for all appends, so a test can seed state
// (frequency resolution, node index) beforehand and read back what scaling appends wrote.
struct Append {
    GlobalState state;
    TimeStampGatingState gating;
    template <class T>
    uint64_t operator()(Node<T>& n, const RecordBytes& r, uint64_t ts) {
        // Returns append's consumed byte count; r.seq(ts) stamps the record with time ts.
        return n.append(r.seq(ts), state, gating);
    }
};

// Appends that must throw leave the node as it was.
template <class T>
void expectIllegal(Node<T>& n, const RecordBytes& r, const std::string& message) {
    GlobalState state;
    TimeStampGatingState gating;
    // The pending count and hasValue are captured first, so the test can prove that the failed
    // append changed neither.
    const std::size_t before = n.pending.size();
    const bool hadValue = n.hasValue();
    try {
        n.append(r.seq(50), state, gating);
        // Reached only if append returned normally, which fails the test and names the expected
        // message.
        ADD_FAILURE() << "no exception, expected '" << message << "'";
    } catch (const QVIOInternalException& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.code(), 0x8000);
    }
    EXPECT_EQ(n.pending.size(), before);
    EXPECT_EQ(n.hasValue(), hadValue);
}

// ---------------------------------------------------------------------------------------------
// Register scheme

TEST(RegisterAppend, SingleValueNodeKeepsTheLastValueOfABlock) {
    LogCapture log;
    Append append;
    auto n = node<uint32DeviceAll>();
    RecordBytes r;
    r.u32(1).u32(2).u32(3);
    // Three 4-byte values make 12 bytes, all consumed, but only the last value, 3, is kept; the
    // drop is logged exactly once.
    EXPECT_EQ(append(n, r, 10), 12u);
    ASSERT_EQ(n.pending.size(), 1u);
    EXPECT_EQ(n.pending[0].value, 3u);
    EXPECT_EQ(n.current.value, 3u);
    EXPECT_EQ(n.current.timestamp, 10u);
    EXPECT_TRUE(n.hasValue());
    EXPECT_EQ(log.count("Dropped all but last of multiple TS-less values in one network package"),
              1u);
}

TEST(RegisterAppend, MultiValueNodesShareABlockAcrossConsecutiveAddresses) {
    // The device loop's walk: each node consumes one value, the rest goes to the next address.
    Append append;
    std::deque<Node<uint32DeviceAll>> nodes;
    for (uint32_t i = 0; i < 3; ++i)
        nodes.emplace_back("/DEV1/R", 0x100 + 4 * i, 0, 0, 0x2);
    RecordBytes r;
    r.u32(11).u32(22).u32(33);
    Seq_t seq = r.seq(5);
    for (auto& n : nodes) {
        const uint64_t used = n.append(seq, append.state, append.gating);
        EXPECT_EQ(used, 4u);
        // Advancing data and shrinking length by the consumed count hands the rest of the block to
        // the next node.
        seq.data += used;
        seq.length -= used;
    }
    EXPECT_EQ(seq.length, 0u);
    EXPECT_EQ(nodes[0].current.value, 11u);
    EXPECT_EQ(nodes[1].current.value, 22u);
    EXPECT_EQ(nodes[2].current.value, 33u);
}

TEST(RegisterAppend, TimeStampRules) {
    // {record time stamp, expected pending count, expected current value}, applied in order.
    struct Step {
        uint64_t ts;
        uint32_t value;
        std::size_t pending;
        uint32_t current;
        bool inversionLogged;
    };
    // Step three, with an older stamp, keeps current at 8 and logs both stamps; step four is newer
    // again and adds a second pending sample.
    const Step steps[] = {
        {100, 7, 1, 7, false},  // newer: new sample
        {100, 8, 1, 8, false},  // equal: replaces the last pending value
        {99, 9, 1, 8, true},    // older: dropped
        {101, 10, 2, 10, false},
    };
    Append append;
    auto n = node<uint32DeviceAll>();
    for (const Step& s : steps) {
        // A fresh capture for each step, so the inversion message is expected only for the
        // stamp-99 step.
        LogCapture log;
        RecordBytes r;
        r.u32(s.value);
        EXPECT_EQ(append(n, r, s.ts), 4u);
        EXPECT_EQ(n.pending.size(), s.pending) << s.ts;
        EXPECT_EQ(n.current.value, s.current) << s.ts;
        EXPECT_EQ(log.contains("Timestamp inversion detected, data with earlier timestamp is "
                               "dropped (/DEV1/N, 99 < 100)."),
                  s.inversionLogged);
    }
}

TEST(RegisterAppend, EqualTimeStampWithoutPendingChangesTheCurrentValueInPlace) {
    Append append;
    auto n = node<uint32DeviceAll>();
    // Current is set to time stamp 40 and value 1 with nothing pending; an equal stamp then
    // rewrites current directly without creating a sample, and still sets hasValue.
    n.current = {40, 1};
    RecordBytes r;
    r.u32(2);
    append(n, r, 40);
    EXPECT_TRUE(n.pending.empty());
    EXPECT_EQ(n.current.value, 2u);
    EXPECT_TRUE(n.hasValue());
}

TEST(RegisterAppend, OlderRecordLeavesHasValueAlone) {
    Append append;
    auto n = node<uint32DeviceAll>();
    // Only the time stamp is set, so hasValue starts false; the older record is still reported as
    // consumed (4 bytes) but neither sets the flag nor adds a sample.
    n.current.timestamp = 100;
    RecordBytes r;
    r.u32(2);
    EXPECT_EQ(append(n, r, 99), 4u);
    EXPECT_FALSE(n.hasValue());
    EXPECT_TRUE(n.pending.empty());
}

TEST(RegisterAppend, ValuesOfEveryRegisterType) {
    Append append;
    auto i32 = node<int32DeviceAll>();
    append(i32, RecordBytes().u32(0xFFFFFFFE), 1);
    // 0xFFFFFFFE read as a signed 32-bit value is -2 in two's complement.
    EXPECT_EQ(i32.current.value, -2);
    auto u64 = node<uint64DeviceAll>();
    append(u64, RecordBytes().u64(0x8000000000000001ull), 1);
    EXPECT_EQ(u64.current.value, 0x8000000000000001ull);
    auto f = node<floatDeviceAll>();
    append(f, RecordBytes().f32(1.5f), 1);
    EXPECT_EQ(f.current.value, 1.5f);
    auto d = node<doubleDeviceAll>();
    append(d, RecordBytes().f64(-2.25), 1);
    EXPECT_EQ(d.current.value, -2.25);
    auto board = node<BoardVersionDeviceAll>();
    append(board, RecordBytes().u32(0x00050201), 1);
    EXPECT_EQ(board.current.text, "5.2.A");
    auto ip = node<Ip4DeviceAll>();
    append(ip, RecordBytes().u32(0x0100A8C0), 1);
    EXPECT_EQ(ip.current.value, "192.168.0.1");
    auto mac = node<MacDeviceAll>();
    // The MAC type consumes two 32-bit words, 8 bytes in all, for one value.
    EXPECT_EQ(append(mac, RecordBytes().u32(0x33221100).u32(0x00005544), 1), 8u);
    EXPECT_EQ(mac.current.value, "00:11:22:33:44:55");
}

TEST(RegisterAppend, LengthNotAMultipleOfTheValueSizeThrows) {
    LogCapture log;
    auto n = node<uint32DeviceAll>();
    // 6 is not a multiple of the 4-byte value size; the log line names both the received and the
    // expected length.
    expectIllegal(n, RecordBytes().zeros(6), "Illegal length.");
    EXPECT_TRUE(log.contains("Got 6, expected 4"));
    auto d = node<doubleDeviceAll>();
    // 12 bytes fails the same way for the 8-byte double type.
    expectIllegal(d, RecordBytes().zeros(12), "Illegal length.");
}

// ---------------------------------------------------------------------------------------------
// Texts, labels, firmware log, sweep, frequency

RecordBytes textBlock(const std::string& text, uint32_t elementType = 6, int64_t extra = 0) {
    RecordBytes r;
    // Four header words plus 16 zero bytes make 32 bytes before the text. The third word is the
    // element type that the char-type check reads, and the fourth is the announced byte count,
    // which extra can push past the real text length. With "first" this gives 32 + 5 = 37 bytes
    // consumed.
    r.u32(1).u32(0).u32(elementType).u32(static_cast<uint32_t>(text.size() + extra)).zeros(16);
    r.text(text);
    return r;
}

TEST(TextAppend, TakesTheTextAndOverwritesWhenNotNewer) {
    Append append;
    auto n = node<StringDeviceAll>();
    EXPECT_EQ(append(n, textBlock("first"), 10), 37u);
    EXPECT_EQ(n.current.value, "first");
    // The newer stamp, 11 > 10, adds a second pending sample.
    append(n, textBlock("second"), 11);
    ASSERT_EQ(n.pending.size(), 2u);
    // Older: replaces the last sample's text, which keeps its time stamp.
    append(n, textBlock("late"), 3);
    ASSERT_EQ(n.pending.size(), 2u);
    EXPECT_EQ(n.pending[1].value, "late");
    EXPECT_EQ(n.pending[1].timestamp, 11u);
    EXPECT_EQ(n.current.value, "late");
}

TEST(TextAppend, MalformedBlocksThrow) {
    auto n = node<StringDeviceAll>();
    // 31 bytes cannot hold the 32-byte header; the message carries the node path and the received
    // length.
    expectIllegal(n, RecordBytes().zeros(31),
                  "String data is missing payload header for '/DEV1/N' (31).");
    expectIllegal(n, textBlock("abc", 2), "String content is not of char type.");
    // An extra of 1 announces 4 text bytes while only 3 follow.
    expectIllegal(n, textBlock("abc", 6, 1), "String content is bigger than block size.");
    // A byte count near 2^32 must not wrap around the length check.
    RecordBytes huge;
    huge.u32(1).u32(0).u32(6).u32(0xFFFFFFF0u).zeros(16).text("abc");
    // In 32-bit arithmetic, 0xFFFFFFF0 + 32 would come to 16, below the 35 bytes present; the test
    // expects the same rejection as for any oversized count.
    expectIllegal(n, huge, "String content is bigger than block size.");
}

TEST(TextAppend, PresetLabelFirmwareLogAndSweep) {
    LogCapture log;
    Append append;
    auto label = node<PresetLabelDeviceAll>();
    RecordBytes l;
    // The 8-byte label text plus 16 zero bytes make 24 bytes, all consumed.
    l.text("Preset A").zeros(16);
    EXPECT_EQ(append(label, l, 4), 24u);
    EXPECT_EQ(label.current.label, "Preset A");
    expectIllegal(label, RecordBytes().zeros(20), "Illegal length of PresetLabelDeviceAll.");

    auto fw = node<FwLogDeviceVorn>();
    RecordBytes f;
    // A length word of 5, the five text bytes, then 3 zero bytes of padding: 12 bytes are
    // consumed, and the text is also written to the log.
    f.u32(5).text("hello").zeros(3);
    EXPECT_EQ(append(fw, f, 4), 12u);
    EXPECT_EQ(fw.current.text, "hello");
    EXPECT_TRUE(log.contains("hello"));
    // A length of 9 followed by only 5 text bytes, and a 2-byte record too short for the length
    // word, are both rejected with the same message.
    expectIllegal(fw, RecordBytes().u32(9).text("short"), "Too small length value.");
    expectIllegal(fw, RecordBytes().zeros(2), "Too small length value.");

    auto sweep = node<SweepNodeDeviceAll>();
    // The sweep record's first word is looked up as an address in state.nodeIndex, and a hit
    // yields the registered path as the value.
    append.state.nodeIndex.add("/DEV1/OSCS/0/FREQ", 0x2000, 7);
    append(sweep, RecordBytes().u32(0x2000).u32(0), 4);
    EXPECT_EQ(sweep.current.value, "/DEV1/OSCS/0/FREQ");
    // 0x2004 is not registered, so the value becomes a placeholder name and a log line is written
    // instead of an exception.
    append(sweep, RecordBytes().u32(0x2004).u32(0), 5);
    EXPECT_EQ(sweep.current.value, "Illegal_node_name");
    EXPECT_TRUE(log.contains("Received SweepNodeDeviceAll not found"));
    // Both 3 and 2 bytes, short of the 8 bytes accepted above, are rejected.
    expectIllegal(sweep, RecordBytes().zeros(3), "Illegal length of SweepNodeDeviceAll.");
    expectIllegal(sweep, RecordBytes().zeros(2), "Illegal length of SweepNodeDeviceAll.");
}

TEST(FrequencyAppend, LastStepCountOfABlockWins) {
    Append append;
    // The resolution converts a step count to a frequency: the last count, -30, times 0.5 gives
    // -15.
    append.state.frequencyResolution = 0.5;
    auto n = node<FreqNodeDeviceVorn>();
    RecordBytes r;
    // Three signed 64-bit step counts, 24 bytes; only the last survives, as a single pending
    // sample.
    r.i64(10).i64(20).i64(-30);
    EXPECT_EQ(append(n, r, 8), 24u);
    ASSERT_EQ(n.pending.size(), 1u);
    EXPECT_EQ(n.pending[0].frequency, -15.0);
    EXPECT_EQ(n.current.frequency, -15.0);
    // 12 bytes is not a whole number of 8-byte counts.
    expectIllegal(n, RecordBytes().zeros(12), "Illegal length of FreqNodeDeviceVorn.");
}

TEST(FeatureListAppend, KeepsTheBytesAsAPendingSampleOnly) {
    Append append;
    auto n = node<FeaturesDeviceVorn>();
    RecordBytes r;
    r.u32(1).u32(2);
    // Two words, 8 bytes, are kept as one pending sample, but current is not set, so hasValue
    // stays false.
    EXPECT_EQ(append(n, r, 3), 8u);
    ASSERT_EQ(n.pending.size(), 1u);
    EXPECT_EQ(n.pending[0].words, (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(n.hasValue());
    // 6 bytes is not a whole number of 4-byte words.
    expectIllegal(n, RecordBytes().zeros(6), "Illegal length of FeaturesDeviceVorn.");
}

// ---------------------------------------------------------------------------------------------
// Vector blocks

RecordBytes vectorBlock(uint32_t count, uint32_t index, uint64_t total,
                        const std::vector<uint8_t>& payload) {
    RecordBytes r;
    // 32-byte header: block count, block index, a zero word, total byte count, an offset of index
    // * 256 words (1024 bytes per block), a zero word, then the payload from byte 32 on.
    r.u32(count).u32(index).u32(0).u64(total).u64(index * 256).u32(0).raw(payload);
    return r;
}

std::vector<uint8_t> filled(std::size_t n, uint8_t v) {
    return std::vector<uint8_t>(n, v);
}

TEST(VectorAppend, ServerHeldNodeGathersTheBlocksOfATransfer) {
    Append append;
    // NODEFLAG_VIRTUAL makes the node gather blocks into current.data, and, as the end of the test
    // shows, keep none of them as samples.
    auto n = node<VectorDeviceAll>(NODEFLAG_VIRTUAL);
    n.current.data = {9, 9};  // the previous vector
    // Total 2058: two full 1024-byte blocks plus 10 bytes in the third.
    const uint64_t total = 1024 + 1024 + 10;
    append(n, vectorBlock(3, 0, total, filled(1024, 1)), 1);
    EXPECT_FALSE(n.isComplete());
    append(n, vectorBlock(3, 1, total, filled(1024, 2)), 2);
    EXPECT_FALSE(n.isComplete());
    // Until the last block arrives, the previous vector stays in current.data.
    EXPECT_EQ(n.current.data, (std::vector<uint8_t>{9, 9}));
    append(n, vectorBlock(3, 2, total, filled(12, 3)), 3);  // 2 bytes of padding
    EXPECT_TRUE(n.isComplete());
    ASSERT_EQ(n.current.data.size(), total);  // never beyond the announced total
    EXPECT_EQ(n.current.data[0], 1);
    EXPECT_EQ(n.current.data[1024], 2);
    EXPECT_EQ(n.current.data[2048], 3);
    // The gathered vector takes the time stamp of its last block.
    EXPECT_EQ(n.current.timestamp, 3u);
    EXPECT_TRUE(n.hasValue());
    EXPECT_TRUE(n.pending.empty());  // server-held: no block is kept as a sample
}

TEST(VectorAppend, MissingMiddleBlockIsNeverReportedComplete) {
    Append append;
    // NODEFLAG_SERVERVECTOR gathers as well, but the pending count below shows that each block is
    // also kept as a sample.
    auto n = node<VectorDeviceAll>(NODEFLAG_SERVERVECTOR);
    n.current.data = {9};
    append(n, vectorBlock(3, 0, 3072, filled(1024, 1)), 1);
    append(n, vectorBlock(3, 2, 3072, filled(1024, 3)), 3);  // block 1 lost
    EXPECT_FALSE(n.isComplete());
    EXPECT_EQ(n.current.data, (std::vector<uint8_t>{9}));  // the previous vector stays
    EXPECT_EQ(n.pending.size(), 2u);  // a device node still passes its blocks on
    // The next transfer starts afresh.
    append(n, vectorBlock(1, 0, 4, filled(4, 7)), 4);
    // A one-block transfer of 4 bytes is complete at once and replaces the stale vector.
    EXPECT_TRUE(n.isComplete());
    EXPECT_EQ(n.current.data, filled(4, 7));
}

TEST(VectorAppend, DeviceNodeKeepsEachBlockAsASample) {
    Append append;
    auto n = node<VectorDeviceAll>();
    RecordBytes b = vectorBlock(2, 0, 2048, filled(1024, 5));
    // The whole record, header included, is consumed and stored as the sample's block, so
    // blockLength counts the header and the first payload byte sits at block[32].
    EXPECT_EQ(append(n, b, 6), b.size());
    ASSERT_EQ(n.pending.size(), 1u);
    const VectorDeviceAll& s = n.pending[0];
    EXPECT_TRUE(s.hasHeader);
    EXPECT_EQ(s.numBlocks, 2u);
    EXPECT_EQ(s.blockIndex, 0u);
    EXPECT_EQ(s.totalBytes, 2048u);
    EXPECT_EQ(s.blockLength, b.size());
    EXPECT_EQ(s.block[32], 5);
    EXPECT_FALSE(n.isComplete());
    EXPECT_TRUE(n.current.data.empty());  // a device node does not gather
}

// A vector longer than what is reserved for it up front is still gathered to its announced
// total, not cut at the reservation.
TEST(VectorAppend, LongVectorIsGatheredWhole) {
    GlobalState state;
    TimeStampGatingState gating;
    auto n = node<VectorDeviceAll>(NODEFLAG_SERVERVECTOR);
    // The block count is total / 1024 + 1, and the last record is cut down to its header and 8
    // payload bytes.
    const uint64_t total = kMaxServerVectorBytes + 8;
    const uint32_t blocks = static_cast<uint32_t>(total / 1024 + 1);
    RecordBytes b = vectorBlock(blocks, 0, total, filled(1024, 0));
    Seq_t seq = b.seq(7);
    for (uint32_t i = 0; i < blocks; ++i) {
        const bool last = i + 1 == blocks;
        const uint64_t offsetWords = uint64_t{256} * i;
        // One buffer is reused: header bytes 4 and 20 are patched with the block index and its
        // word offset, and the first payload byte with the index, so each block's position can be
        // checked afterwards.
        std::memcpy(b.bytes.data() + 4, &i, 4);
        std::memcpy(b.bytes.data() + 20, &offsetWords, 8);
        b.bytes[32] = static_cast<uint8_t>(i);
        seq.length = last ? 32 + 8 : b.size();
        n.append(seq, state, gating);
        // Pending samples are cleared after each block; only the gathered current.data is checked.
        n.clearPending();
    }
    EXPECT_TRUE(n.isComplete());
    ASSERT_EQ(n.current.data.size(), total);
    // The second-to-last block lands at byte 1024 * (blocks - 2), and the last block's byte at
    // total - 8, past the up-front reservation.
    EXPECT_EQ(n.current.data[uint64_t{1024} * (blocks - 2)], static_cast<uint8_t>(blocks - 2));
    EXPECT_EQ(n.current.data[total - 8], static_cast<uint8_t>(blocks - 1));
}

TEST(VectorAppend, ShortAndOverlongRecords) {
    LogCapture log;
    Append append;
    auto n = node<VectorDeviceAll>(NODEFLAG_VIRTUAL);
    // Shorter than the header fields: no header, counts as complete, nothing gathered.
    EXPECT_EQ(append(n, RecordBytes().zeros(16), 1), 16u);
    EXPECT_TRUE(n.isComplete());
    EXPECT_FALSE(n.hasValue());
    // Longer than the sample's block area: dropped with a log line, node unchanged.
    auto d = node<VectorDeviceAll>();
    // 1600 bytes exceed the sample's block area; the whole length is still reported as consumed,
    // and nothing is stored.
    EXPECT_EQ(append(d, RecordBytes().zeros(1600), 1), 1600u);
    EXPECT_TRUE(d.pending.empty());
    EXPECT_TRUE(log.contains("exceeds the block size of VectorDeviceAll"));
}

// ---------------------------------------------------------------------------------------------
// Scale factors

TEST(ScalingAppend, FactorsGoIntoTheDeviceState) {
    Append append;
    auto aux = node<scalingAuxInDeviceVorn>();
    RecordBytes a;
    // Four factors, 16 bytes, are all kept in the sample, but only the first two reach
    // state.auxInScale, which has two entries.
    a.f32(1.5f).f32(2.5f).f32(3.5f).f32(4.5f);
    EXPECT_EQ(append(aux, a, 1), 16u);
    EXPECT_EQ(append.state.auxInScale, (std::vector<double>{1.5, 2.5}));  // two inputs only
    EXPECT_EQ(aux.current.factors.size(), 4u);

    auto demod = node<scalingDemodDeviceVorn>();
    // One factor writes only demodScale[0]; the other demodulators keep their default 1.0.
    append(demod, RecordBytes().f32(0.5f), 1);
    EXPECT_EQ(append.state.demodScale[0], 0.5);
    EXPECT_EQ(append.state.demodScale[1], 1.0);

    auto boxcar = node<scalingBoxcarDeviceVorn>();
    RecordBytes b;
    // Each boxcar entry is a float scale, a signed 64-bit offset and a zero word, 16 bytes in all;
    // three entries are kept in the sample while the state takes the first two.
    b.f32(2.0f).i64(-7).u32(0).f32(3.0f).i64(9).u32(0).f32(4.0f).i64(1).u32(0);
    append(boxcar, b, 1);
    EXPECT_EQ(append.state.boxcarScale, (std::vector<double>{2.0, 3.0}));
    EXPECT_EQ(append.state.boxcarOffset, (std::vector<int64_t>{-7, 9}));
    EXPECT_EQ(boxcar.current.scales.size(), 3u);

    auto pid = node<scalingPIDDeviceVorn>();
    RecordBytes p;
    // One PID entry (value scale, error scale, shift offset) fills index 0 only; index 1 keeps its
    // default.
    p.f32(0.5f).f32(0.25f).i64(200);
    append(pid, p, 1);
    EXPECT_EQ(append.state.pidValueScale[0], 0.5);
    EXPECT_EQ(append.state.pidErrorScale[0], 0.25);
    EXPECT_EQ(append.state.pidShiftOffset[0], 200);
    EXPECT_EQ(append.state.pidValueScale[1], 1.0);
}

TEST(ScalingAppend, LengthRules) {
    auto aux = node<scalingAuxInDeviceVorn>();
    // Each length is not a whole number of entries: 4 bytes per aux or demod factor, 16 per boxcar
    // or PID entry.
    expectIllegal(aux, RecordBytes().zeros(6), "Illegal length of scalingAuxInDeviceVorn.");
    auto demod = node<scalingDemodDeviceVorn>();
    expectIllegal(demod, RecordBytes().zeros(5), "Illegal length of scalingDemodDeviceVorn.");
    auto boxcar = node<scalingBoxcarDeviceVorn>();
    expectIllegal(boxcar, RecordBytes().zeros(12), "Illegal length of scalingBoxcarDeviceVorn.");
    auto pid = node<scalingPIDDeviceVorn>();
    expectIllegal(pid, RecordBytes().zeros(20), "Illegal length of scalingPIDDeviceVorn.");
}

TEST(ScalingAppend, OlderRecordChangesNeitherSampleNorState) {
    Append append;
    auto demod = node<scalingDemodDeviceVorn>();
    demod.current.timestamp = 10;
    // Stamp 9 is older than current's 10, so the record is dropped before any factor reaches the
    // state.
    append(demod, RecordBytes().f32(0.5f), 9);
    EXPECT_EQ(append.state.demodScale[0], 1.0);
    EXPECT_TRUE(demod.pending.empty());
}

// ---------------------------------------------------------------------------------------------
// Types that take nothing, and empty records

TEST(Append, TypesWithoutAFormatReturnTheLengthAndChangeNothing) {
    // The same 8 zero bytes go to three types that decode nothing; each reports all 8 bytes
    // consumed, and only the UpdateLengthDevicePellon node sets hasValue.
    Append append;
    RecordBytes r;
    r.zeros(8);
    auto pid = node<StreamPIDDeviceVorn>();
    EXPECT_EQ(append(pid, r, 1), 8u);
    EXPECT_FALSE(pid.hasValue());
    auto single = node<SingleDemodDeviceVorn>();
    EXPECT_EQ(append(single, r, 1), 8u);
    EXPECT_TRUE(single.pending.empty());
    auto update = node<UpdateLengthDevicePellon>();
    EXPECT_EQ(append(update, r, 1), 8u);
    EXPECT_TRUE(update.hasValue());  // marks the node answered
}

TEST(Append, EmptyRecordConsumesNothing) {
    Append append;
    const RecordBytes empty;
    auto u = node<uint32DeviceAll>();
    // With no bytes, every type returns 0; the text, vector and counter types do not throw over a
    // missing header, and no node gets a value.
    EXPECT_EQ(append(u, empty, 1), 0u);
    auto s = node<StringDeviceAll>();
    EXPECT_EQ(append(s, empty, 1), 0u);
    auto v = node<VectorDeviceAll>();
    EXPECT_EQ(append(v, empty, 1), 0u);
    auto c = node<CntDeviceAll>();
    EXPECT_EQ(append(c, empty, 1), 0u);
    EXPECT_FALSE(u.hasValue() || s.hasValue() || v.hasValue() || c.hasValue());
}

}  // namespace
}  // namespace talvo
