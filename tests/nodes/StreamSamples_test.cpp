/*
 * Tests how nodes of each stream type turn a raw record, or predecoded samples, into pending
 * samples. A record is given to `append` together with the global scaling state and the time-stamp
 * gating table. Each record type has a fixed length that is checked before anything is stored, and
 * a wrong length throws without touching the node. The gating table holds one entry per stream:
 * while an entry is armed, records or sample lists whose time stamp is not newer than the gate are
 * dropped, and the first newer one clears the entry.
 */
#include "nodes/Node.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "nodes/PredecoderDemodSample.h"
#include "nodes/ServerModuleBase.h"
#include "support/LogCapture.h"
#include "support/NullModule.h"
#include "support/RecordBytes.h"

namespace talvo {
namespace {

using test::demodBlock;
using test::demodHead;
using test::LogCapture;
using test::RecordBytes;

// The per-step scale of demodulator x and y, as also pinned in PredecoderDemodSample_test.
const double K = 3.14018491736755e-16;

template <class T>
Node<T> node(uint32_t index = 0) {
    // The index picks which entry of the per-index settings (demodulator, boxcar and PID scales)
    // the node uses.
    return Node<T>("/DEV1/S", 0x100, index, 0, 0x4C);
}

struct Streams : ::testing::Test {
    template <class T>
    uint64_t append(Node<T>& n, const RecordBytes& r, uint64_t ts = 0) {
        // Returns the bytes consumed, which the tests compare with the record length.
        return n.append(r.seq(ts), state, gating);
    }
    // Arms one gating entry: records at or before `gate` are dropped until a newer one arrives.
    void arm(std::size_t entry, uint64_t gate) { gating[entry] = {true, gate}; }

    GlobalState state;
    TimeStampGatingState gating;
};

template <class T>
void expectIllegal(Node<T>& n, const RecordBytes& r, const std::string& message) {
    GlobalState state;
    TimeStampGatingState gating;
    try {
        // Uses a fresh state and gating table, so a length error cannot depend on the fixture's
        // settings.
        n.append(r.seq(), state, gating);
        ADD_FAILURE() << "expected '" << message << "'";
    } catch (const QVIOInternalException& e) {
        EXPECT_EQ(e.message(), message);
    }
    // A length error must leave the node with no pending samples and no received value.
    EXPECT_TRUE(n.pending.empty());
    EXPECT_FALSE(n.hasValue());
}

// ---------------------------------------------------------------------------------------------
// Demodulator records

TEST_F(Streams, DemodulatorRecordFillsThePresentDemodulatorsOnly) {
    state.demodScale[2] = 4.0;
    state.frequencyResolution = 0.5;
    // Mask 0x05 selects demodulators 0 and 2; unlike the predecoder, one node sample holds all
    // eight demodulators side by side.
    RecordBytes r = demodHead(1234, 0x05, 0x11, 0x22, 16384, 0);
    demodBlock(r, 0x403, 0x400, 0x100000000ll);
    demodBlock(r, 0x801, -0x400, 0x30007);
    ASSERT_EQ(r.size(), 72u);
    auto n = node<DemodNodeDeviceVorn>();
    EXPECT_EQ(append(n, r), 72u);
    ASSERT_EQ(n.pending.size(), 1u);
    const DemodNodeDeviceVorn& s = n.pending[0];
    EXPECT_EQ(s.timestamp, 1234u);
    EXPECT_EQ(s.mask, 0x05);
    EXPECT_EQ(s.statusB, 0x11u);
    EXPECT_EQ(s.statusA, 0x22u);
    EXPECT_EQ(s.auxIn0, 5.0);
    EXPECT_EQ(s.x[0], 1024 * K);
    EXPECT_EQ(s.y[0], 1024 * K);
    // The third word 0x100000000 has 65536 steps above bit 16, times resolution 0.5 and multiplier
    // 3 from x's low bits.
    EXPECT_EQ(s.frequency[0], 65536 * 0.5 * 3);
    EXPECT_EQ(s.phase[0], 0.0);
    // The demodulator scale applies to x and y only: 0x801 gives value 2048 and multiplier 1, and
    // the frequency 3 x 0.5 x 1 is unscaled.
    EXPECT_EQ(s.x[2], 2048 * K * 4.0);
    EXPECT_EQ(s.y[2], -1024 * K * 4.0);
    EXPECT_EQ(s.frequency[2], 3 * 0.5 * 1);
    EXPECT_EQ(s.phase[2], 7.0);
    for (int k : {1, 3, 4, 5, 6, 7}) {
        EXPECT_EQ(s.x[k], 0.0);
        EXPECT_EQ(s.frequency[k], 0.0);
    }
    EXPECT_TRUE(n.hasValue());
}

TEST_F(Streams, DemodulatorRecordCutShortKeepsWhatFits) {
    LogCapture log;
    RecordBytes r = demodHead(1, 0x03);
    demodBlock(r, 0x401, 0, 0);
    r.zeros(8);
    auto n = node<DemodNodeDeviceVorn>();
    // Head 24 + one block 24 + 8 stray bytes = 56; demodulator 0 is kept and the broken block logs
    // once.
    EXPECT_EQ(append(n, r), 56u);
    ASSERT_EQ(n.pending.size(), 1u);
    EXPECT_EQ(n.pending[0].x[0], 1024 * K);
    EXPECT_EQ(log.count("attempt to read beyond buffer boundary"), 1u);

    RecordBytes head = demodHead(2, 0x01);
    head.bytes.resize(20);
    // A record shorter than the head is consumed without producing a sample.
    EXPECT_EQ(append(n, head), 20u);
    EXPECT_EQ(n.pending.size(), 1u);  // no head, no sample
}

// ---------------------------------------------------------------------------------------------
// Predecoded demodulator samples

struct PredecodedDemod : Streams {
    PredecodedDemod() { predecoder = installDemodPredecoder(state); }

    // Each time stamp becomes one record for demodulator 0 whose x is the time stamp shifted by
    // ten, so x reads back as ts x 1024 x K.
    void decode(std::initializer_list<uint64_t> timestamps) {
        predecoder->clear();
        for (uint64_t ts : timestamps) {
            RecordBytes r = demodHead(ts, 0x01);
            demodBlock(r, static_cast<int64_t>(ts) << 10, 0, 0);
            predecoder->decode(r.seq(), state);
        }
    }
    uint64_t take(Node<SingleDemodDeviceVorn>& n, uint32_t channel = 0) {
        // The 48 zero bytes only stand in for the record length; the samples come from the
        // predecoder's lists.
        return n.appendPredecoded(record.seq(), channel, state, gating);
    }

    std::shared_ptr<PredecoderDemodSample> predecoder;
    RecordBytes record = RecordBytes().zeros(48);
};

TEST_F(PredecodedDemod, CopiesTheChannelsSamplesAndLeavesTheCurrentValue) {
    decode({10, 20, 30});
    auto n = node<SingleDemodDeviceVorn>();
    EXPECT_EQ(take(n), 48u);
    ASSERT_EQ(n.pending.size(), 3u);
    EXPECT_EQ(n.pending[2].timestamp, 30u);
    EXPECT_EQ(n.pending[2].x, 30 * 1024 * K);
    // Samples are only queued here; `commitLastSample` is what moves the last one into the current
    // value.
    EXPECT_FALSE(n.hasValue());  // commitLastSample follows once the pass is done
    n.commitLastSample();
    EXPECT_EQ(n.current.timestamp, 30u);
    // Another channel has no samples; a channel beyond the lists is ignored.
    auto other = node<SingleDemodDeviceVorn>();
    EXPECT_EQ(take(other, 1), 48u);
    // Channel 1 has an empty list, and channel 8 is beyond the eight lists; both consume the
    // record and add nothing.
    EXPECT_EQ(take(other, 8), 48u);
    EXPECT_TRUE(other.pending.empty());
}

TEST_F(PredecodedDemod, GatingPerSampleList) {
    // {gate, samples, expected taken time stamps, gate still active}
    struct Case {
        uint64_t gate;
        std::vector<uint64_t> samples;
        std::vector<uint64_t> taken;
        bool stillActive;
    };
    const Case cases[] = {
        {500, {400, 600}, {}, true},           // a stale first sample ends the list
        {500, {500, 600}, {}, true},           // equal is stale
        {500, {600, 400}, {600, 400}, false},  // a newer sample opens the gate for the rest
    };
    for (const Case& c : cases) {
        predecoder->clear();
        for (uint64_t ts : c.samples) {
            RecordBytes r = demodHead(ts, 0x01);
            demodBlock(r, 0, 0, 0);
            predecoder->decode(r.seq(), state);
        }
        arm(GATE_DEMOD, c.gate);
        auto n = node<SingleDemodDeviceVorn>();
        take(n);
        std::vector<uint64_t> taken;
        for (const auto& s : n.pending)
            taken.push_back(s.timestamp);
        EXPECT_EQ(taken, c.taken) << c.samples[0];
        EXPECT_EQ(gating[GATE_DEMOD].active, c.stillActive) << c.samples[0];
    }
}

TEST_F(PredecodedDemod, ReservesAheadAndDoublesTheHintUnderLoad) {
    decode({1});
    auto n = node<SingleDemodDeviceVorn>();
    take(n);
    // The first take reserves room for the hint of 2048 samples ahead.
    EXPECT_GE(n.pending.capacity(), 2048u);
    EXPECT_EQ(n.bufferHint, 2048u);
    n.pending.resize(2048);
    // With 2048 samples already pending, the hint doubles to 4096 and that much room is reserved.
    take(n);
    EXPECT_EQ(n.bufferHint, 4096u);
    EXPECT_GE(n.pending.capacity(), 4096u);
}

// ---------------------------------------------------------------------------------------------
// Impedance samples from a server module's output holder

using FakeModule = test::NullModule;

TEST_F(Streams, ImpedanceSamplesAreCopiedFromTheModulesOutput) {
    auto holder = std::make_shared<TargetNodeWrapperImpedance>();
    // The first sample fills every field; the second sets only its time stamp and first value,
    // leaving the rest at their defaults.
    holder->samples = {{10, 1.0, 2.0, 1e3, 0.0, 0x1, 0x2, 3, 4, 5, 6}, {20, 7.0}};
    auto module = std::make_shared<FakeModule>();
    module->setOutput(holder);
    auto bare = std::make_shared<FakeModule>();  // no output holder
    auto other = std::make_shared<FakeModule>();
    other->setOutput(std::make_shared<TargetNodeWrapper>());  // not an impedance holder
    // The channel indexes this module list: 0 has no output holder, 1 has the impedance holder, 2
    // has a holder of another type.
    state.modules = {bare, module, other};

    const RecordBytes record = RecordBytes().zeros(48);
    auto n = node<ImpedanceDeviceAll>();
    EXPECT_EQ(n.appendPredecoded(record.seq(), 1, state, gating), 48u);
    ASSERT_EQ(n.pending.size(), 2u);
    EXPECT_EQ(n.pending[0].realZ, 1.0);
    EXPECT_EQ(n.pending[0].bias, 6.0);
    // Unlike predecoded demodulator samples, the last copied sample becomes the current value
    // straight away.
    EXPECT_EQ(n.current.timestamp, 20u);
    EXPECT_TRUE(n.hasValue());
    EXPECT_EQ(holder->samples.size(), 2u);  // the holder keeps its samples

    // Channel 3 is beyond the three modules; this channel and channels 0 and 2 consume the record
    // without adding anything.
    for (uint32_t channel : {0u, 2u, 3u}) {
        auto empty = node<ImpedanceDeviceAll>();
        EXPECT_EQ(empty.appendPredecoded(record.seq(), channel, state, gating), 48u);
        EXPECT_TRUE(empty.pending.empty()) << channel;
        EXPECT_FALSE(empty.hasValue()) << channel;
    }
}

// ---------------------------------------------------------------------------------------------
// Arithmetic unit, auxiliary inputs, boxcars, PID streams, counters, digital I/O

RecordBytes auBlock(uint32_t n, uint64_t t0, uint32_t dt, float scale,
                    const std::vector<int64_t>& raw) {
    // Layout: count (4 bytes), first time stamp (8), step (4) and scale (4), then one 8-byte raw
    // value per sample, so two samples make 20 + 16 = 36 bytes.
    RecordBytes r;
    r.u32(n).u64(t0).u32(dt).f32(scale);
    for (int64_t v : raw)
        r.i64(v);
    return r;
}

TEST_F(Streams, ArithmeticUnitBlock) {
    auto n = node<AuDeviceVorn>();
    EXPECT_EQ(append(n, auBlock(2, 1000, 8, 2.0f, {0x800, 0x100})), 36u);
    ASSERT_EQ(n.pending.size(), 2u);
    EXPECT_EQ(n.pending[0].timestamp, 1000u);
    // Each sample's time stamp is the first one plus its index times the step: 1000 and 1000 + 8.
    EXPECT_EQ(n.pending[1].timestamp, 1008u);
    // The factor is formed in single precision before widening, so the expected value must round
    // the same way.
    const float factor = 2.0f * 0x1.6a09e6p-52f;  // single-precision product
    EXPECT_EQ(n.pending[0].value, 2048.0 * static_cast<double>(factor));
    EXPECT_TRUE(std::isnan(n.pending[1].value));  // bit 8 marks an invalid sample
    // The current value is the last sample, so it is NaN as well.
    EXPECT_TRUE(std::isnan(n.current.value));

    auto bad = node<AuDeviceVorn>();
    // A count of 2 needs 36 bytes but only 28 are given.
    expectIllegal(bad, auBlock(2, 1, 1, 1.0f, {1}), "Illegal length of AuDeviceVorn.");
    // 19 bytes cannot even hold the 20-byte header.
    expectIllegal(bad, RecordBytes().zeros(19), "Illegal length of AuDeviceVorn.");
    // A count near 2^32 must not wrap the length check.
    expectIllegal(bad, auBlock(0xFFFFFFFFu, 1, 1, 1.0f, {1}), "Illegal length of AuDeviceVorn.");
}

TEST_F(Streams, AuxiliaryInputsBoxcarsAndPidStreams) {
    auto aux = node<AuxInNodeDeviceVorn>();
    RecordBytes a;
    // An 8-byte time stamp followed by two 16-bit inputs at 10 V over 32768 counts: 16384 gives
    // 5.0 and -32768 gives -10.0.
    a.u64(7).i16(16384).i16(-32768);
    EXPECT_EQ(append(aux, a), 12u);
    EXPECT_EQ(aux.current.ch0, 5.0);
    EXPECT_EQ(aux.current.ch1, -10.0);

    state.boxcarScale[1] = 0.5;
    state.boxcarOffset[1] = 10;
    auto box = node<BoxcarDeviceVorn>(1);
    RecordBytes b;
    // The raw boxcar value is shifted by 16 bits, so this record carries 100.
    b.u64(3).i64(int64_t{100} << 16);
    append(box, b);
    EXPECT_EQ(box.current.value, 55.0);  // (100 + 10) x 0.5, offset added before scaling
    auto outside = node<BoxcarDeviceVorn>(2);
    // The record is consumed but a node at index 2 stores nothing.
    EXPECT_EQ(append(outside, b), 16u);
    EXPECT_TRUE(outside.pending.empty());
    EXPECT_FALSE(outside.hasValue());

    // One PID record feeds three nodes, each taking its own value.
    state.pidValueScale[0] = 0.5;
    state.pidErrorScale[0] = 2.0;
    state.pidShiftOffset[0] = 200;
    RecordBytes p;
    // An 8-byte time stamp followed by two 8-byte values; the value node reads the first (1000 x
    // 0.5) and the error node the second (-3 x 2.0).
    p.u64(9).i64(1000).i64(-3);
    auto value = node<StreamPIDValueDeviceVorn>();
    auto error = node<StreamPIDErrorDeviceVorn>();
    auto shift = node<StreamPIDShiftDeviceVorn>();
    append(value, p);
    append(error, p);
    append(shift, p);
    EXPECT_EQ(value.current.value, 500.0);
    EXPECT_EQ(error.current.value, -6.0);
    // The shift node uses `pidShiftOffset`, not `pidValueScale` alone, so its result differs from
    // the value node's 500.
    EXPECT_EQ(shift.current.value, 400.0);
    auto farPid = node<StreamPIDValueDeviceVorn>(4);
    append(farPid, p);
    // A PID node at index 4 consumes the record but gets no value.
    EXPECT_FALSE(farPid.hasValue());
}

TEST_F(Streams, CounterAndDigitalIo) {
    auto cnt = node<CntDeviceAll>();
    RecordBytes c;
    // 16 bytes: time stamp, two 16-bit fields and a 32-bit count; the test checks the second
    // 16-bit field as `extra`.
    c.u64(5).u16(0xFFFF).u16(0x1234).u32(99);
    EXPECT_EQ(append(cnt, c), 16u);
    EXPECT_EQ(cnt.current.count, 99u);
    EXPECT_EQ(cnt.current.extra, 0x1234);
    auto dio = node<DioNodeDeviceVorn>();
    RecordBytes d;
    // 12 bytes: time stamp and a 32-bit bit mask.
    d.u64(6).u32(0xA5);
    EXPECT_EQ(append(dio, d), 12u);
    EXPECT_EQ(dio.current.bits, 0xA5u);
}

TEST_F(Streams, LengthRules) {
    auto aux = node<AuxInNodeDeviceVorn>();
    // Each length here is not a whole number of records of the type's fixed size (12, 16, 24, 16
    // and 12 bytes).
    expectIllegal(aux, RecordBytes().zeros(13), "Illegal length of AuxInNodeDeviceVorn.");
    auto box = node<BoxcarDeviceVorn>();
    expectIllegal(box, RecordBytes().zeros(15), "Illegal length of BoxcarDeviceVorn.");
    auto value = node<StreamPIDValueDeviceVorn>();
    expectIllegal(value, RecordBytes().zeros(25), "Illegal length of StreamPIDDeviceVorn.");
    auto error = node<StreamPIDErrorDeviceVorn>();
    expectIllegal(error, RecordBytes().zeros(23), "Illegal length of StreamPIDDeviceVorn.");
    auto shift = node<StreamPIDShiftDeviceVorn>();
    // 8 bytes are less than one 24-byte PID record.
    expectIllegal(shift, RecordBytes().zeros(8), "Illegal length of StreamPIDDeviceVorn.");
    auto cnt = node<CntDeviceAll>();
    expectIllegal(cnt, RecordBytes().zeros(17), "Illegal length of CntDeviceAll.");
    auto dio = node<DioNodeDeviceVorn>();
    expectIllegal(dio, RecordBytes().zeros(11), "Illegal length of DioNodeDeviceVorn.");
}

// ---------------------------------------------------------------------------------------------
// Gating: before, at and after the gate, per record and per block

std::vector<uint64_t> stamps(const std::vector<BoxcarDeviceVorn>& samples) {
    // Collects time stamps so the gating tests can compare which samples were kept.
    std::vector<uint64_t> out;
    for (const auto& s : samples)
        out.push_back(s.timestamp);
    return out;
}

TEST_F(Streams, GatingPerRecordSkipsStaleRecordsUntilTheFirstNewerOne) {
    arm(GATE_BOXCAR, 500);
    RecordBytes b;
    for (uint64_t ts : {400, 500, 600, 450})
        b.u64(ts).i64(0);
    auto box = node<BoxcarDeviceVorn>();
    append(box, b);
    // 400 is stale and 500 is stale because equal counts as not newer; 600 clears the gate, so the
    // older 450 after it is kept.
    EXPECT_EQ(stamps(box.pending), (std::vector<uint64_t>{600, 450}));
    EXPECT_FALSE(gating[GATE_BOXCAR].active);
    // Another stream's entry is not touched.
    arm(GATE_AUXIN, 500);
    // Appending boxcar records reads and clears only the boxcar entry.
    append(box, b);
    EXPECT_TRUE(gating[GATE_AUXIN].active);
}

TEST_F(Streams, GatingPerBlockUsesTheFirstTimeStamp) {
    struct Case {
        uint64_t first;
        bool taken;
    };
    for (const Case& c : {Case{499, false}, Case{500, false}, Case{501, true}}) {
        arm(GATE_COUNTER, 500);
        RecordBytes r;
        // Two counter records; the second (900) is newer than the gate but is dropped with the
        // first whenever the first is stale.
        r.u64(c.first).u32(0).u32(1).u64(900).u32(0).u32(2);  // later record is newer
        auto cnt = node<CntDeviceAll>();
        append(cnt, r);
        // The whole block is taken or dropped on its first time stamp: 499 and 500 drop both
        // records, 501 takes both.
        EXPECT_EQ(cnt.pending.size(), c.taken ? 2u : 0u) << c.first;
        EXPECT_EQ(gating[GATE_COUNTER].active, !c.taken) << c.first;

        arm(GATE_AU, 500);
        auto au = node<AuDeviceVorn>();
        append(au, auBlock(1, c.first, 1, 1.0f, {0}));
        EXPECT_EQ(au.pending.size(), c.taken ? 1u : 0u) << c.first;

        arm(GATE_DEMOD, 500);
        auto demod = node<DemodNodeDeviceVorn>();
        // A demodulator head with an empty mask still makes a sample when it passes the gate.
        append(demod, demodHead(c.first, 0));
        EXPECT_EQ(demod.pending.size(), c.taken ? 1u : 0u) << c.first;
        EXPECT_EQ(demod.hasValue(), c.taken);
    }
}

TEST_F(Streams, GatingOfAuxInputsDigitalIoAndPid) {
    arm(GATE_AUXIN, 100);
    arm(GATE_DIO, 100);
    arm(GATE_PID_VALUE, 100);
    arm(GATE_PID_ERROR, 100);
    arm(GATE_PID_SHIFT, 100);
    RecordBytes a, d, p;
    // In each stream the record at 100 is stale and the one at 101 passes and clears that stream's
    // entry.
    for (uint64_t ts : {100, 101}) {
        a.u64(ts).u32(0);
        d.u64(ts).u32(0);
        // PID records are 24 bytes and the other two streams 12 bytes, so each stream reads its
        // own record size.
        p.u64(ts).i64(0).i64(0);
    }
    auto aux = node<AuxInNodeDeviceVorn>();
    auto dio = node<DioNodeDeviceVorn>();
    auto value = node<StreamPIDValueDeviceVorn>();
    auto error = node<StreamPIDErrorDeviceVorn>();
    auto shift = node<StreamPIDShiftDeviceVorn>();
    append(aux, a);
    append(dio, d);
    append(value, p);
    append(error, p);
    append(shift, p);
    for (std::size_t n : {aux.pending.size(), dio.pending.size(), value.pending.size(),
                          error.pending.size(), shift.pending.size()}) {
        EXPECT_EQ(n, 1u);
    }
    for (std::size_t e : {GATE_AUXIN, GATE_DIO, GATE_PID_VALUE, GATE_PID_ERROR, GATE_PID_SHIFT}) {
        EXPECT_FALSE(gating[e].active) << e;
    }
}

TEST_F(Streams, AllRecordsStaleLeavesTheNodeWithoutValue) {
    arm(GATE_DIO, 100);
    RecordBytes d;
    d.u64(50).u32(1);
    auto dio = node<DioNodeDeviceVorn>();
    // A stale record is still consumed in full.
    EXPECT_EQ(append(dio, d), 12u);
    EXPECT_FALSE(dio.hasValue());
    // No record passed, so the gate stays armed for the next append.
    EXPECT_TRUE(gating[GATE_DIO].active);
}

}  // namespace
}  // namespace talvo
