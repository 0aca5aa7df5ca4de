/*
 * Names calibration modes and steps, interpolates complex calibration data over a trace's
 * frequency grid, and checks and stores traces. CalibTraces::addTrace first brings every step to
 * the grid's length through validateTraces, then stores the trace and computes its five PCHIP
 * interpolators once from FREQUENCY and each interpolated step. interpolatePchip picks the
 * interval, and the interpolator evaluates the stored cubic there, computing coefficients lazily
 * when absent. A NaN real part marks missing data throughout: validateTraces fills mismatched
 * steps with it, and isStepComplete and usesOpenModel test for it.
 */
#include "modules/ImpedanceCalibration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace {

const Complex kNaNValue(std::numeric_limits<double>::quiet_NaN(), 0.0);

// Zero only when both parts compare equal to 0 (NaN is not zero).
bool isZero(const Complex& z) {
    return z.real() == 0.0 && z.imag() == 0.0;
}

Complex sign(const Complex& z) {
    if (isZero(z)) {
        return Complex();
    }
    // A unit vector in the direction of z, so two values share a sign only when they point exactly
    // the same way; for real inputs this is the ordinary sign -1, 0 or 1.
    return z / std::abs(z);
}

// Equal when both parts compare equal; NaN never is.
bool sameSign(const Complex& a, const Complex& b) {
    const Complex sa = sign(a);
    const Complex sb = sign(b);
    return sa.real() == sb.real() && sa.imag() == sb.imag();
}

}  // namespace

std::string impedanceCalibrationModeToString(ImpedanceCalibMode_enum mode) {
    switch (mode) {
        case IMPCALIB_NONE:
            return "NONE";
        case IMPCALIB_SO:
            return "SO";
        case IMPCALIB_L:
            return "L";
        case IMPCALIB_SL:
            return "SL";
        case IMPCALIB_OL:
            return "OL";
        case IMPCALIB_SOL:
            return "SOL";
        case IMPCALIB_LLL:
            return "LLL";
        case IMPCALIB_INTERNAL:
            return "INTERNAL";
    }
    QV_THROW(QVException("Invalid ImpedanceCalibMode_enum value"));
}

std::string impedanceStep2String(ImpedanceCalibMode_enum mode, uint64_t step) {
    const bool lll = mode == IMPCALIB_LLL;
    switch (step) {
        case 0:
            return lll ? "LOAD0" : "SHORT";
        case 1:
            return lll ? "LOAD1" : "OPEN";
        case 2:
            return lll ? "LOAD2" : "LOAD";
        case 3:
            return "LOAD1";
        case 4:
            return "LOAD2";
        case 8:
            return "COMMONMODE";
        case 9:
            return "SHORT2PT";
        case 10:
            return "LOAD2PT";
        default:
            QV_THROW(QVException("Unhandled zIndex when making POINTS XY identifier."));
    }
}

Complex pchipEndSlope(double a, double b, Complex d0, Complex d1) {
    // A three-point one-sided estimate, then limited: zeroed when it points away from d0, and
    // capped at 3 d0 when the secants change direction; for a = b = 1, d0 = 1 and d1 = -5 the
    // estimate 4 is cut to 3, and for d1 = 3 it is 0.
    Complex d = ((2 * a + b) * d0 - a * d1) / (a + b);
    if (!sameSign(d, d0)) {
        d = Complex();
    } else if (!sameSign(d0, d1) && std::abs(d) > std::abs(3.0 * d0)) {
        d = 3.0 * d0;
    }
    return d;
}

void InterpolatorComplexPchip::computeCoefficients(const std::vector<double>& grid,
                                                   const std::vector<Complex>& values) {
    const std::size_t n = std::min(grid.size(), values.size());
    // With fewer than two points nothing is resized, so the coefficient vectors are left as they
    // were.
    if (n < 2) {
        return;
    }
    cubic_.resize(n - 1);
    quadratic_.resize(n - 1);
    slopes_.resize(n);
    std::vector<double> h(n - 1);
    std::vector<Complex> delta(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        h[i] = grid[i + 1] - grid[i];
        delta[i] = (values[i + 1] - values[i]) / h[i];
    }
    if (n == 2) {
        // One interval has no neighbour for the end rule: the line through both points.
        slopes_[0] = slopes_[1] = delta[0];
    } else {
        for (std::size_t i = 1; i + 1 < n; ++i) {
            if (isZero(delta[i - 1]) || isZero(delta[i])) {
                continue;  // a flat neighbour keeps the slope 0
            }
            const double w1 = 2 * h[i - 1] + h[i];
            const double w2 = 2 * h[i] + h[i - 1];
            // A weighted harmonic mean of the two secants: with h = 1, 1 and secants 1 and 3, w1 =
            // w2 = 3, the divisor is 3 / 3 + 3 / 1 = 4 and the slope 6 / 4 = 1.5.
            const Complex divisor = w1 / delta[i] + w2 / delta[i - 1];
            // A symmetric extremum (secants d and -d over equal intervals) cancels the divisor;
            // its slope is 0, as at a flat neighbour, instead of NaN.
            slopes_[i] = isZero(divisor) ? Complex() : (w1 + w2) / divisor;
        }
        slopes_[0] = pchipEndSlope(h[0], h[1], delta[0], delta[1]);
        // The last end applies the same rule to the last two intervals taken in reverse; n is at
        // least 3 here, so index n - 3 exists.
        slopes_[n - 1] = pchipEndSlope(h[n - 2], h[n - 3], delta[n - 2], delta[n - 3]);
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // The Hermite cubic of each interval in powers of t = x - grid[i]; on a straight line both
        // end slopes equal delta[i] and both terms are 0.
        quadratic_[i] = (3.0 * delta[i] - 2.0 * slopes_[i] - slopes_[i + 1]) / h[i];
        cubic_[i] = (slopes_[i] - 2.0 * delta[i] + slopes_[i + 1]) / (h[i] * h[i]);
    }
}

Complex InterpolatorComplexPchip::interpolate(const std::vector<double>& grid,
                                              const std::vector<Complex>& values, uint64_t k,
                                              double x) const {
    if (!hasCoefficients()) {
        // Filling the mutable coefficients here lets a const caller use a trace whose
        // interpolators were never set up; the second test catches data of fewer than two points.
        const_cast<InterpolatorComplexPchip*>(this)->computeCoefficients(grid, values);
        if (!hasCoefficients()) {
            return values.empty() ? Complex() : values[0];
        }
    }
    // k names the interval's end point; the clamp keeps j on the last interval when k points past
    // it.
    const std::size_t j = std::min<std::size_t>(k - 1, cubic_.size() - 1);
    const double t = x - grid[j];
    return values[j] + t * (slopes_[j] + t * (quadratic_[j] + t * cubic_[j]));
}

Complex interpolatePchip(const InterpolatorComplexBase<double, Complex>& interpolator,
                         const std::vector<double>& grid, const std::vector<Complex>& values,
                         double x) {
    if (grid.empty()) {
        return Complex();
    }
    if (grid.size() == 1) {
        return values[0];
    }
    const auto above = std::upper_bound(grid.begin(), grid.end(), x);
    // A grid point belongs to the interval it starts: for grid {1, 2, 4} and x = 2 the first point
    // above is 4, so k = 2 and the interval is [2, 4]; x = 5 also gives k = 2 and extrapolates the
    // last cubic.
    uint64_t k = above == grid.end() ? grid.size() - 1 : above - grid.begin();
    if (k == 0) {
        // x below the first point gives k = 0, moved to the first interval so that k - 1 cannot
        // wrap.
        k = 1;
    }
    return interpolator.interpolate(grid, values, k, x);
}

Complex interpolateLinear(const std::vector<double>& grid, const std::vector<Complex>& values,
                          double x) {
    const auto atOrAbove = std::lower_bound(grid.begin(), grid.end(), x);
    if (atOrAbove == grid.end()) {
        return values.empty() ? kNaNValue : values.back();
    }
    const std::size_t i = atOrAbove - grid.begin();
    if (i == 0) {
        return values[0];
    }
    // At an exact grid point the weight is 1 and the result is values[i]; for grid {1, 2, 4} and x
    // = 3 it lies halfway between values[1] and values[2].
    return values[i - 1] +
           (values[i] - values[i - 1]) / (grid[i] - grid[i - 1]) * (x - grid[i - 1]);
}

bool isStepComplete(const std::vector<Complex>& step) {
    return std::none_of(step.begin(), step.end(),
                        [](const Complex& z) { return std::isnan(z.real()); });
}

std::vector<Complex>* CalibTraceEntry::stepData(uint64_t step) {
    switch (step) {
        case 0:
            return &step0;
        case 1:
            return &step1;
        case 2:
            return &step2;
        case 8:
            return &step8;
        case 9:
            return &step9;
        case 10:
            return &step10;
        default:
            return nullptr;
    }
}

const std::vector<Complex>* CalibTraceEntry::stepData(uint64_t step) const {
    return const_cast<CalibTraceEntry*>(this)->stepData(step);
}

const InterpolatorComplexPchip* CalibTraceEntry::interpolator(uint64_t step) const {
    for (std::size_t i = 0; i < interpolators.size(); ++i) {
        if (kInterpolatedSteps[i] == step) {
            return &interpolators[i];
        }
    }
    return nullptr;
}

void CalibTraceEntry::setupInterpolators() {
    for (std::size_t i = 0; i < interpolators.size(); ++i) {
        interpolators[i].computeCoefficients(FREQUENCY, *stepData(kInterpolatedSteps[i]));
    }
}

bool CalibTraces::validateTraces(CalibTraceEntry& trace) {
    if (trace.FREQUENCY.empty()) {
        return false;
    }
    const bool rangesSet = !trace.VOLTAGERANGES.empty() && !trace.CURRENTRANGES.empty();
    const std::size_t n = trace.FREQUENCY.size();
    for (uint64_t step : kTraceSteps) {
        std::vector<Complex>& data = *trace.stepData(step);
        if (data.size() != n) {
            // The steps are resized before the range check, so the caller's trace is changed even
            // when it is then refused.
            data.assign(n, kNaNValue);
        }
    }
    if (!rangesSet) {
        QV_LOG(status) << "Calib trace is invalid as some data is missing.";
        return false;
    }
    return true;
}

bool CalibTraces::addTrace(CalibTraceEntry trace) {
    if (!validateTraces(trace)) {
        return false;
    }
    traces.push_back(std::move(trace));
    // The coefficients are computed on the stored element; since push_back can reallocate,
    // pointers from stepData or interpolator into earlier traces do not survive addTrace.
    traces.back().setupInterpolators();
    return true;
}

bool CalibTraces::usesOpenModel() const {
    // front() is safe for a stored trace: validateTraces gave step1 the grid's nonzero length, so
    // an OPEN step that was missing or of the wrong length reads as NaN here.
    return traces.empty() || std::isnan(traces.front().step1.front().real());
}

}  // namespace talvo
