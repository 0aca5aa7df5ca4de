/*
 * Tests the demodulator predecoder, which splits one incoming demodulator record into up to eight
 * per-demodulator sample lists kept in shared global state. Installing the predecoder registers it
 * and its lists in the state; each decode call appends one sample to the list of every demodulator
 * whose mask bit is set, while `clear` empties the lists between passes. The tests build records
 * with `demodHead` and `demodBlock`, then check the scaling of every field, the handling of
 * records cut short, the skip flag, and delivery of samples to the active server modules.
 */
#include "nodes/PredecoderDemodSample.h"

#include <cstring>

#include <gtest/gtest.h>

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

// The exact text logged for every demodulator block, or head, that does not fit in the record.
const char* const kBeyond =
    "Error decoding demod sample, attempt to read beyond buffer boundary. Package corrupted?";

class Predecoder : public ::testing::Test {
  protected:
    // Every test starts with the predecoder installed, so the state already points at its lists.
    Predecoder() { predecoder = installDemodPredecoder(state); }

    // Number of samples decoded so far for one demodulator.
    std::size_t count(std::size_t demod) const { return predecoder->samples()[demod].size(); }
    const SingleDemodDeviceVorn& sample(std::size_t demod, std::size_t i = 0) const {
        return predecoder->samples()[demod][i];
    }

    GlobalState state;
    std::shared_ptr<PredecoderDemodSample> predecoder;
};

TEST_F(Predecoder, InstallPointsTheStateAtEightEmptyLists) {
    EXPECT_EQ(state.predecoder, predecoder);
    ASSERT_EQ(state.predecodedDemodSamples, &predecoder->samples());
    ASSERT_EQ(predecoder->samples().size(), 8u);
    for (const auto& list : predecoder->samples())
        EXPECT_TRUE(list.empty());
}

TEST_F(Predecoder, EmptyMaskYieldsNothingAndLogsNothing) {
    LogCapture log;
    RecordBytes r = demodHead(5, 0);
    // The return value is the full record length, here the 24-byte head alone.
    EXPECT_EQ(predecoder->decode(r.seq(), state), 24u);
    for (std::size_t d = 0; d < 8; ++d)
        EXPECT_EQ(count(d), 0u);
    EXPECT_FALSE(log.contains(kBeyond));
}

TEST_F(Predecoder, SplitsOneRecordOfSeveralDemodulators) {
    // Mask 0x0105: demodulators 0 and 2 (bit 8 is not looked at), blocks at 24 and 48.
    RecordBytes r = demodHead(777, 0x0105, 0xBBBB0001, 0xAAAA0002, 16384, -16384);
    // Each block is 24 bytes; in x the low ten bits are a multiplier for the frequency and the
    // rest is the value, while the third word holds frequency steps above bit 16 and phase in the
    // low 16 bits.
    demodBlock(r, 0x403, 0x800, 0x10000);
    demodBlock(r, 0x1, 0x0, 0x20005);
    state.demodScale[2] = 2.0;
    ASSERT_EQ(r.size(), 72u);
    // The 72 bytes are the 24-byte head plus two 24-byte blocks, one for each of the two mask bits
    // below 8.
    EXPECT_EQ(predecoder->decode(r.seq(), state), 72u);

    ASSERT_EQ(count(0), 1u);
    ASSERT_EQ(count(2), 1u);
    for (std::size_t d : {1, 3, 4, 5, 6, 7})
        EXPECT_EQ(count(d), 0u) << d;

    const double K = 3.14018491736755e-16;
    const SingleDemodDeviceVorn& s0 = sample(0);
    EXPECT_EQ(s0.timestamp, 777u);
    // 0x403 with the low ten bits cleared is 1024, times the scale constant.
    EXPECT_EQ(s0.x, 1024 * K);
    EXPECT_EQ(s0.y, 2048 * K);
    EXPECT_EQ(s0.frequency, 3.0);  // one step times the multiplier 3
    EXPECT_EQ(s0.phase, 0.0);
    EXPECT_EQ(s0.statusA, 0xAAAA0002u);  // head bytes 16-19
    EXPECT_EQ(s0.statusB, 0xBBBB0001u);  // head bytes 12-15
    // Auxiliary inputs use 10 V over 32768 counts: 16384 gives 5.0 and -16384 gives -5.0.
    EXPECT_EQ(s0.auxIn0, 5.0);
    EXPECT_EQ(s0.auxIn1, -5.0);

    const SingleDemodDeviceVorn& s2 = sample(2);
    EXPECT_EQ(s2.x, 0.0);          // the low ten bits are the multiplier, not the value
    EXPECT_EQ(s2.frequency, 2.0);  // two steps, multiplier 1
    EXPECT_EQ(s2.phase, 5.0);
    EXPECT_EQ(s2.auxIn0, 5.0);  // the head's auxiliary inputs go into every sample
}

TEST_F(Predecoder, UsesTheExactScaleConstantAndTheDeviceResolutions) {
    RecordBytes r = demodHead(1, 0x1);
    demodBlock(r, 0x403, 0, 0x10000);
    ASSERT_EQ(predecoder->decode(r.seq(), state), 48u);
    uint64_t bits;
    const double perStep = sample(0).x / 1024;
    std::memcpy(&bits, &perStep, sizeof(bits));
    // The per-step value is pinned to its exact bit pattern, so any rounding change in the scale
    // constant is caught.
    EXPECT_EQ(bits, 0x3CB6A09E667F3BCCu);

    predecoder->clear();
    state.frequencyResolution = 0.25;
    state.phaseResolution = 0.5;
    RecordBytes neg = demodHead(2, 0x1);
    // The upper part is signed and gives -1 step, times multiplier 2 and resolution 0.25; the low
    // 16 bits, 0x8000, are an unsigned phase of 32768 times 0.5.
    demodBlock(neg, 0x2, 0, static_cast<int64_t>(0xFFFFFFFFFFFF8000ull));
    predecoder->decode(neg.seq(), state);
    ASSERT_EQ(count(0), 1u);
    EXPECT_EQ(sample(0).frequency, -1 * 0.25 * 2);
    EXPECT_EQ(sample(0).phase, 32768 * 0.5);
}

TEST_F(Predecoder, AuxiliaryInputsUseTheirFullScale) {
    RecordBytes r = demodHead(1, 0x1, 0, 0, -32768, 32767);
    demodBlock(r, 0, 0, 0);
    predecoder->decode(r.seq(), state);
    EXPECT_EQ(sample(0).auxIn0, -10.0);
    // 32767 counts give 32767 x 10 / 32768, just under 10.
    EXPECT_EQ(sample(0).auxIn1, 9.99969482421875);
}

TEST_F(Predecoder, RecordCutShortKeepsTheDemodulatorsThatFit) {
    LogCapture log;
    RecordBytes r = demodHead(9, 0x0007);
    demodBlock(r, 0x401, 0, 0);
    // Head 24 + one block 24 + 12 bytes: demodulator 1's block is incomplete and demodulator 2's
    // block is missing, so each logs once.
    r.zeros(12);  // half of demodulator 1's block
    ASSERT_EQ(r.size(), 60u);
    // The whole record counts as consumed even though only demodulator 0 could be read.
    EXPECT_EQ(predecoder->decode(r.seq(), state), 60u);
    EXPECT_EQ(count(0), 1u);
    EXPECT_EQ(count(1), 0u);
    EXPECT_EQ(count(2), 0u);
    EXPECT_EQ(log.count(kBeyond), 2u);  // bits 1 and 2
}

TEST_F(Predecoder, RecordShorterThanItsHeadYieldsNothing) {
    LogCapture log;
    RecordBytes r = demodHead(9, 0x00FF);
    r.bytes.resize(23);
    // One bytes short of the head: no sample at all and a single log entry for the head.
    EXPECT_EQ(predecoder->decode(r.seq(), state), 23u);
    for (std::size_t d = 0; d < 8; ++d)
        EXPECT_EQ(count(d), 0u);
    EXPECT_EQ(log.count(kBeyond), 1u);
}

TEST_F(Predecoder, SkipFlagDropsTheWholeRecordSilently) {
    LogCapture log;
    RecordBytes r = demodHead(9, 0x00FF);  // eight demodulators announced, none present
    demodBlock(r, 0x401, 0, 0);
    // With `kSeqFlagNoDemodData` set in the record's flags, nothing is decoded and nothing is
    // logged, even though the mask announces eight demodulators.
    EXPECT_EQ(predecoder->decode(r.seq(0, 0xC000, kSeqFlagNoDemodData), state), 48u);
    for (std::size_t d = 0; d < 8; ++d)
        EXPECT_EQ(count(d), 0u);
    EXPECT_FALSE(log.contains(kBeyond));
}

TEST_F(Predecoder, ClearEmptiesTheListsAndKeepsTheirStorage) {
    RecordBytes r = demodHead(1, 0x1);
    demodBlock(r, 0, 0, 0);
    for (int i = 0; i < 100; ++i)
        predecoder->decode(r.seq(), state);
    EXPECT_EQ(count(0), 100u);
    // Capacity grown over 100 decodes must survive `clear`, so later passes do not reallocate.
    const std::size_t capacity = predecoder->samples()[0].capacity();
    predecoder->clear();
    EXPECT_EQ(count(0), 0u);
    EXPECT_EQ(predecoder->samples()[0].capacity(), capacity);
}

// Records what the predecoder hands to a module.
class RecordingModule : public test::NullModule {
  public:
    // Stores only the demodulator index and time stamp, which is enough to check order and
    // fan-out.
    void pushDemodSample(const SingleDemodDeviceVorn& sample, uint64_t demodIndex) override {
        received.emplace_back(demodIndex, sample.timestamp);
    }
    std::vector<std::pair<uint64_t, uint64_t>> received;  // {demodulator, time stamp}
};

TEST_F(Predecoder, HandsEverySampleToEveryModuleWhileModulesAreActive) {
    auto first = std::make_shared<RecordingModule>();
    auto second = std::make_shared<RecordingModule>();
    // The null entry in the module list must be skipped without stopping delivery to the later
    // module.
    state.modules = {first, nullptr, second};
    RecordBytes r = demodHead(42, 0x06);
    demodBlock(r, 0, 0, 0);
    demodBlock(r, 0, 0, 0);

    // While `modulesActive` is false the module list is not consulted, so the first module gets
    // nothing.
    predecoder->decode(r.seq(), state);  // flag clear: the list is not consulted
    EXPECT_TRUE(first->received.empty());

    state.modulesActive = true;
    predecoder->clear();
    predecoder->decode(r.seq(), state);
    // Mask 0x06 selects demodulators 1 and 2; each module sees both, in mask order, with the
    // record's time stamp.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{1, 42}, {2, 42}};
    EXPECT_EQ(first->received, expected);
    EXPECT_EQ(second->received, expected);
}

}  // namespace
}  // namespace talvo
