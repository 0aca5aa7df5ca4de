/*
 * Unit tests for the impedance sample path. Voltage and current demodulator samples are pushed
 * into the channel's two rings, and processSamples pairs them by time stamp into 80-byte
 * ImpedanceDeviceAll records. makeSample turns one impedance into model parameters and confidence
 * flags. The tests also cover the time-stamp gate and the once-a-second automatic block driven by
 * an injected clock. Most tests start from quietChannel, which switches off the confidence checks
 * and the automatic block so that each test turns on only the feature it checks.
 */
#include "modules/ImpedanceProcessing.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/ImpedanceChannelFixture.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::makeChannelState;

// Used both as a sample value and as a frequency, to show that bad numbers propagate as NaN rather
// than throwing.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kSecond = 1000000000;

// Builds one demodulator sample. Only the fields the processing reads are set, and statusB
// defaults to 0 so that flag tests see no stray status word.
SingleDemodDeviceVorn sample(uint64_t timestamp, double x, double y, double f = 1000.0,
                             uint32_t statusB = 0) {
    SingleDemodDeviceVorn s;
    s.timestamp = timestamp;
    s.x = x;
    s.y = y;
    s.frequency = f;
    s.statusB = statusB;
    return s;
}

// A channel whose automatic functions are not due and whose confidence checks are off.
std::unique_ptr<ImpedanceChannelState> quietChannel(ImpedanceFamily family) {
    auto s = makeChannelState(family);
    // With the next check time at the int64 maximum, the clock never reaches it, so processSamples
    // never enters the automatic block and leaves ranges and the time constant alone.
    s->nextRangeCheckTime = std::numeric_limits<int64_t>::max();
    s->suppressionEnable.value = false;
    s->openDetectEnable.value = false;
    s->compensationEnable.value = false;
    s->underflowEnable.value = false;
    // The scales are fixed here rather than derived from a range table, so worked numbers stay
    // simple. A current scale of 0.02 multiplies the raw current reading.
    s->currentScale = 0.02;
    s->voltageScale = 1.0;
    s->model.value = 3;  // no compensation test
    return s;
}

// Pushes a voltage and a current sample with the same time stamp, so the pair forms exactly one
// record.
void pushPair(ImpedanceChannelState& s, uint64_t ts, double vx, double vy, double cx, double cy,
              double f = 1000.0) {
    pushDemodSample(s, sample(ts, vx, vy, f), s.voltageDemod);
    pushDemodSample(s, sample(ts, cx, cy, f), s.currentDemod);
}

// Each call uses a fresh holder, so the returned vector holds only the records produced by this
// call.
std::vector<ImpedanceDeviceAll> process(ImpedanceChannelState& s) {
    TargetNodeWrapperImpedance output;
    processSamples(s, &output);
    return output.samples;
}

// Copies the whole record into a byte buffer and then reads a T at a byte offset. This checks the
// raw memory layout that consumers see, independent of the field names, without aliasing the
// struct.
template <typename T>
T at(const ImpedanceDeviceAll& record, std::size_t offset) {
    unsigned char bytes[sizeof(ImpedanceDeviceAll)];
    std::memcpy(bytes, &record, sizeof bytes);
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

TEST(ImpedanceProcessing, RecordFieldsAtTheirOffsets) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    s->sigOutAmplitude.value = 0.75;
    s->biasEnable.value = true;
    s->biasValue.value = -1.5;
    pushDemodSample(*s, sample(777, 0.3, 0.1, 1234.5, 0xDEADBEEF), s->voltageDemod);
    pushDemodSample(*s, sample(777, 2e-3, -1e-3, 99.0, 5), s->currentDemod);
    // With current scale 0.02, the current (2e-3, -1e-3) becomes (4e-5, -2e-5). Dividing the
    // voltage (0.3, 0.1) by it gives (1e-5 + 1e-5i) / 2e-9 = 5000 + 5000i, which the checks at
    // offsets 8 and 16 expect.
    const auto records = process(*s);
    ASSERT_EQ(1u, records.size());
    const ImpedanceDeviceAll& r = records[0];
    // The offsets below assume an 80-byte layout. Adding or reordering fields breaks every check
    // that follows.
    ASSERT_EQ(80u, sizeof r);
    EXPECT_EQ(777u, at<uint64_t>(r, 0));
    EXPECT_NEAR(5000.0, at<double>(r, 8), 1e-9);
    EXPECT_NEAR(5000.0, at<double>(r, 16), 1e-9);
    EXPECT_EQ(1234.5, at<double>(r, 24)) << "the voltage sample's frequency";
    EXPECT_EQ(0u, at<uint64_t>(r, 32));
    EXPECT_EQ(0u, at<uint32_t>(r, 40));
    EXPECT_EQ(0xDEADBEEFu, at<uint32_t>(r, 44)) << "the voltage sample's second word";
    EXPECT_EQ(r.param0, at<double>(r, 48));
    EXPECT_EQ(r.param1, at<double>(r, 56));
    EXPECT_EQ(0.75, at<double>(r, 64));
    EXPECT_EQ(-1.5, at<double>(r, 72));
    // With bias disabled, the bias field is written as 0 even though biasValue still holds -1.5.
    s->biasEnable.value = false;
    pushPair(*s, 778, 0.3, 0.1, 2e-3, -1e-3);
    EXPECT_EQ(0.0, process(*s)[0].bias);
}

TEST(ImpedanceProcessing, PairsByTimeStampDroppingTheOlder) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    // Pairing trace: voltage 10 is older than current 20 and is dropped; 20 matches 20; current 25
    // is dropped against voltage 30; 30 matches 30; voltage 40 is dropped against current 50. This
    // leaves two records, an empty voltage ring and current 50 kept for later.
    for (uint64_t ts : {10, 20, 30, 40}) {
        pushDemodSample(*s, sample(ts, 0.3, 0.1), s->voltageDemod);
    }
    for (uint64_t ts : {20, 25, 30, 50}) {
        pushDemodSample(*s, sample(ts, 2e-3, -1e-3), s->currentDemod);
    }
    auto records = process(*s);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(20u, records[0].timestamp);
    EXPECT_EQ(30u, records[1].timestamp);
    EXPECT_TRUE(s->voltageSamples.empty());
    ASSERT_EQ(1u, s->currentSamples.size());
    EXPECT_EQ(50u, s->currentSamples.front().timestamp);

    // Time stamps that never meet: one sample dropped at a time, no record.
    s->currentSamples.clear();
    // Interleaved stamps v1, c2, v3, c4, v5, c6: each comparison drops the older sample, so v1,
    // c2, v3, c4 and v5 go one by one and only c6 remains.
    for (uint64_t ts : {1, 3, 5}) {
        pushDemodSample(*s, sample(ts, 0.3, 0.1), s->voltageDemod);
        pushDemodSample(*s, sample(ts + 1, 2e-3, -1e-3), s->currentDemod);
    }
    EXPECT_TRUE(process(*s).empty());
    EXPECT_TRUE(s->voltageSamples.empty());
    ASSERT_EQ(1u, s->currentSamples.size());
    EXPECT_EQ(6u, s->currentSamples.front().timestamp);
}

TEST(ImpedanceProcessing, RingsKeepTheLatestThousand) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    // Both roles read demodulator 3, so each push enters both rings. The 1001 pushes overflow each
    // ring once, and stamp 0 is the one that falls out.
    s->voltageDemod = s->currentDemod = 3;
    for (uint64_t ts = 0; ts < 1001; ++ts) {
        pushDemodSample(*s, sample(ts, 1, 1), 3);
    }
    // A sample from demodulator 2 matches neither role and enters neither ring, which is why both
    // back stamps remain 1000.
    pushDemodSample(*s, sample(5000, 1, 1), 2);  // another demodulator
    ASSERT_EQ(1000u, s->voltageSamples.size());
    ASSERT_EQ(1000u, s->currentSamples.size());
    EXPECT_EQ(1u, s->voltageSamples.front().timestamp);
    EXPECT_EQ(1000u, s->currentSamples.back().timestamp);
    // Both rings hold identical stamps, so every one of the 1000 entries pairs into a record.
    EXPECT_EQ(1000u, process(*s).size());
}

TEST(ImpedanceProcessing, CurrentOnlyModeTakesTheOutput) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    s->mode.value = 1;
    s->sigOutAmplitude.value = 0.5;
    s->sigOutOffset.value = 0.25;
    // Mode 1 divides the drive amplitude over sqrt 2 by the scaled current. Here 0.5 / sqrt 2 =
    // 0.353553, and the current (1e-3, 2e-4) x 0.02 = (2e-5, 4e-6). 0.353553 x (2e-5 - 4e-6i) /
    // 4.16e-10 gives (16997.76, -3399.55).
    pushDemodSample(*s, sample(1, 1e-3, 2e-4, 1000.0, 9), s->currentDemod);
    pushDemodSample(*s, sample(2, 1e-3, 2e-4, 0.0), s->currentDemod);
    pushDemodSample(*s, sample(3, 1, 1), s->voltageDemod);
    const auto records = process(*s);
    ASSERT_EQ(2u, records.size());
    EXPECT_NEAR(16997.759163138162, records[0].realZ, 1e-9);
    EXPECT_NEAR(-3399.5518326276324, records[0].imagZ, 1e-9);
    EXPECT_EQ(9u, records[0].statusB) << "the current sample's word";
    // 0 Hz: the offset times sqrt 2 over (y, -x).
    EXPECT_NEAR(3399.5518326276324, records[1].realZ, 1e-9);
    EXPECT_NEAR(16997.759163138162, records[1].imagZ, 1e-9);
    EXPECT_EQ(1u, s->voltageSamples.size()) << "MODE 1 never reads the voltage ring";
}

TEST(ImpedanceProcessing, ModelRepresentations) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    // |z| = sqrt(14400 + 1225) = 125, which the 0 Hz checks below expect for models 0 to 2.
    const Complex z(120.0, -35.0);
    const double expected[][2] = {
        {130.20833333333334, 3.5650707252584555e-07},
        {120, 4.5472840883398673e-06},
        {120, -0.005570423008216337},
        {0.0076800000000000002, -0.0022399999999999998},
        {3.4285714285714284, 4.5472840883398673e-06},
        {0.29166666666666669, 4.5472840883398673e-06},
        {3.4285714285714284, -0.005570423008216337},
        {0.29166666666666669, -0.005570423008216337},
    };
    TargetNodeWrapperImpedance out;
    // Each row holds param0 and param1 for one model at 1000 Hz, with a relative tolerance of
    // 1e-12. The model 3 row, for instance, is re / |z|^2 = 0.00768 and im / |z|^2 = -0.00224.
    for (int64_t model = 0; model < 8; ++model) {
        s->model.value = model;
        makeSample(*s, out, z, 1, 1000.0, 0, 0);
        EXPECT_NEAR(expected[model][0], out.samples.back().param0,
                    1e-12 * std::abs(expected[model][0]))
            << model;
        EXPECT_NEAR(expected[model][1], out.samples.back().param1,
                    1e-12 * std::abs(expected[model][1]))
            << model;
    }
    // A model value outside 0 to 7, above or below, yields NaN for both parameters instead of an
    // error.
    for (int64_t model : {int64_t{8}, int64_t{-1}}) {
        s->model.value = model;
        makeSample(*s, out, z, 1, 1000.0, 0, 0);
        EXPECT_TRUE(std::isnan(out.samples.back().param0)) << model;
        EXPECT_TRUE(std::isnan(out.samples.back().param1)) << model;
    }
    // MODEL 0 to 2 at 0 Hz: |z| and NaN, and no compensation test.
    s->compensationEnable.value = true;
    // A ratio of 1 would flag almost any impedance, so zero flags at 0 Hz shows that the
    // compensation test is skipped there.
    s->compensationRatio.value = 1.0;
    for (int64_t model : {0, 1, 2}) {
        s->model.value = model;
        makeSample(*s, out, z, 1, 0.0, 0, 0);
        EXPECT_EQ(125.0, out.samples.back().param0);
        EXPECT_TRUE(std::isnan(out.samples.back().param1));
        EXPECT_EQ(0u, out.samples.back().flags);
    }
}

// Flags of one makeSample.
uint32_t sampleFlags(const ImpedanceChannelState& s, const Complex& z, double f = 1000.0) {
    // A fresh holder per call, so back() is the record this call just made.
    TargetNodeWrapperImpedance out;
    makeSample(s, out, z, 1, f, 0, 0);
    return out.samples.back().flags;
}

TEST(ImpedanceProcessing, SuppressionAndCompensationAtTheirBoundaries) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    s->model.value = 1;  // d = re^2 / im^2, no compensation test
    s->suppressionEnable.value = true;
    s->suppressionRatio.value = 4.0;
    s->suppressionThreshold = 0.25;
    // Both suppression bounds are strict. d = 4/1 equals the ratio 4 and d = 1/4 equals the
    // threshold 0.25, and neither is flagged, while 2.001 and 2.001 in the other part are.
    EXPECT_EQ(0u, sampleFlags(*s, {2.0, 1.0})) << "d equal to RATIO";
    EXPECT_EQ(IMPFLAG_SUPPRESSION_HIGH, sampleFlags(*s, {2.001, 1.0}));
    EXPECT_EQ(0u, sampleFlags(*s, {1.0, 2.0})) << "d equal to the threshold";
    EXPECT_EQ(IMPFLAG_SUPPRESSION_LOW, sampleFlags(*s, {1.0, 2.001}));
    EXPECT_EQ(IMPFLAG_SUPPRESSION_HIGH, sampleFlags(*s, {1.0, 0.0})) << "im 0: d infinite";
    // NaN makes every comparison false, so no suppression flag is raised.
    EXPECT_EQ(0u, sampleFlags(*s, {kNaN, kNaN}));
    // MODEL 3 to 7 have d = 1: a RATIO below 1 flags every sample.
    s->suppressionRatio.value = 0.5;
    for (int64_t model = 3; model <= 7; ++model) {
        s->model.value = model;
        EXPECT_EQ(IMPFLAG_SUPPRESSION_HIGH, sampleFlags(*s, {1.0, 2.0})) << model;
    }
    s->suppressionEnable.value = false;

    // MODEL 0 with z = (3, 4): |z|/|re| = 5/3, |z|/|im| = 1.25.
    s->model.value = 0;
    // With z = (3, 4), the resistance ratio 1.667 and the capacitance ratio 1.25 both reach 1.25.
    // Raising the ratio to 1.26 leaves only the resistance flag.
    s->compensationEnable.value = true;
    s->compensationRatio.value = 1.25;
    EXPECT_EQ(IMPFLAG_COMPENSATION_RESISTANCE | IMPFLAG_COMPENSATION_CAPACITANCE,
              sampleFlags(*s, {3.0, 4.0}))
        << "equal to RATIO counts";
    s->compensationRatio.value = 1.26;
    EXPECT_EQ(IMPFLAG_COMPENSATION_RESISTANCE, sampleFlags(*s, {3.0, 4.0}));
    // Without the check, only a ratio of 1e9 or more.
    s->compensationEnable.value = false;
    EXPECT_EQ(0u, sampleFlags(*s, {3.0, 4.0}));
    // |z| / |re| for re = 2^-30 is about 1.07e9, at or above the fixed 1e9 limit. For 2^-29 it is
    // about 5.4e8, below the limit, so no flag.
    EXPECT_EQ(IMPFLAG_COMPENSATION_RESISTANCE, sampleFlags(*s, {std::ldexp(1.0, -30), 1.0}));
    EXPECT_EQ(0u, sampleFlags(*s, {std::ldexp(1.0, -29), 1.0}));
    // With im = 0, |z| / |im| is infinite and reaches the fixed limit.
    EXPECT_EQ(IMPFLAG_COMPENSATION_CAPACITANCE, sampleFlags(*s, {1.0, 0.0}));
}

// Flags of one paired record of a Kesta channel (current scale 1/1024).
uint32_t pairedFlags(ImpedanceChannelState& s, Complex v, Complex i) {
    // Time stamp 1 is reused in every call because each call consumes both samples and leaves the
    // rings empty.
    pushPair(s, 1, v.real(), v.imag(), i.real(), i.imag());
    return process(s).at(0).flags;
}

TEST(ImpedanceProcessing, InputFlagsAtTheirBoundaries) {
    auto s = quietChannel(IMPEDANCE_FAMILY_KESTA);
    // A negative scale and a negative voltage range are used so the checks show that magnitudes,
    // not signed values, are compared.
    s->currentScale = -1.0 / 1024;
    s->voltageInputRange.value = -1.0;  // magnitudes count
    s->currentInputRange.value = 1.0;
    s->underflowEnable.value = true;
    s->underflowRatio.value = 1024.0;
    const double unit = 1.0 / 1024;
    // The underflow ratio is the input range divided by the raw magnitude: 1 / (1/1024) = 1024
    // equals the ratio and is not flagged. Halving the voltage gives 2048, and 0.99 of the current
    // exceeds 1024 too. Zero input makes the ratio infinite and sets both flags.
    EXPECT_EQ(0u, pairedFlags(*s, {unit, 0}, {0, unit})) << "range / magnitude equal to RATIO";
    EXPECT_EQ(IMPFLAG_VOLTAGE_UNDERFLOW, pairedFlags(*s, {unit / 2, 0}, {0, unit}));
    EXPECT_EQ(IMPFLAG_CURRENT_UNDERFLOW, pairedFlags(*s, {unit, 0}, {unit * 0.99, 0}));
    EXPECT_EQ(IMPFLAG_VOLTAGE_UNDERFLOW | IMPFLAG_CURRENT_UNDERFLOW,
              pairedFlags(*s, {0, 0}, {0, 0}));
    // The absolute current floor: mi * |currentScale| below 1e-8 on Kesta, 3e-11 on Pell.
    s->underflowRatio.value = 1e300;
    // 1.024e-5 x 1/1024 = 1e-8 sits exactly on the Kesta floor and passes, while 1e-5 / 1024 =
    // 9.77e-9 falls below it. The huge ratio keeps the relative check out of the way.
    EXPECT_EQ(0u, pairedFlags(*s, {unit, 0}, {1.024e-5, 0}));
    EXPECT_EQ(IMPFLAG_CURRENT_UNDERFLOW, pairedFlags(*s, {unit, 0}, {1.0e-5, 0}));
    // Pell with scale 1: 3e-11 equals the floor and passes, and 2.9e-11 is flagged.
    auto pell = quietChannel(IMPEDANCE_FAMILY_PELL);
    pell->currentScale = 1.0;
    pell->underflowEnable.value = true;
    pell->underflowRatio.value = 1e300;
    EXPECT_EQ(0u, pairedFlags(*pell, {1, 0}, {3e-11, 0}));
    EXPECT_EQ(IMPFLAG_CURRENT_UNDERFLOW, pairedFlags(*pell, {1, 0}, {2.9e-11, 0}));
    auto vorn = quietChannel(IMPEDANCE_FAMILY_VORN);
    vorn->underflowEnable.value = true;
    vorn->underflowRatio.value = 1e300;
    EXPECT_EQ(0u, pairedFlags(*vorn, {1, 0}, {1e-20, 0})) << "no floor on Vorn";

    s->underflowEnable.value = false;
    // Entry 0 alone raises the voltage overload flag, and entries 1 to 3 together raise only the
    // current overload flag.
    s->inputOverloadFlags = {1, 0, 0, 0};
    EXPECT_EQ(IMPFLAG_VOLTAGE_OVERLOAD, pairedFlags(*s, {unit, 0}, {unit, 0}));
    s->inputOverloadFlags = {0, 1, 1, 1};
    EXPECT_EQ(IMPFLAG_CURRENT_OVERLOAD, pairedFlags(*s, {unit, 0}, {unit, 0}));
    // MODE 1 knows no voltage flags.
    s->inputOverloadFlags = {1, 1, 0, 0};
    s->mode.value = 1;
    s->underflowEnable.value = true;
    // A current magnitude of 1 against range 1 is far from underflow, so only the overload from
    // entry 1 shows. Entry 0 is ignored in mode 1.
    pushDemodSample(*s, sample(1, 1.0, 0.0), s->currentDemod);
    EXPECT_EQ(IMPFLAG_CURRENT_OVERLOAD, process(*s).at(0).flags);
    // Half a unit against range 1 gives 2048, above the restored ratio 1024, so current underflow
    // joins the overload.
    pushDemodSample(*s, sample(1, unit * 0.5, 0.0), s->currentDemod);
    s->underflowRatio.value = 1024.0;
    EXPECT_EQ(IMPFLAG_CURRENT_OVERLOAD | IMPFLAG_CURRENT_UNDERFLOW, process(*s).at(0).flags);
}

TEST(ImpedanceProcessing, OpenDetectionAtItsBoundary) {
    // x = |I| k |currentScale| + |V| |voltageScale|; open when |drive / sqrt 2 / x| > RATIO.
    for (auto family : {IMPEDANCE_FAMILY_KESTA, IMPEDANCE_FAMILY_PELL}) {
        // The factor k differs by family, and the current is chosen so that its term is 3 in both:
        // 3 x 256 / k x k / 256 = 3. Adding |V| x |voltageScale| = 1 gives x = 4, so the ratio is
        // 4 / sqrt 2 / 4 = 0.7071.
        const double k = family == IMPEDANCE_FAMILY_KESTA ? 200.0 : 100.0;
        auto s = quietChannel(family);
        s->openDetectEnable.value = true;
        s->currentScale = 1.0 / 256;
        s->voltageScale = -1.0;
        s->sigOutAmplitude.value = 4.0;
        const double current = 3.0 * 256 / k;  // x = 3 + 1
        const double x = current * k * (1.0 / 256) + 1.0 * 1.0;
        const double ratio = 4.0 * 0.7071067811865476 / x;
        s->openDetectRatio.value = ratio;
        EXPECT_EQ(0u, pairedFlags(*s, {1, 0}, {0, current})) << "|Vd / x| equal to RATIO";
        // One representable step below the exact value makes the strict comparison true.
        s->openDetectRatio.value = std::nextafter(ratio, 0.0);
        EXPECT_EQ(IMPFLAG_OPEN_DETECT, pairedFlags(*s, {1, 0}, {0, current}));
        // With no input, x is 0 and the drive over x is infinite, which always exceeds the ratio.
        EXPECT_EQ(IMPFLAG_OPEN_DETECT, pairedFlags(*s, {0, 0}, {0, 0})) << "x = 0";
    }
}

TEST(ImpedanceProcessing, CalibrationFlagsAndNoCarryOver) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    CalibTraceEntry u;
    u.VOLTAGERANGES = {1.0f};
    u.CURRENTRANGES = {1.0f};
    u.FREQUENCY = {1000.0};
    u.step0 = {{0, 0}};
    u.step1 = {{1e9, 0}};
    u.step2 = {{100, 0}};
    u.LOADRC = {100, 0};
    s->correction.userCalib.mode = IMPCALIB_L;
    ASSERT_TRUE(s->correction.userCalib.addTrace(u));
    s->userCalibEnable.value = true;
    // The overload entry is set only for the first processing call and cleared right after, so the
    // second call shows whether flags carry over.
    s->inputOverloadFlags = {1, 0, 0, 0};
    pushPair(*s, 1, 0.3, 0.1, 2e-3, -1e-3);
    auto records = process(*s);
    s->inputOverloadFlags = {0, 0, 0, 0};
    EXPECT_EQ(IMPFLAG_VOLTAGE_OVERLOAD | IMPFLAG_USER_CALIB, records.at(0).flags);
    EXPECT_NEAR(5000.0, records[0].realZ, 1e-9) << "L with the load measured as its value";
    pushPair(*s, 2, 0.3, 0.1, 2e-3, -1e-3);
    pushPair(*s, 3, 0.3, 0.1, 2e-3, -1e-3);
    // Calibration is disabled before the second call, so neither the user-calibration flag nor the
    // earlier overload may appear on its records.
    s->userCalibEnable.value = false;
    records = process(*s);
    ASSERT_EQ(2u, records.size()) << "the holder keeps only the latest call's records";
    EXPECT_EQ(0u, records[0].flags);
    EXPECT_EQ(0u, records[1].flags);
}

TEST(ImpedanceProcessing, TimeStampGate) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    s->tsGateRequested = true;
    s->tsGateDelay = 0.5;
    // The gate opens at the first sample's stamp 1000. Stamps 1000, 2000 and until - 1 are
    // dropped, and until itself passes.
    const uint64_t until = 1000 + 105000000;
    test::LogCapture log;
    for (uint64_t ts : {uint64_t{1000}, uint64_t{2000}, until - 1, until, until + 1}) {
        pushPair(*s, ts, 0.3, 0.1, 2e-3, -1e-3);
    }
    const auto records = process(*s);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(until, records[0].timestamp) << "a time stamp equal to the limit passes";
    EXPECT_EQ(until + 1, records[1].timestamp);
    EXPECT_TRUE(log.contains("TS gating start at 1000"));
    // Starting the gate consumes the request and resets its delay to 0.
    EXPECT_FALSE(s->tsGateRequested);
    EXPECT_EQ(0.0, s->tsGateDelay);
    // A later, shorter request never shortens the window; its first sample is still dropped.
    s->tsGateUntil = until + 1000000;
    s->tsGateRequested = true;
    // A pending request still blocks the sample it sees first, but it does not move tsGateUntil
    // back from the later limit already set.
    EXPECT_TRUE(tsGateBlocks(*s, until + 2));
    EXPECT_EQ(until + 1000000, s->tsGateUntil);
    EXPECT_TRUE(tsGateBlocks(*s, until + 999999));
    EXPECT_FALSE(tsGateBlocks(*s, until + 1000000));
}

// An inactive module consumes nothing, and its holder keeps no records of an earlier call: the
// data loop hands the holder on after every demodulator record while another channel is on.
TEST(ImpedanceProcessing, NothingUnlessActiveWithAnImpedanceHolder) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    pushPair(*s, 1, 0.3, 0.1, 2e-3, -1e-3);
    // A holder of another type and a null holder both leave the rings untouched; only the
    // impedance holder consumes the pair.
    TargetNodeWrapper otherHolder;
    processSamples(*s, &otherHolder);
    processSamples(*s, nullptr);
    TargetNodeWrapperImpedance output;
    processSamples(*s, &output);
    ASSERT_EQ(1u, output.samples.size());
    pushPair(*s, 2, 0.3, 0.1, 2e-3, -1e-3);
    // Disabling the module clears the holder's earlier records but leaves the newly pushed pair in
    // both rings.
    s->moduleEnabled.value = false;
    processSamples(*s, &output);
    EXPECT_TRUE(output.samples.empty()) << "an inactive module's last records go out again";
    EXPECT_EQ(1u, s->voltageSamples.size());
    EXPECT_EQ(1u, s->currentSamples.size());
}

TEST(ImpedanceProcessing, BadNumbersGiveNaNNeverAThrow) {
    auto s = quietChannel(IMPEDANCE_FAMILY_VORN);
    s->underflowEnable.value = true;
    // A zero current makes the division give NaN for both parts and, with underflow enabled, sets
    // the current underflow flag.
    pushPair(*s, 1, 0.3, 0.1, 0.0, 0.0);
    // A NaN voltage with a NaN frequency must still produce a record, with a NaN real part, and no
    // exception.
    pushPair(*s, 2, kNaN, 0.1, 2e-3, -1e-3, kNaN);
    const auto records = process(*s);
    ASSERT_EQ(2u, records.size());
    EXPECT_TRUE(std::isnan(records[0].realZ) && std::isnan(records[0].imagZ));
    EXPECT_TRUE(records[0].flags & IMPFLAG_CURRENT_UNDERFLOW);
    EXPECT_TRUE(std::isnan(records[1].realZ));
}

// The automatic block at the injected clock's times: once a second, by family.
TEST(ImpedanceAutomatic, VornAndPellHeldTogetherKestaRangesGoOn) {
    test::ManualClock clock;
    for (auto family : {IMPEDANCE_FAMILY_VORN, IMPEDANCE_FAMILY_PELL, IMPEDANCE_FAMILY_KESTA}) {
        auto s = makeChannelState(family);
        s->clock = clock.function();
        s->autoSuppress.value = true;
        // The hold lasts 20 s from now, so the first run keeps the time constant and suppression
        // setting.
        s->autoBandwidthHoldUntil = clock.now + 20 * kSecond;
        // A current maximum of 0.9 on entry 0 makes Kesta step its range during the check. The
        // other families only queue or skip a step.
        s->currentInputMax.second = 0.9;  // a Kesta over-range step, when the checks run
        s->currentRangeIndex = 0;
        process(*s);
        EXPECT_EQ(clock.now + kSecond, s->nextRangeCheckTime);
        EXPECT_EQ(0.004743, s->timeConstant.value) << "bandwidth held";
        EXPECT_TRUE(s->autoSuppress.value);
        EXPECT_FALSE(s->pendingRangeStepTrigger.first);
        EXPECT_EQ(family == IMPEDANCE_FAMILY_KESTA ? 1u : 0u, s->currentRangeIndex);

        s->autoBandwidthHoldUntil = 0;
        // A check time just past makes the block due at once, and with the hold cleared the
        // bandwidth and suppression functions run.
        s->nextRangeCheckTime = clock.now - 1;
        process(*s);
        EXPECT_NE(0.004743, s->timeConstant.value);
        EXPECT_FALSE(s->autoSuppress.value) << "reset by the first run after the hold";
        EXPECT_EQ(family != IMPEDANCE_FAMILY_KESTA, s->pendingRangeStepTrigger.first);
        EXPECT_EQ(family != IMPEDANCE_FAMILY_KESTA ? 1 : 0, s->pendingRangeStepTrigger.second);
    }
}

TEST(ImpedanceAutomatic, FailingFunctionLoggedAndSkippedForThatSecond) {
    test::ManualClock clock;
    auto s = makeChannelState(IMPEDANCE_FAMILY_VORN);
    s->clock = clock.function();
    // Order 9 makes the bandwidth function fail with a logged message instead of an exception.
    s->order.value = 9;
    test::LogCapture log;
    pushPair(*s, 1, 0.3, 0.1, 2e-3, -1e-3);
    EXPECT_EQ(1u, process(*s).size()) << "the samples are still processed";
    // Half a second is before the next one-second check, so the failing function is not retried
    // and the log count stays 1.
    clock.now += kSecond / 2;
    pushPair(*s, 2, 0.3, 0.1, 2e-3, -1e-3);
    process(*s);
    EXPECT_EQ(1u, log.count("Illegal order for demodulator."));
    clock.now += kSecond;
    process(*s);
    EXPECT_EQ(2u, log.count("Illegal order for demodulator.")) << "tried again the next second";
}

TEST(ImpedanceAutomatic, HandlerFailureInsideTheBlockIsLogged) {
    test::ManualClock clock;
    auto s = makeChannelState(IMPEDANCE_FAMILY_PELL);
    s->clock = clock.function();
    s->autoSuppress.value = true;
    // The handler throws while the block writes the suppression setting. The block logs the
    // message, and the next check is still scheduled one second ahead.
    s->autoSuppress.handler = [] { throw std::runtime_error("handler failed"); };
    test::LogCapture log;
    EXPECT_NO_THROW(process(*s));
    EXPECT_TRUE(log.contains("handler failed"));
    EXPECT_EQ(clock.now + kSecond, s->nextRangeCheckTime);
}

}  // namespace
}  // namespace talvo
