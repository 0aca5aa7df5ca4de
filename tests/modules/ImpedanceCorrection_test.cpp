/*
 * Tests for the impedance correction: internal four- and two-terminal corrections through a
 * selected internal trace, user corrections in every calibration mode, the per-frequency term
 * caches, and the choice of a trace from the voltage and current ranges. Helpers build fixed
 * three-point traces and settings, withInternal adds internal traces and selects one directly, and
 * correct() sends a TermsCall to one of the correction forms. Reference values come from separate
 * calculations, and expectComplex compares both parts within a tolerance relative to the expected
 * magnitude. The tests depend on the order of indexing, selecting and correcting, and on cached
 * terms being dropped by invalidateCaches, a changed selection or a different frequency.
 */
#include "modules/ImpedanceCorrection.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/ImpedanceProcessingState.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The raw impedance passed to every correction, so the results differ only by calibration data and
// settings.
const Complex kRawZ(120.0, -35.0);

// The reference values below were computed independently (double precision, plain formulas and
// numpy's linear interpolation; the LLL value by solving the bilinear map through the three
// loads as a linear system).
void expectComplex(const Complex& expected, const Complex& actual, const char* what) {
    // The tolerance scales with the expected magnitude, so results near 15000 ohm get a wider
    // absolute window than ones near 120 ohm; an expected 0 would need an exact match.
    const double tolerance = 1e-10 * std::abs(expected);
    EXPECT_NEAR(expected.real(), actual.real(), tolerance) << what;
    EXPECT_NEAR(expected.imag(), actual.imag(), tolerance) << what;
}

// A three-point trace; openScale multiplies the measured OPEN data (NaN: none measured).
CalibTraceEntry internalTrace(double openScale, double loadR = 100.0) {
    // Two voltage ranges and one current range, so indexing this trace yields two keys.
    CalibTraceEntry t;
    t.VOLTAGERANGES = {1.0f, 3.0f};
    t.CURRENTRANGES = {0.01f};
    t.FREQUENCY = {1000.0, 10000.0, 100000.0};
    t.step0 = {{0.01, 0.002}, {0.02, 0.01}, {0.05, 0.1}};
    // NaN real parts in step1 are what the open-model check treats as no measured open, which
    // selects the open-model form.
    if (std::isnan(openScale)) {
        t.step1.assign(3, Complex(kNaN, 0.0));
    } else {
        t.step1 = {Complex(1e6, -2e5) * openScale, Complex(8e5, -5e5) * openScale,
                   Complex(2e5, -6e5) * openScale};
    }
    t.step2 = {{99, 1}, {100, 3}, {101, 20}};
    t.step9 = {{0.1, 0.01}, {0.2, 0.05}, {0.3, 0.2}};
    t.step10 = {{1000, 5}, {1001, 20}, {1003, 150}};
    // loadR sets the load resistance; the four-terminal cases use 100 ohm and 20 kOhm to reach
    // both load branches.
    t.LOADRC = {loadR, 1e-12};
    t.OPENRC = {1e7, 2e-12};
    t.LOAD2TRC = {1000.0, 3e-12};
    return t;
}

// One user trace: steps 0 to 2 hold measured SHORT, OPEN and LOAD data, and SHORTRL, OPENRC and
// LOADRC hold their nominal values; the LLL test expects the real parts 10, 1000 and 100000 back.
CalibTraceEntry userTrace() {
    CalibTraceEntry t;
    t.VOLTAGERANGES = {1.0f};
    t.CURRENTRANGES = {0.01f};
    t.FREQUENCY = {1000.0, 10000.0, 100000.0};
    t.step0 = {{10.5, 0.2}, {11, 0.5}, {12, 1}};
    t.step1 = {{900, -100}, {950, -200}, {980, -400}};
    t.step2 = {{9e4, -5e3}, {9.5e4, -1e4}, {9.9e4, -2e4}};
    t.SHORTRL = {10.0, 0.0};
    t.OPENRC = {1000.0, 1e-11};
    t.LOADRC = {100000.0, 0.0};
    return t;
}

// Both enables default to true, so a test turns a correction off by passing false.
CorrectionSettings settings(ImpedanceFamily family, bool internal = true, bool user = true) {
    CorrectionSettings s;
    s.family = family;
    s.internalEnable = internal;
    s.userEnable = user;
    return s;
}

// A correction with `count` internal traces made by make(i), trace `selected` selected.
template <typename Make>
ImpedanceCorrection withInternal(std::size_t count, std::size_t selected, Make make) {
    // Each trace must be accepted, and the selection is set by hand without indexing, so
    // selectTrace plays no part in these tests.
    ImpedanceCorrection c;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(c.internalCalib.addTrace(make(i)));
    }
    c.selectedCalibTrace.key.internal = true;
    c.selectedCalibTrace.ref.internalIndex = selected;
    return c;
}

TEST(ImpedanceCorrection, FourTerminalForms) {
    // One four-terminal case: family, trace count and selected index, whether the open is
    // modelled, load resistance, frequency and expected result.
    struct Case {
        const char* name;
        ImpedanceFamily family;
        std::size_t traces;
        std::size_t selected;
        bool openModel;
        double loadR;
        double f;
        Complex expected;
    };
    const Case cases[] = {
        {"open model, load up to 10 kOhm",
         IMPEDANCE_FAMILY_KESTA,
         1,
         0,
         true,
         100.0,
         5500,
         {119.85303744664027, -37.590321148362257}},
        {"open model, load above 10 kOhm",
         IMPEDANCE_FAMILY_KESTA,
         1,
         0,
         true,
         20000.0,
         5500,
         {23965.427341480343, -7534.5428111124747}},
        {"measured open",
         IMPEDANCE_FAMILY_VORN,
         3,
         2,
         false,
         100.0,
         5500,
         {119.85556104042149, -37.594486959008144}},
        {"measured open below f0, Vorn",
         IMPEDANCE_FAMILY_VORN,
         1,
         0,
         false,
         100.0,
         500,
         {120.84761125564263, -36.582203634752538}},
        {"measured open below f0, Kesta",
         IMPEDANCE_FAMILY_KESTA,
         1,
         0,
         false,
         100.0,
         500,
         {120.84764342455303, -36.582195962036529}},
        // Trace i measures its OPEN scaled by i + 1: index 30 takes the OPEN of trace 18.
        {"Pell index 30",
         IMPEDANCE_FAMILY_PELL,
         31,
         30,
         false,
         100.0,
         5500,
         {119.8527349215686, -37.590106182517516}},
    };
    for (const Case& k : cases) {
        // With a measured open every trace but the scaled ones holds the same data.
        ImpedanceCorrection c = withInternal(k.traces, k.selected, [&](std::size_t i) {
            // NaN selects the open model; for Pell each trace's open is scaled by i + 1, so the
            // traces differ, while for the other families all traces hold the same data.
            const double scale =
                k.openModel ? kNaN : (k.family == IMPEDANCE_FAMILY_PELL ? double(i + 1) : 1.0);
            return internalTrace(scale, k.loadR);
        });
        bool applied = false;
        // applied must come back true whenever a trace is selected and the internal correction is
        // enabled.
        const Complex z = c.correctInternalFourTerminal(kRawZ, k.f, settings(k.family), applied);
        EXPECT_TRUE(applied) << k.name;
        expectComplex(k.expected, z, k.name);
    }
}

// 5500 Hz lies inside the 1 kHz to 100 kHz grid and 500 Hz below it, so both the interpolated and
// the below-grid paths are checked.
TEST(ImpedanceCorrection, TwoTerminalForm) {
    ImpedanceCorrection c = withInternal(1, 0, [](std::size_t) { return internalTrace(1.0); });
    bool applied = false;
    expectComplex(
        {119.349216271459, -36.517928231412732},
        c.correctInternalTwoTerminal(kRawZ, 5500, settings(IMPEDANCE_FAMILY_VORN), applied),
        "inside the grid");
    EXPECT_TRUE(applied);
    expectComplex(
        {119.73393872539002, -35.612163598367111},
        c.correctInternalTwoTerminal(kRawZ, 500, settings(IMPEDANCE_FAMILY_VORN), applied),
        "below the grid");
}

// Each pass-through case must return the raw value unchanged and clear applied; applied starts
// true to show that it is really cleared.
TEST(ImpedanceCorrection, InternalPassesWithoutEnableTraceOrIndex) {
    ImpedanceCorrection c = withInternal(1, 0, [](std::size_t) { return internalTrace(1.0); });
    bool applied = true;
    EXPECT_EQ(kRawZ, c.correctInternalFourTerminal(
                         kRawZ, 5500, settings(IMPEDANCE_FAMILY_VORN, false), applied));
    EXPECT_FALSE(applied);
    // With one trace, index 1 is out of range.
    c.selectedCalibTrace.ref.internalIndex = 1;  // beyond the traces
    applied = true;
    EXPECT_EQ(kRawZ,
              c.correctInternalTwoTerminal(kRawZ, 5500, settings(IMPEDANCE_FAMILY_VORN), applied));
    EXPECT_FALSE(applied);
    c.selectedCalibTrace.ref.internalIndex = 0;
    c.selectedCalibTrace.key.internal = false;  // selection without an internal trace
    EXPECT_EQ(kRawZ,
              c.correctInternalTwoTerminal(kRawZ, 5500, settings(IMPEDANCE_FAMILY_VORN), applied));
    EXPECT_FALSE(applied);
}

// Each user mode is checked against the same trace at 5500 Hz with the paired loop, so only the
// mode's formula changes the result.
TEST(ImpedanceCorrection, UserModes) {
    const std::pair<ImpedanceCalibMode_enum, Complex> cases[] = {
        {IMPCALIB_SO, {125.10652173913043, -43.104347826086951}},
        {IMPCALIB_L, {131.93033381712627, -27.140783744557325}},
        {IMPCALIB_SL, {120.42933540260127, -28.454526706758884}},
        {IMPCALIB_OL, {-15065.97463242254, 2139.7740897330723}},
        {IMPCALIB_SOL, {-13778.279691438314, 2368.1698557331165}},
        {IMPCALIB_LLL, {131.32202649570863, -18.239295808846574}},
    };
    for (const auto& k : cases) {
        // A fresh correction per mode keeps terms cached for one mode from reaching the next.
        ImpedanceCorrection c;
        c.userCalib.mode = k.first;
        ASSERT_TRUE(c.userCalib.addTrace(userTrace()));
        bool ran = false;
        const std::string name = impedanceCalibrationModeToString(k.first);
        expectComplex(k.second,
                      c.correctUser(kRawZ, 5500, true, settings(IMPEDANCE_FAMILY_VORN), ran),
                      name.c_str());
        EXPECT_TRUE(ran) << name;
    }
}

// At 500 Hz, below the grid, only the case with extrapolation on, the Vorn family and a nonzero
// open capacitance differs; the other three cases give the same value.
TEST(ImpedanceCorrection, UserOpenExtrapolationBelowTheGrid) {
    const struct {
        bool extrapolate;
        ImpedanceFamily family;
        double openC;
        Complex expected;
    } cases[] = {
        {true, IMPEDANCE_FAMILY_VORN, 1e-11, {-14174.869025795628, 3279.3735093315931}},
        {false, IMPEDANCE_FAMILY_VORN, 1e-11, {-14175.041787752958, 3278.9224004201874}},
        {true, IMPEDANCE_FAMILY_KESTA, 1e-11, {-14175.041787752958, 3278.9224004201874}},
        {true, IMPEDANCE_FAMILY_PELL, 0.0, {-14175.041787752958, 3278.9224004201874}},
    };
    for (const auto& k : cases) {
        ImpedanceCorrection c;
        c.userCalib.mode = IMPCALIB_SOL;
        CalibTraceEntry u = userTrace();
        // Replaces only the open capacitance; the open resistance stays 1000 ohm.
        u.OPENRC = {1000.0, k.openC};
        ASSERT_TRUE(c.userCalib.addTrace(u));
        bool ran = false;
        expectComplex(k.expected, c.correctUser(kRawZ, 500, k.extrapolate, settings(k.family), ran),
                      "SOL at 500 Hz");
    }
}

// Feeding each measured load back at its own grid frequency must return that load's nominal
// resistance with zero reactance, within 1e-12 relative.
TEST(ImpedanceCorrection, LllGivesBackItsThreeLoads) {
    ImpedanceCorrection c;
    c.userCalib.mode = IMPCALIB_LLL;
    ASSERT_TRUE(c.userCalib.addTrace(userTrace()));
    const CalibTraceEntry& u = c.userCalib.traces.front();
    // Each measured step is paired with the real part of its nominal value: short 10, open 1000,
    // load 100000 ohm.
    const std::pair<const std::vector<Complex>*, double> loads[] = {
        {&u.step0, u.SHORTRL.real()}, {&u.step1, u.OPENRC.real()}, {&u.step2, u.LOADRC.real()}};
    for (std::size_t point = 0; point < 3; ++point) {
        const double f = u.FREQUENCY[point];
        for (const auto& load : loads) {
            bool ran = false;
            const Complex z =
                c.correctUser((*load.first)[point], f, false, settings(IMPEDANCE_FAMILY_PELL), ran);
            EXPECT_NEAR(load.second, z.real(), 1e-12 * load.second) << f;
            EXPECT_NEAR(0.0, z.imag(), 1e-12 * load.second) << f;
        }
    }
}

// Without a trace or with the user correction disabled, the raw value comes back and ran is false;
// unsupported modes also return the raw value but set ran to true.
TEST(ImpedanceCorrection, UserWithoutEnableOrTraceAndUnsupportedMode) {
    ImpedanceCorrection c;
    bool ran = true;
    EXPECT_EQ(kRawZ, c.correctUser(kRawZ, 5500, true, settings(IMPEDANCE_FAMILY_VORN), ran));
    EXPECT_FALSE(ran) << "no trace";
    ASSERT_TRUE(c.userCalib.addTrace(userTrace()));
    EXPECT_EQ(kRawZ,
              c.correctUser(kRawZ, 5500, true, settings(IMPEDANCE_FAMILY_VORN, true, false), ran));
    EXPECT_FALSE(ran) << "not enabled";

    test::LogCapture log;
    for (auto mode : {IMPCALIB_NONE, IMPCALIB_INTERNAL}) {
        c.userCalib.mode = mode;
        EXPECT_EQ(kRawZ, c.correctUser(kRawZ, 5500, true, settings(IMPEDANCE_FAMILY_VORN), ran));
        // ran is true even though the mode changes nothing, because the correction was attempted.
        EXPECT_TRUE(ran);
        EXPECT_EQ(kRawZ, c.correctUser(kRawZ, 5500, true, settings(IMPEDANCE_FAMILY_VORN), ran));
    }
    // Two calls for each of the two modes, and every call logs once, so four lines.
    EXPECT_EQ(4u, log.count("Unsupported calibration mode.")) << "one line per sample";
}

// PCHIP is used inside the grid, and outside it the correction falls back to linear interpolation,
// which holds the end values.
TEST(ImpedanceCorrection, PchipInsideTheGridLinearOutside) {
    ImpedanceCorrection c;
    c.userCalib.mode = IMPCALIB_L;
    ASSERT_TRUE(c.userCalib.addTrace(userTrace()));
    const CalibTraceEntry& u = c.userCalib.traces.front();
    CorrectionSettings pchip = settings(IMPEDANCE_FAMILY_KESTA);
    pchip.pchip = true;
    bool ran = false;
    // L: U3 Z / P3 with Z = U3 gives back P3 itself.
    const Complex z(u.LOADRC.real(), 0.0);
    const struct {
        double f;
        Complex p3;
    } cases[] = {
        {5500, interpolatePchip(*u.interpolator(2), u.FREQUENCY, u.step2, 5500)},
        {1000, u.step2[0]},
        {100000, u.step2[2]},
        {500, u.step2[0]},  // the PCHIP cubic would extrapolate; linear keeps the end value
        {2e5, u.step2[2]},
    };
    for (const auto& k : cases) {
        // Inverting the L form: the result is U3²/P3, so z² divided by the result gives back the
        // P3 the correction used.
        const Complex p3 = impedanceDivide(z * z, c.correctUser(z, k.f, false, pchip, ran));
        expectComplex(k.p3, p3, "P3");
    }
    // Inside the grid PCHIP really differs from the line through the points.
    EXPECT_GT(std::abs(cases[0].p3 - interpolateLinear(u.FREQUENCY, u.step2, 5500)), 1.0);
    // Below the grid the PCHIP cubic moves away from the end value, so the matching end value at
    // 500 Hz shows that linear interpolation was used.
    EXPECT_GT(
        std::abs(interpolatePchip(*u.interpolator(2), u.FREQUENCY, u.step2, 500) - u.step2[0]),
        1.0);
}

// Cached terms are reused while the frequency stays the same, even if the trace data changes;
// invalidateCaches sets both cache frequencies to NaN and forces a recomputation.
TEST(ImpedanceCorrection, TermsCachedPerFrequencyUntilInvalidated) {
    ImpedanceCorrection c = withInternal(1, 0, [](std::size_t) { return internalTrace(1.0); });
    bool applied = false;
    const CorrectionSettings s = settings(IMPEDANCE_FAMILY_VORN);
    const Complex first = c.correctInternalTwoTerminal(kRawZ, 5500, s, applied);
    // A changed trace is not seen while the frequency stays and the cache is valid.
    c.internalCalib.traces[0].step10 = {{2000, 5}, {2001, 20}, {2003, 150}};
    EXPECT_EQ(first, c.correctInternalTwoTerminal(kRawZ, 5500, s, applied));
    c.invalidateCaches();
    EXPECT_TRUE(std::isnan(c.internalCache.frequency));
    EXPECT_TRUE(std::isnan(c.userCache.frequency));
    const Complex second = c.correctInternalTwoTerminal(kRawZ, 5500, s, applied);
    EXPECT_NE(first, second);
    // Another frequency recomputes as well.
    c.internalCalib.traces[0].step10 = {{1000, 5}, {1001, 20}, {1003, 150}};
    // The call at 5000 Hz replaces the cached frequency, so the next 5500 Hz call recomputes from
    // the restored data and matches the first result.
    c.correctInternalTwoTerminal(kRawZ, 5000, s, applied);
    EXPECT_EQ(first, c.correctInternalTwoTerminal(kRawZ, 5500, s, applied));
}

// One correction call: the form (internal two- or four-terminal, user in the paired or the
// current-only loop) and what it is made with.
struct TermsCall {
    // Which correction entry point correct() calls; the two user forms differ only in the
    // paired-loop flag.
    enum Form { twoTerminal, fourTerminal, userPaired, userCurrentOnly } form;
    double f;
    bool pchip = false;
    uint64_t trace = 0;                               // selected internal trace
    ImpedanceCalibMode_enum userMode = IMPCALIB_SOL;  // user calibration's mode
};

// Two internal traces that differ (load 100 and 200 ohm) and the user trace.
ImpedanceCorrection termsCorrection() {
    ImpedanceCorrection c =
        withInternal(2, 0, [](std::size_t i) { return internalTrace(1.0, 100.0 * (i + 1)); });
    EXPECT_TRUE(c.userCalib.addTrace(userTrace()));
    return c;
}

// Each call sets the selected internal index and the user mode before correcting, so a TermsCall
// changes these without going through selectTrace; the applied flag is ignored.
Complex correct(ImpedanceCorrection& c, const TermsCall& call) {
    CorrectionSettings s = settings(IMPEDANCE_FAMILY_VORN);
    s.pchip = call.pchip;
    c.selectedCalibTrace.ref.internalIndex = call.trace;
    c.userCalib.mode = call.userMode;
    bool done = false;
    switch (call.form) {
        case TermsCall::twoTerminal:
            return c.correctInternalTwoTerminal(kRawZ, call.f, s, done);
        case TermsCall::fourTerminal:
            return c.correctInternalFourTerminal(kRawZ, call.f, s, done);
        case TermsCall::userPaired:
            return c.correctUser(kRawZ, call.f, true, s, done);
        case TermsCall::userCurrentOnly:
            return c.correctUser(kRawZ, call.f, false, s, done);
    }
    return {};
}

// For every pair, the after call on an object that first served the before call must equal the
// after call on a fresh object, so terms cached for one form, trace, interpolation or mode never
// serve another.
TEST(ImpedanceCorrection, TermsServeOnlyTheFormTraceInterpolationAndFrequencyTheyWereMadeFor) {
    using T = TermsCall;
    // 5500 Hz lies between grid points (PCHIP and the line part); 500 Hz lies below the grid,
    // where the paired loop moves the user OPEN term by its capacitance.
    const struct {
        const char* what;
        TermsCall before, after;
    } cases[] = {
        {"four- then two-terminal", {T::fourTerminal, 5500}, {T::twoTerminal, 5500}},
        {"two- then four-terminal", {T::twoTerminal, 5500}, {T::fourTerminal, 5500}},
        {"internal linear then PCHIP", {T::fourTerminal, 5500}, {T::fourTerminal, 5500, true}},
        {"internal PCHIP then linear", {T::twoTerminal, 5500, true}, {T::twoTerminal, 5500}},
        {"another internal trace", {T::fourTerminal, 5500}, {T::fourTerminal, 5500, false, 1}},
        {"user paired then current only", {T::userPaired, 500}, {T::userCurrentOnly, 500}},
        {"user current only then paired", {T::userCurrentOnly, 500}, {T::userPaired, 500}},
        {"user linear then PCHIP", {T::userPaired, 5500}, {T::userPaired, 5500, true}},
        {"user SOL then LLL", {T::userPaired, 5500}, {T::userPaired, 5500, false, 0, IMPCALIB_LLL}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The expected value comes from an object that never served the before call.
        ImpedanceCorrection fresh = termsCorrection();
        const Complex expected = correct(fresh, k.after);
        ImpedanceCorrection other = termsCorrection();
        // Fails the case if the two calls give the same value, because equal values could not show
        // stale terms.
        ASSERT_NE(expected, correct(other, k.before)) << "the two calls must give different values";

        ImpedanceCorrection c = termsCorrection();
        correct(c, k.before);
        // Same object, before and then after: a result other than the fresh one means cached terms
        // leaked.
        EXPECT_EQ(expected, correct(c, k.after));
        // Back to the first call's setting: its own terms again.
        EXPECT_EQ(correct(other, k.before), correct(c, k.before));
    }
}

// Traces with given range lists, indexed.
ImpedanceCorrection indexed(
    const std::vector<std::pair<std::vector<float>, std::vector<float>>>& ranges) {
    // Each trace is the standard internal trace with its range lists replaced, then
    // indexCalibTraces builds the range map from the internal calibration.
    ImpedanceCorrection c;
    for (const auto& r : ranges) {
        CalibTraceEntry t = internalTrace(1.0);
        t.VOLTAGERANGES = r.first;
        t.CURRENTRANGES = r.second;
        EXPECT_TRUE(c.internalCalib.addTrace(t));
    }
    c.indexCalibTraces(c.internalCalib);
    return c;
}

// Both traces cover 3 V with 0.01 A; the map holds one entry per range pair and gives that pair to
// trace 1, the later one.
TEST(ImpedanceCorrectionSelect, IndexKeepsTheLaterTraceOfARangePair) {
    ImpedanceCorrection c = indexed({{{1.0f, 3.0f}, {0.01f}}, {{3.0f}, {0.01f, 0.1f}}});
    ASSERT_EQ(3u, c.calibTraceMap.size());
    const std::pair<CalibTraceKey, uint64_t> expected[] = {{{1.0f, 0.01f, true, false}, 0},
                                                           {{3.0f, 0.01f, true, false}, 1},
                                                           {{3.0f, 0.1f, true, false}, 1}};
    // The map is iterated in order of voltage range and then current range.
    auto it = c.calibTraceMap.begin();
    for (const auto& e : expected) {
        EXPECT_EQ(e.first.voltageRange, it->first.voltageRange);
        EXPECT_EQ(e.first.currentRange, it->first.currentRange);
        EXPECT_TRUE(it->first.internal);
        EXPECT_EQ(e.second, it->second.internalIndex);
        ++it;
    }
    // Nothing was selected before, so the first selection reports a change as well as a match.
    const CalibSelection s = c.selectTrace(3.0, 0.01, 1.0f, true);
    EXPECT_TRUE(s.found);
    EXPECT_TRUE(s.changed);
    EXPECT_EQ(1u, c.selectedCalibTrace.ref.internalIndex);
}

TEST(ImpedanceCorrectionSelect, RangesScaledByTheF32Margin) {
    // The requested ranges are scaled by the f32 margin before lookup, and the smallest trace
    // range at or above the scaled value is chosen.
    ImpedanceCorrection c = indexed({{{0.95f}, {0.01f}}, {{1.0f}, {0.01f}}});
    // 1.0 * 0.95 (f32) is exactly the f32 0.95: the first trace matches.
    EXPECT_TRUE(c.selectTrace(1.0, 0.01, 1.0f, true).found);
    EXPECT_EQ(0.95f, c.selectedCalibTrace.key.voltageRange);
    EXPECT_EQ(0u, c.selectedCalibTrace.ref.internalIndex);
    // Just above 1.0 the requested voltage lies above 0.95: the 1.0 trace.
    EXPECT_TRUE(c.selectTrace(1.0001, 0.01, 1.0f, true).changed);
    EXPECT_EQ(1u, c.selectedCalibTrace.ref.internalIndex);
    // The same ranges again: found, not changed, caches kept.
    c.internalCache.frequency = 5.0;
    const CalibSelection again = c.selectTrace(1.0001, 0.01, 1.0f, true);
    EXPECT_TRUE(again.found);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(5.0, c.internalCache.frequency);
    // The current range counts divided by the transimpedance gain: 0.1 / 10 -> the 0.01 traces.
    EXPECT_TRUE(c.selectTrace(0.5, 0.1, 10.0f, true).found);
    EXPECT_EQ(0u, c.selectedCalibTrace.ref.internalIndex);
}

TEST(ImpedanceCorrectionSelect, AReindexedCalibrationSelectsItsOwnTraceForTheSameRanges) {
    // The ranges 1 V and 10 mA as the lookup scales them.
    const float d = static_cast<float>(1.0 * 0.949999988079071);
    const float e = static_cast<float>(0.01 * 0.949999988079071);
    const struct {
        const char* what;
        std::vector<std::pair<std::vector<float>, std::vector<float>>> before, after;
        uint64_t index;
    } cases[] = {
        // The ranges in use move from trace 0 to trace 1 of the new calibration.
        {"another index", {{{1.0f}, {0.01f}}}, {{{3.0f}, {0.1f}}, {{1.0f}, {0.01f}}}, 1},
        // Nothing matched before; the new calibration has a trace for exactly those ranges.
        {"a trace where none was", {{{0.5f}, {0.001f}}}, {{{d}, {e}}}, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ImpedanceCorrection c = indexed(k.before);
        // Captures the no-trace log from the case where nothing matched, keeping the test output
        // quiet.
        test::LogCapture quiet;
        c.selectTrace(1.0, 0.01, 1.0f, true);
        c.internalCache.frequency = 5.0;
        // A new internal calibration, indexed as a load or upload does.
        ImpedanceCorrection fresh = indexed(k.after);
        // Replacing the calibration and map directly leaves the old selection in place, so the
        // next selectTrace must notice that the trace behind the same ranges has changed.
        c.internalCalib = fresh.internalCalib;
        c.calibTraceMap = fresh.calibTraceMap;
        const CalibSelection s = c.selectTrace(1.0, 0.01, 1.0f, true);
        EXPECT_TRUE(s.found);
        EXPECT_TRUE(s.changed);
        EXPECT_TRUE(c.selectedCalibTrace.key.internal);
        EXPECT_EQ(k.index, c.selectedCalibTrace.ref.internalIndex);
        EXPECT_TRUE(std::isnan(c.internalCache.frequency));
    }
}

// When no trace range reaches the request, the selection is marked non-internal, keeps the scaled
// voltage as its key, reports neither a match nor a change, and clears both caches.
TEST(ImpedanceCorrectionSelect, NothingAboveTheRequestedRanges) {
    ImpedanceCorrection c = indexed({{{1.0f}, {0.01f}}});
    ASSERT_TRUE(c.selectTrace(1.0, 0.01, 1.0f, true).found);
    c.internalCache.frequency = 5.0;
    c.userCache.frequency = 5.0;
    test::LogCapture log;
    const CalibSelection s = c.selectTrace(3.0, 0.01, 1.0f, true);
    EXPECT_FALSE(s.found);
    EXPECT_FALSE(s.changed);
    EXPECT_TRUE(log.contains("No valid calib trace found."));
    EXPECT_FALSE(c.selectedCalibTrace.key.internal);
    EXPECT_EQ(static_cast<float>(3.0 * 0.949999988079071), c.selectedCalibTrace.key.voltageRange);
    EXPECT_TRUE(std::isnan(c.internalCache.frequency));
    EXPECT_TRUE(std::isnan(c.userCache.frequency));
}

// selectCalibTrace on a channel state clears both active flags while the module is disabled, sets
// them when a trace is found, and returns true only when the selection changes.
TEST(ImpedanceCorrectionSelect, ModuleSelectionSetsBothActiveFlags) {
    ImpedanceChannelState state;
    state.correction = indexed({{{1.0f}, {0.01f}}});
    int internalRuns = 0;
    int userRuns = 0;
    state.internalCalibActive.handler = [&] { ++internalRuns; };
    state.userCalibActive.handler = [&] { ++userRuns; };
    state.voltageInputRange.value = 1.0;
    state.currentInputRange.value = 0.01;
    state.internalCalibEnable.value = true;
    state.userCalibEnable.value = true;
    state.internalCalibActive.value = true;
    state.userCalibActive.value = true;

    EXPECT_FALSE(selectCalibTrace(state)) << "inactive";
    EXPECT_FALSE(state.internalCalibActive.value);
    EXPECT_FALSE(state.userCalibActive.value);

    state.moduleEnabled.value = true;
    EXPECT_TRUE(selectCalibTrace(state));
    EXPECT_TRUE(state.internalCalibActive.value);
    EXPECT_TRUE(state.userCalibActive.value);
    EXPECT_FALSE(selectCalibTrace(state)) << "same trace";
    // Each of the three calls stores the flags through their handlers, even when the value does
    // not change.
    EXPECT_EQ(3, internalRuns) << "stored with the handler also when unchanged";
    EXPECT_EQ(3, userRuns);
    EXPECT_TRUE(state.internalCalibActive.changed);

    // No trace covers 3 V, so both active flags drop to false and the no-trace message is logged.
    state.voltageInputRange.value = 3.0;
    test::LogCapture log;
    EXPECT_FALSE(selectCalibTrace(state));
    EXPECT_TRUE(log.contains("No valid calib trace found."));
    EXPECT_FALSE(state.internalCalibActive.value);
    EXPECT_FALSE(state.userCalibActive.value);
}

}  // namespace
}  // namespace talvo
