/*
 * Tests for the calibration helpers: mode and step names, trace validation, the complex PCHIP
 * interpolator and its slopes, linear interpolation, and the open-model and step-completeness
 * checks on CalibTraces. Each test builds small grids and complex values by hand and compares them
 * with fixed reference numbers, so a change to any formula shows up as a numeric mismatch.
 * expectPchip computes the coefficients once and then checks every listed point in both parts
 * within 1e-12. The PCHIP tests also cover degenerate grids and show that coefficients are
 * computed on the first evaluation when none exist yet.
 */
#include "modules/ImpedanceCalibration.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

// NaN in a real part marks a sample that was not measured; the open-model and completeness checks
// below react to it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lifts a list of reals to complex values with zero imaginary parts, so real-only data and
// references stay short.
std::vector<Complex> real(std::initializer_list<double> values) {
    return std::vector<Complex>(values.begin(), values.end());
}

// One expected sample: the abscissa and the expected real and imaginary parts; im defaults to 0 so
// real references need only two numbers.
struct Point {
    double x;
    double re;
    double im = 0.0;
};

// Coefficients are computed before the loop and reused for every point; a failure prints the x
// that was evaluated.
void expectPchip(const std::vector<double>& grid, const std::vector<Complex>& values,
                 std::initializer_list<Point> points) {
    InterpolatorComplexPchip pchip;
    pchip.computeCoefficients(grid, values);
    for (const Point& p : points) {
        const Complex z = interpolatePchip(pchip, grid, values, p.x);
        EXPECT_NEAR(p.re, z.real(), 1e-12) << "x = " << p.x;
        EXPECT_NEAR(p.im, z.imag(), 1e-12) << "x = " << p.x;
    }
}

// Valid enum values map to fixed names, and values in the gaps between them (1, 2, 9 to 15) or
// above 16 must throw with the given text.
TEST(ImpedanceCalibNames, ModesAndSteps) {
    const std::pair<uint32_t, const char*> modes[] = {{0, "NONE"}, {3, "SO"},       {4, "L"},
                                                      {5, "SL"},   {6, "OL"},       {7, "SOL"},
                                                      {8, "LLL"},  {16, "INTERNAL"}};
    for (const auto& m : modes) {
        EXPECT_EQ(m.second,
                  impedanceCalibrationModeToString(static_cast<ImpedanceCalibMode_enum>(m.first)));
    }
    for (uint32_t bad : {1u, 2u, 9u, 15u, 17u}) {
        test::expectThrowText<QVException>(
            [&] { impedanceCalibrationModeToString(static_cast<ImpedanceCalibMode_enum>(bad)); },
            "Invalid ImpedanceCalibMode_enum value");
    }
    // Steps 0 to 2 are named by the mode (SHORT/OPEN/LOAD for SOL, LOAD0 to LOAD2 for LLL), while
    // steps 3 and 4 get the same names in both modes.
    const char* sol[] = {"SHORT", "OPEN", "LOAD", "LOAD1", "LOAD2"};
    const char* lll[] = {"LOAD0", "LOAD1", "LOAD2", "LOAD1", "LOAD2"};
    for (uint64_t step = 0; step < 5; ++step) {
        EXPECT_EQ(sol[step], impedanceStep2String(IMPCALIB_SOL, step));
        EXPECT_EQ(lll[step], impedanceStep2String(IMPCALIB_LLL, step));
    }
    // Steps 8, 9 and 10 are each checked under a different mode and give a fixed name every time.
    EXPECT_EQ("COMMONMODE", impedanceStep2String(IMPCALIB_LLL, 8));
    EXPECT_EQ("SHORT2PT", impedanceStep2String(IMPCALIB_NONE, 9));
    EXPECT_EQ("LOAD2PT", impedanceStep2String(IMPCALIB_INTERNAL, 10));
    // Step numbers with no name throw instead of returning a default string.
    for (uint64_t bad : {5u, 7u, 11u}) {
        test::expectThrowText<QVException>([&] { impedanceStep2String(IMPCALIB_SOL, bad); },
                                           "Unhandled zIndex when making POINTS XY identifier.");
    }
}

// A valid trace has its shorter steps padded to the frequency count with NaN + 0i, while
// full-length steps keep their data and success logs nothing.
TEST(CalibTraces, ValidationFillsShortStepsAndNeedsGridAndRanges) {
    CalibTraceEntry trace;
    trace.FREQUENCY = {1, 2, 3};
    trace.step0 = real({1, 2});
    trace.step1 = real({1, 2, 3});
    trace.VOLTAGERANGES = {1.0f};
    trace.CURRENTRANGES = {0.01f};
    test::LogCapture log;
    // FREQUENCY has three points but step0 only two, so step0 is padded by one NaN entry.
    EXPECT_TRUE(CalibTraces::validateTraces(trace));
    ASSERT_EQ(3u, trace.step0.size());
    for (const Complex& z : trace.step0) {
        EXPECT_TRUE(std::isnan(z.real()));
        EXPECT_EQ(0.0, z.imag());
    }
    EXPECT_EQ(real({1, 2, 3}), trace.step1);
    // step10 was never assigned, yet it ends up with one entry per frequency as well.
    EXPECT_EQ(3u, trace.step10.size());
    EXPECT_TRUE(log.records().empty());

    // With the grid present but the current ranges gone, validation fails and logs exactly one
    // status-level record.
    trace.CURRENTRANGES.clear();
    EXPECT_FALSE(CalibTraces::validateTraces(trace));
    EXPECT_EQ(1u, log.count("Calib trace is invalid as some data is missing."));
    EXPECT_EQ(logging::status, log.records().back().severity);

    log.clear();
    // A trace with no frequency grid is rejected silently: no log record, and step0 keeps its
    // single entry because no padding happens.
    CalibTraceEntry empty;
    empty.VOLTAGERANGES = {1.0f};
    empty.step0 = real({1});
    EXPECT_FALSE(CalibTraces::validateTraces(empty));
    EXPECT_EQ(1u, empty.step0.size());
    EXPECT_TRUE(log.records().empty());
}

// References: SciPy 1.10 PchipInterpolator (extrapolating), which the rule matches on monotone
// real data.
TEST(Pchip, MatchesSciPyOnMonotoneRealData) {
    // Non-uniform grid with a plateau, extrapolated at both ends.
    expectPchip({0, 1, 3, 4, 6, 10}, real({1, 2, 2, 2, 5, 6}),
                {{-1.0, 0.666666666666667},
                 {0.0, 1.0},
                 {0.5, 1.6666666666666667},
                 {1.0, 2.0},
                 {2.0, 2.0},
                 {3.5, 2.0},
                 {4.0, 2.0},
                 {5.0, 3.3836206896551726},
                 {6.0, 5.0},
                 {7.5, 5.5891702586206895},
                 {10.0, 6.0},
                 {12.0, 5.698275862068965}});
    // Strictly increasing data on an uneven grid; 0.5 and 18 lie outside the grid and use the end
    // intervals' cubics extended.
    expectPchip({1, 2, 4, 7, 11, 16}, real({0, 1, 3, 3.5, 8, 20}),
                {{0.5, -0.5},
                 {1.5, 0.5},
                 {3.0, 2.1750000000000003},
                 {5.5, 3.257344213649852},
                 {9.0, 5.134375677808492},
                 {13.0, 11.820398133748057},
                 {16.0, 20.0},
                 {18.0, 26.581730430274753}});
    // Monotone decreasing data; the query at 5.0 lies below the grid and extrapolates the first
    // cubic.
    expectPchip({10, 20, 25, 40}, real({5, 3, 2.5, -1}),
                {{12.0, 4.491809523809524},
                 {22.0, 2.7944285714285715},
                 {30.0, 1.6712962962962963},
                 {45.0, -2.8287037037037033},
                 {5.0, 6.482142857142858}});
    // Two points: both slopes are the secant, so the line through them.
    expectPchip({1, 3}, real({2, 6}), {{0.0, 0.0}, {1.0, 2.0}, {2.0, 4.0}, {3.0, 6.0}, {4.0, 8.0}});
}

// References computed with Python complex arithmetic from the rule's own formulas.
TEST(Pchip, ComplexDataAndExtremaFollowTheRule) {
    // The secants 1+2i, -0.5+0.5i and -2-2i are not real multiples of each other, which selects
    // the zero end slopes.
    const std::vector<double> grid{1, 2, 4, 5};
    const std::vector<Complex> values{{1, 1}, {2, 3}, {1, 4}, {-1, 2}};
    InterpolatorComplexPchip pchip;
    pchip.computeCoefficients(grid, values);
    // Secants not parallel: both end slopes 0.
    EXPECT_EQ(Complex(0, 0), pchip.slopes()[0]);
    EXPECT_EQ(Complex(0, 0), pchip.slopes()[3]);
    // With h1 = 1, h2 = 2 the weights are 2h2+h1 = 5 and h2+2h1 = 4, and the expected slope is the
    // weighted harmonic mean of the secants: 9 / (5/(1+2i) + 4/(-0.5+0.5i)) = 9 / (-3-6i) =
    // -0.6+1.2i.
    EXPECT_NEAR(-0.6, pchip.slopes()[1].real(), 1e-14);
    EXPECT_NEAR(1.2, pchip.slopes()[1].imag(), 1e-14);
    EXPECT_NEAR(-1.3451957295373664, pchip.slopes()[2].real(), 1e-14);
    EXPECT_NEAR(0.7046263345195729, pchip.slopes()[2].imag(), 1e-14);
    // 0.5 and 6.0 extrapolate beyond both ends, and the grid point 2.0 must return its value
    // exactly.
    expectPchip(grid, values,
                {{0.5, 2.225, 2.55},
                 {1.5, 1.575, 1.85},
                 {2.0, 2.0, 3.0},
                 {3.0, 1.6862989323843416, 3.6238434163701068},
                 {4.5, -0.16814946619217075, 3.0880782918149468},
                 {6.0, 6.309608540925267, 13.409252669039146}});
    // Secants that are real multiples of each other keep their end slopes.
    expectPchip({0, 1, 3}, {{0, 0}, {1, 2}, {2, 4}},
                {{0.5, 0.5592948717948718, 1.1185897435897436},
                 {2.0, 1.6314102564102564, 3.2628205128205128},
                 {4.0, 1.8942307692307694, 3.7884615384615388}});
    // A real extremum: the rule has no sign test, so the slope at the peak is not 0.
    expectPchip({0, 1, 3, 4}, real({0, 2, 1, 3}),
                {{0.5, 1.5587121212121213},
                 {1.5, 1.5369318181818181},
                 {2.5, 1.4630681818181817},
                 {3.5, 1.441287878787879}});
}

// Secants +1 and -1 with equal widths make the weighted reciprocals cancel to a zero denominator;
// the expected slope there is 0, not NaN, and the end slopes are (3·1 − (−1))/2 = 2 and its mirror
// −2.
TEST(Pchip, SymmetricExtremumHasSlopeZeroNotNaN) {
    const std::vector<double> grid{0, 1, 2};
    const std::vector<Complex> values = real({0, 1, 0});
    InterpolatorComplexPchip pchip;
    pchip.computeCoefficients(grid, values);
    EXPECT_EQ(Complex(0, 0), pchip.slopes()[1]);
    EXPECT_EQ(Complex(2, 0), pchip.slopes()[0]);
    EXPECT_EQ(Complex(-2, 0), pchip.slopes()[2]);
    // At x = -0.5 the first cubic is extended with t = -0.5: 2·(t³−2t²+t) + (−2t³+3t²) = −2.25 + 1
    // = −1.25.
    expectPchip(grid, values, {{0.5, 0.75}, {1.0, 1.0}, {1.5, 0.75}, {-0.5, -1.25}});
}

// On a straight line every slope equals the secant 1, so the Hermite cubic reduces to the line and
// 0.25 comes out exact.
TEST(Pchip, ExactOnALineAndAtGridPoints) {
    const std::vector<double> grid{0, 1, 2};
    const std::vector<Complex> values = real({0, 1, 2});
    InterpolatorComplexPchip pchip;
    pchip.computeCoefficients(grid, values);
    for (const Complex& s : pchip.slopes()) {
        EXPECT_EQ(Complex(1, 0), s);
    }
    EXPECT_EQ(Complex(1, 0), interpolatePchip(pchip, grid, values, 1.0));
    EXPECT_EQ(Complex(0.25, 0), interpolatePchip(pchip, grid, values, 0.25));

    // At each grid point but the last, evaluation uses the interval that starts there (t = 0), so
    // the value is exact; the last point is reached at t = 1 and may differ by round-off.
    const std::vector<double> g{1, 2.5, 4, 9, 10};
    const std::vector<Complex> v{{1, -1}, {3, 0.5}, {2, 7}, {-4, 2}, {0.1, 0.2}};
    InterpolatorComplexPchip p;
    p.computeCoefficients(g, v);
    for (std::size_t j = 0; j < g.size(); ++j) {
        const Complex z = interpolatePchip(p, g, v, g[j]);
        if (j + 1 < g.size()) {
            EXPECT_EQ(v[j], z) << j;  // the interval starting there: t = 0
        } else {
            EXPECT_NEAR(v[j].real(), z.real(), 1e-12);
            EXPECT_NEAR(v[j].imag(), z.imag(), 1e-12);
        }
    }
    // A zero secant keeps slope 0 at the interior point touching it.
    InterpolatorComplexPchip flat;
    flat.computeCoefficients({0, 1, 2, 3}, real({0, 1, 1, 2}));
    EXPECT_EQ(Complex(0, 0), flat.slopes()[1]);
    EXPECT_EQ(Complex(0, 0), flat.slopes()[2]);
}

// An empty grid gives 0 and a single point gives its value for any x; neither case computes
// coefficients.
TEST(Pchip, DegenerateGridsAndLazyCoefficients) {
    InterpolatorComplexPchip pchip;
    EXPECT_EQ(Complex(0, 0), interpolatePchip(pchip, {}, {}, 1.0));
    EXPECT_EQ(Complex(4, 5), interpolatePchip(pchip, {2.0}, {{4, 5}}, 7.0));
    EXPECT_FALSE(pchip.hasCoefficients());
    // Without coefficients the first evaluation computes them.
    const Complex z = interpolatePchip(pchip, {1, 3}, real({2, 6}), 2.0);
    EXPECT_TRUE(pchip.hasCoefficients());
    // The lazily computed coefficients give the line through (1, 2) and (3, 6), so x = 2 yields 4.
    EXPECT_EQ(Complex(4, 0), z);
}

// References: NumPy 1.24 interp with complex values.
TEST(Linear, MatchesNumPyInterp) {
    // Outside the grid the end values are held, as with NumPy interp; inside, 1.25 lies a quarter
    // into [1, 2]: 1 + 0.25·2 = 1.5 and 2 + 0.25·(−3) = 1.25.
    const std::vector<double> grid{1, 2, 4, 8};
    const std::vector<Complex> values{{1, 2}, {3, -1}, {0, 0}, {-4, 4}};
    const Point points[] = {{0.0, 1.0, 2.0},  {1.0, 1.0, 2.0},  {1.25, 1.5, 1.25},
                            {2.0, 3.0, -1.0}, {3.0, 1.5, -0.5}, {5.0, -1.0, 1.0},
                            {8.0, -4.0, 4.0}, {9.0, -4.0, 4.0}};
    for (const Point& p : points) {
        const Complex z = interpolateLinear(grid, values, p.x);
        EXPECT_NEAR(p.re, z.real(), 1e-14) << p.x;
        EXPECT_NEAR(p.im, z.imag(), 1e-14) << p.x;
    }
    // With no grid linear interpolation gives NaN + 0i, unlike PCHIP, which gives 0.
    const Complex none = interpolateLinear({}, {}, 1.0);
    EXPECT_TRUE(std::isnan(none.real()));
    EXPECT_EQ(0.0, none.imag());
    for (double x : {-5.0, 3.0, 10.0}) {
        EXPECT_EQ(Complex(7, 8), interpolateLinear({3.0}, {{7, 8}}, x));
    }
}

// An empty calibration uses the open model; a trace with a complete step1 turns it off, and a NaN
// written into step1 later turns it on again, so the check reads the trace data on every call.
TEST(CalibTraces, OpenModelAndCompleteSteps) {
    CalibTraces calib;
    EXPECT_TRUE(calib.usesOpenModel());
    CalibTraceEntry trace;
    trace.FREQUENCY = {1, 2};
    trace.VOLTAGERANGES = {1.0f};
    trace.CURRENTRANGES = {1.0f};
    trace.step1 = real({5, 6});
    ASSERT_TRUE(calib.addTrace(trace));
    EXPECT_FALSE(calib.usesOpenModel());
    // addTrace already fills the step1 interpolator's coefficients.
    EXPECT_TRUE(calib.traces[0].interpolators[1].hasCoefficients());
    calib.traces[0].step1[0] = Complex(kNaN, 0);
    EXPECT_TRUE(calib.usesOpenModel());

    // Only the real part counts: an imaginary NaN leaves a step complete, while one real NaN in
    // any entry makes it incomplete; an empty step is complete.
    EXPECT_TRUE(isStepComplete({}));
    EXPECT_TRUE(isStepComplete({{1, kNaN}}));
    EXPECT_FALSE(isStepComplete({{1, 0}, {kNaN, 0}}));
    // Without a frequency grid addTrace refuses the trace and the trace count stays at one.
    trace.FREQUENCY.clear();
    EXPECT_FALSE(calib.addTrace(trace));
    EXPECT_EQ(1u, calib.traces.size());
}

}  // namespace
}  // namespace talvo
