/*
 * Tests how a scope node and a PWA node assemble device records passed to append together with the
 * fixture's GlobalState and TimeStampGatingState. Scope tests build raw segments and check which
 * ones reach pending, how a response request waits for the end of a wave, and how the timestamp
 * gate holds segments back. PWA tests encode frames with Frame::bytes() and check that a wave is
 * finished only after its last frame, the bin values and header fields derived from it, the error
 * text for broken frames, and gate resets. Each test starts from a fresh fixture, so no node state
 * carries over between tests.
 */
#include "nodes/Node.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/LogCapture.h"
#include "support/RecordBytes.h"

namespace talvo {
namespace {

using test::LogCapture;
using test::RecordBytes;

// ---------------------------------------------------------------------------------------------
// Scope segments

RecordBytes segment(uint32_t waveId, uint32_t count, uint32_t index, uint64_t ts = 0,
                    std::size_t length = 64) {
    // The header written next is 12 + 32 + 8 = 52 bytes; the default length of 64 leaves room for
    // byte 60.
    RecordBytes r;
    // The top byte 0xAB is ORed over the wave id, so only the low 24 bits come back as waveId.
    r.u32(0xAB000000u | waveId).u32(count).u32(index).zeros(32).u64(ts);
    r.zeros(length - r.size());
    // Byte 60 lies past the header, so a stored segment can be told apart by its payload.
    r.bytes[60] = static_cast<uint8_t>(index);  // payload marker
    return r;
}

struct Scope : ::testing::Test {
    // Returns the byte count append reports as consumed; a dropped record still reports its full
    // length.
    uint64_t add(const RecordBytes& r) { return node.append(r.seq(), state, gating); }
    // Segment indices of the pending segments, in the order they were taken.
    std::vector<uint32_t> indices() const {
        std::vector<uint32_t> out;
        for (const auto& s : node.pending)
            out.push_back(s.segmentIndex);
        return out;
    }

    GlobalState state;
    TimeStampGatingState gating;
    Node<ScopeDeviceAll> node{"/DEV1/SCOPES/0/WAVE", 0x8000, 0, 0, 0x4C};
};

TEST_F(Scope, SegmentIsStoredWholeWithTheDeviceFormat) {
    // These GlobalState values are copied into each segment taken from here on.
    state.scopeFormat = 5;
    state.clockBase = 60e6;
    EXPECT_EQ(add(segment(7, 2, 0, 1234, 100)), 100u);
    ASSERT_EQ(node.pending.size(), 1u);
    const ScopeDeviceAll& s = node.pending[0];
    EXPECT_EQ(s.length, 100u);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.waveId, 7u);  // low 24 bits
    EXPECT_EQ(s.segmentCount, 2u);
    EXPECT_EQ(s.timestamp, 1234u);
    EXPECT_EQ(s.scopeFormat, 5u);
    EXPECT_EQ(s.clockBase, 60e6);
    EXPECT_EQ(s.data[0], 7);
    EXPECT_TRUE(node.hasValue());
    EXPECT_EQ(node.current.waveId, 7u);
    EXPECT_EQ(node.current.length, 0u);  // only the header is copied into the current value
}

// Wave 1 is never taken because its index 0 never arrives; wave 2 starts at index 0, so the result
// is {0, 1}.
TEST_F(Scope, TakingStartsAtTheFirstSegmentOfAWave) {
    add(segment(1, 3, 1));
    add(segment(1, 3, 2));
    add(segment(2, 3, 0));
    add(segment(2, 3, 1));
    EXPECT_EQ(indices(), (std::vector<uint32_t>{0, 1}));
}

TEST_F(Scope, ShortRecordHasNoHeaderAndOverlongRecordIsDropped) {
    LogCapture log;
    RecordBytes shortRecord;
    // 52 zero bytes is exactly the header size built by segment(), with no payload.
    shortRecord.zeros(52);
    EXPECT_EQ(add(shortRecord), 52u);
    ASSERT_EQ(node.pending.size(), 1u);  // index 0 of a zero header may start a wave
    EXPECT_FALSE(node.pending[0].valid);
    // A 9004-byte record is reported as consumed but nothing is stored, so pending stays at 1.
    EXPECT_EQ(add(segment(1, 1, 0, 0, 9004)), 9004u);
    EXPECT_EQ(node.pending.size(), 1u);
    EXPECT_TRUE(log.contains("exceeds the 9000 bytes of ScopeDeviceAll"));
}

// Asked after index 3 of 8, the response waits until index 7 arrives; wave 2 is held back while
// the flag is set, and after clearing it, wave 3's index 0 is taken as the ninth segment.
TEST_F(Scope, ResponseAskedMidWaveWaitsForTheLastSegment) {
    for (uint32_t i = 0; i <= 3; ++i)
        add(segment(1, 8, i));
    node.setResponseFlag();
    EXPECT_TRUE(node.responseDeferred);
    EXPECT_FALSE(node.responseFlag);
    for (uint32_t i = 4; i <= 6; ++i)
        add(segment(1, 8, i));
    EXPECT_FALSE(node.responseFlag);
    add(segment(1, 8, 7));
    EXPECT_TRUE(node.responseFlag);
    EXPECT_FALSE(node.responseDeferred);
    add(segment(2, 8, 0));  // held back while the response flag is set
    EXPECT_EQ(node.pending.size(), 8u);
    node.clearResponseFlag();
    add(segment(3, 8, 0));
    EXPECT_EQ(node.pending.size(), 9u);
}

TEST_F(Scope, ResponseAfterTheLastSegmentIsImmediate) {
    add(segment(1, 2, 0));
    add(segment(1, 2, 1));
    node.setResponseFlag();
    EXPECT_TRUE(node.responseFlag);
}

TEST_F(Scope, DeferredResponseIsGivenWhenAnotherWaveStarts) {
    add(segment(1, 4, 0));
    node.setResponseFlag();
    add(segment(2, 4, 0));  // the wave in progress was cut off
    EXPECT_TRUE(node.responseFlag);
    EXPECT_EQ(node.pending.size(), 1u);  // the new wave's segment is not taken
}

TEST_F(Scope, GateHoldsSegmentsAtOrBeforeIt) {
    // Gate at 1000: timestamps 900 and 1000 are held, and 1001 passes the gate and deactivates it.
    gating[GATE_SCOPE] = {true, 1000};
    add(segment(1, 1, 0, 900));
    add(segment(1, 1, 0, 1000));
    EXPECT_TRUE(node.pending.empty());
    EXPECT_TRUE(gating[GATE_SCOPE].active);
    add(segment(1, 1, 0, 1001));
    EXPECT_EQ(node.pending.size(), 1u);
    EXPECT_FALSE(gating[GATE_SCOPE].active);
}

// ---------------------------------------------------------------------------------------------
// PWA frames

struct Frame {
    // Field order matches bytes(): the header written there totals 64 bytes, with countB at bytes
    // 24 to 31.
    uint8_t number = 0;
    uint8_t framesPerWave = 1;
    uint8_t tag = 1;
    uint8_t binFormat = 0;
    uint8_t mode = 0;
    uint32_t phaseWord = 0;
    uint16_t harmonic = 1;
    uint64_t countA = 0;
    uint64_t countB = 0;
    uint8_t countC = 0;
    uint8_t status = 0;
    uint16_t binsPerWave = 4;
    uint16_t firstBin = 0;
    uint64_t frequencyWord = 0;
    uint64_t timestamp = 100;
    float scale = 1.0f;
    // A bin record is 4 + 8 + 8 = 20 bytes when binFormat is 0 and 4 + 8 = 12 bytes otherwise.
    std::vector<std::vector<int64_t>> bins;  // {count, value 1[, value 2]}

    RecordBytes bytes() const {
        RecordBytes r;
        r.u8(number).u8(framesPerWave).u8(tag).u8(binFormat).u8(mode).zeros(3);
        r.u32(phaseWord).u16(harmonic).zeros(2).u64(countA).u64(countB).u8(countC).u8(status);
        r.u16(binsPerWave).u16(firstBin).u16(static_cast<uint16_t>(bins.size()));
        r.u64(frequencyWord).u64(timestamp).f32(scale).zeros(4);
        for (const auto& b : bins) {
            r.u32(static_cast<uint32_t>(b[0])).i64(b[1]);
            if (binFormat == 0)
                r.i64(b[2]);
        }
        return r;
    }
};

struct Pwa : ::testing::Test {
    uint64_t add(const Frame& f) {
        const RecordBytes r = f.bytes();
        return node.append(r.seq(), state, gating);
    }
    GlobalState state;
    TimeStampGatingState gating;
    Node<PwaDeviceVorn> node{"/DEV1/PWAS/0/WAVE", 0x9000, 0, 0, 0x4C};
};

TEST_F(Pwa, FramesFillOneWaveThatIsFinishedAfterItsLastFrame) {
    state.frequencyResolution = 0.5;
    Frame f;
    f.framesPerWave = 2;
    f.harmonic = 2;
    f.countA = 1000;
    f.countB = 100;
    f.countC = 10;
    f.frequencyWord = 64;
    f.scale = 2.0f;
    f.bins = {{10, 30, -40}, {10, 10, 0}};
    // 64 header bytes plus two 20-byte bins.
    EXPECT_EQ(add(f), 64u + 40u);
    EXPECT_TRUE(node.pending.empty());
    EXPECT_EQ(node.current.framesReceived, 1u);
    f.number = 1;
    f.firstBin = 2;
    f.bins = {{5, 5, 5}, {10, 0, 0}};
    add(f);
    ASSERT_EQ(node.pending.size(), 1u);
    const PwaDeviceVorn& w = node.pending[0];
    ASSERT_EQ(w.bins.size(), 4u);
    const double pi = 3.141592653589793;
    // Mode bit 2 clear, 4 bins, harmonic 2, phase word 0: axis 0, pi/4, pi/2, 3pi/4.
    EXPECT_DOUBLE_EQ(w.bins[1].axis, pi / 4);
    EXPECT_DOUBLE_EQ(w.bins[3].axis, 3 * pi / 4);
    // value2 follows the same rule: -40 x 2 / 10 = -8; bin 2 gives 5 x 2 / 5 = 2.
    EXPECT_EQ(w.bins[0].value1, 6.0);  // 30 x scale 2 / count 10
    EXPECT_EQ(w.bins[0].value2, -8.0);
    EXPECT_EQ(w.bins[2].value1, 2.0);
    EXPECT_EQ(w.completionByte, 127);  // counts 10, 10, 5, 10
    EXPECT_EQ(w.completionValue, 32.0);
    uint64_t countB;
    std::memcpy(&countB, w.header.data() + 24, 8);
    // The countB slot of the stored header holds countA minus countC minus countB, 1000 - 10 - 100
    // = 890, not the frame's own countB.
    EXPECT_EQ(countB, 1000u - 10 - 100);
    EXPECT_EQ(w.timestamp, 100u);
    EXPECT_EQ(w.framesReceived, 0u);  // the counter stays with the node
    EXPECT_EQ(node.current.framesReceived, 2u);
    EXPECT_TRUE(node.current.bins.empty());
    EXPECT_FALSE(node.hasValue());
}

// With one frame per wave, this single frame finishes the wave at once; status 0x03 becomes the
// wave flags and logs both messages.
TEST_F(Pwa, ModeBitTwoMultipliesTheFrequencyAndDropsThePhaseOffset) {
    LogCapture log;
    Frame f;
    f.mode = 0x04;
    f.harmonic = 3;
    f.phaseWord = 1u << 20;
    f.frequencyWord = 10;
    f.status = 0x03;
    f.binsPerWave = 2;
    f.binFormat = 1;  // one value per bin, 12-byte records
    f.bins = {{1, 7}, {2, 8}};
    EXPECT_EQ(add(f), 64u + 24u);
    ASSERT_EQ(node.pending.size(), 1u);
    const PwaDeviceVorn& w = node.pending[0];
    EXPECT_EQ(w.completionValue, 30.0);
    EXPECT_EQ(w.bins[0].axis, 0.0);
    EXPECT_DOUBLE_EQ(w.bins[1].axis, 3.141592653589793);
    // 8 x scale 1 / count 2 = 4; with one value per bin, value2 stays 0.
    EXPECT_EQ(w.bins[1].value1, 4.0);
    EXPECT_EQ(w.bins[1].value2, 0.0);
    EXPECT_EQ(w.flags, 0x03);
    EXPECT_TRUE(log.contains("Data accumulator overflow."));
    EXPECT_TRUE(log.contains("Counter at limit."));
}

// Frames 0 and 1 of a three-frame wave arrive, then frame 0 with a new tag starts another wave:
// the old one moves to pending with flag 0x80, and current restarts from the new frame.
TEST_F(Pwa, NewWaveBeforeTheLastFrameMovesTheIncompleteWave) {
    LogCapture log;
    Frame f;
    f.framesPerWave = 3;
    f.bins = {{1, 1, 1}};
    add(f);
    f.number = 1;
    f.firstBin = 1;
    add(f);
    f.number = 0;
    f.firstBin = 0;
    f.tag = 2;
    f.timestamp = 200;
    add(f);
    ASSERT_EQ(node.pending.size(), 1u);
    EXPECT_EQ(node.pending[0].flags & 0x80, 0x80);
    EXPECT_TRUE(log.contains("Missing frames in PWA wave."));
    EXPECT_EQ(node.current.timestamp, 200u);
    EXPECT_EQ(node.current.framesReceived, 1u);
    EXPECT_EQ(node.current.bins[1].count, 0u);  // the new wave starts empty
}

TEST_F(Pwa, MalformedFramesThrow) {
    struct Case {
        RecordBytes bytes;
        const char* message;
    };
    Frame outOfBound;
    outOfBound.firstBin = 3;
    outOfBound.bins = {{1, 1, 1}, {1, 1, 1}};  // bins 3 and 4 of 4
    Frame mismatch;
    mismatch.bins = {{1, 1, 1}};
    RecordBytes cut = mismatch.bytes();
    cut.bytes.pop_back();
    RecordBytes shortHead;
    shortHead.zeros(63);
    // Each case runs on a fresh node, so an earlier throw leaves no partial wave behind.
    const Case cases[] = {
        {shortHead, "PWA data frame is shorter than the header."},
        {outOfBound.bytes(), "PWA data out of bound."},
        {cut, "PWA data length mismatch."},
    };
    for (const Case& c : cases) {
        Node<PwaDeviceVorn> n("/DEV1/PWAS/0/WAVE", 0x9000, 0, 0, 0x4C);
        try {
            n.append(c.bytes.seq(), state, gating);
            ADD_FAILURE() << c.message;
        } catch (const QVIOInternalException& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_TRUE(n.pending.empty());
    }
}

// Frame 1 stamped 700 is at the gate, so the half-built wave is cleared and the gate stays active;
// frame 0 at 701 passes, deactivates the gate and starts a new wave.
TEST_F(Pwa, StaleFrameResetsTheWaveUnderAssembly) {
    Frame f;
    f.framesPerWave = 2;
    f.timestamp = 600;
    f.bins = {{1, 1, 1}};
    add(f);
    gating[GATE_PWA] = {true, 700};
    f.number = 1;
    f.timestamp = 700;
    add(f);
    EXPECT_TRUE(node.current.bins.empty());
    EXPECT_EQ(node.current.timestamp, 0u);
    EXPECT_TRUE(node.pending.empty());
    EXPECT_TRUE(gating[GATE_PWA].active);
    f.number = 0;
    f.timestamp = 701;
    add(f);
    EXPECT_FALSE(gating[GATE_PWA].active);
    EXPECT_EQ(node.current.framesReceived, 1u);
}

}  // namespace
}  // namespace talvo
