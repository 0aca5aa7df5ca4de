#pragma once
// Calibration correction of impedance values: the internal calibration (trace chosen by the input
// ranges in use, two- or four-terminal form) and the user calibration (first trace, by its mode),
// with the interpolated terms cached for the last frequency. One per impedance channel, owned by
// the channel's state; no lock of its own (the module serialises calls into it).
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "modules/CalibStorage.h"
#include "modules/ImpedanceCalibration.h"

namespace talvo {

// a / b, with (NaN, NaN) for a divisor that is zero or has a NaN part. Smith's scaling keeps the
// intermediate products in range.
inline Complex impedanceDivide(const Complex& a, const Complex& b) {
    const double c = b.real();
    const double d = b.imag();
    if ((c == 0.0 && d == 0.0) || c != c || d != d) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return Complex(nan, nan);
    }
    if (std::abs(c) >= std::abs(d)) {
        const double r = d / c;
        const double den = c + d * r;
        return Complex((a.real() + a.imag() * r) / den, (a.imag() - a.real() * r) / den);
    }
    const double r = c / d;
    const double den = c * r + d;
    return Complex((a.real() * r + a.imag()) / den, (a.imag() * r - a.real()) / den);
}

// |z| without intermediate overflow or underflow: the plain square root where the squares stay
// in range, hypot elsewhere (and for infinite or NaN parts).
inline double impedanceModulus(const Complex& z) {
    const double a = std::abs(z.real());
    const double b = std::abs(z.imag());
    const double larger = a > b ? a : b;
    if (larger >= 1e-150 && larger <= 1e150) {
        return std::sqrt(a * a + b * b);
    }
    return std::hypot(a, b);
}

// Key of the trace index: ordered by voltage range, current range, internal, user.
struct CalibTraceKey {
    float voltageRange = 1.0f;
    float currentRange = 1.0f;
    bool internal = false;
    bool user = false;  // kept from an earlier entry of the same ranges; nothing sets it
};
bool operator<(const CalibTraceKey& a, const CalibTraceKey& b);

struct CalibTraceRef {
    uint64_t internalIndex = 0;
    uint64_t userIndex = 0;
};

using CalibTraceMap = std::map<CalibTraceKey, CalibTraceRef>;

struct SelectedCalibTrace {
    CalibTraceKey key;
    CalibTraceRef ref;
};

// What the corrections read of the channel's settings, per call.
struct CorrectionSettings {
    ImpedanceFamily family = IMPEDANCE_FAMILY_KESTA;
    bool internalEnable = false;  // CALIB/INTERNAL/ENABLE
    bool userEnable = false;      // CALIB/USER/ENABLE
    bool pchip = false;           // INTERPOLATION = 1
};

// Outcome of a trace selection.
struct CalibSelection {
    bool found = false;    // a trace matched the ranges
    bool changed = false;  // another trace than before was selected
};

class ImpedanceCorrection {
  public:
    // Adds the pairs of ranges of every trace of the internal calibration to the index; a later
    // trace replaces an earlier one for the same pair. The caller empties the index first.
    void indexCalibTraces(const CalibTraces& internal);

    // Chooses the internal trace for the ranges (scaled by 0.95 in f32, the current range
    // divided by the transimpedance gain). Not found: logs "No valid calib trace found.",
    // selects the requested ranges without a trace and forgets both caches; a changed selection
    // (other ranges, or the same ranges naming another trace) forgets them too.
    CalibSelection selectTrace(double voltageInputRange, double currentInputRange,
                               float transimpedanceGain, bool internalEnable);

    // Both cached frequencies := NaN (the terms are computed again at the next sample).
    void invalidateCaches();

    // Internal correction, two-terminal (MODE 1) and four-terminal form; Z unchanged and
    // applied false unless CALIB/INTERNAL/ENABLE, the selection has an internal trace and its
    // index exists.
    Complex correctInternalTwoTerminal(Complex z, double f, const CorrectionSettings& settings,
                                       bool& applied);
    Complex correctInternalFourTerminal(Complex z, double f, const CorrectionSettings& settings,
                                        bool& applied);
    // User correction by the user calibration's mode with its first trace; openExtrapolation
    // (paired loop) corrects the open term below the grid. ran is true whenever CALIB/USER/ENABLE
    // is set and a trace exists, also for an unsupported mode (logged, Z unchanged).
    Complex correctUser(Complex z, double f, bool openExtrapolation,
                        const CorrectionSettings& settings, bool& ran);

    CalibTraces internalCalib;
    CalibTraces userCalib;
    CalibTraceMap calibTraceMap;
    SelectedCalibTrace selectedCalibTrace;

    // The terms hold only for what they were computed from: the frequency (NaN: none), the form
    // (four-terminal, or with the open extrapolation of the paired loop), the interpolation, the
    // family, and the selected trace or the user calibration's mode. Any other setting, active or
    // not, computes them anew; a replaced calibration invalidates them.
    struct InternalCache {
        double frequency = std::numeric_limits<double>::quiet_NaN();
        bool fourTerminal = false;
        bool pchip = false;
        ImpedanceFamily family = IMPEDANCE_FAMILY_KESTA;
        uint64_t trace = 0;
        Complex ms, mo, ml, kl;
    } internalCache;
    struct UserCache {
        double frequency = std::numeric_limits<double>::quiet_NaN();
        bool openExtrapolation = false;
        bool pchip = false;
        ImpedanceFamily family = IMPEDANCE_FAMILY_KESTA;
        ImpedanceCalibMode_enum mode = IMPCALIB_NONE;  // the LLL terms need mode LLL
        Complex p1, p2, p3, u1, u2, u3;
    } userCache;
    // T0 to T3 of the LLL mode.
    std::array<Complex, 4> userCorrectionTerms{Complex(1, 0), Complex(0, 0), Complex(1, 0),
                                               Complex(0, 0)};

  private:
    const CalibTraceEntry* internalTrace(const CorrectionSettings& settings) const;
    // Whether the cached terms were computed for this form, frequency, settings and selection
    // or user mode; when not, the cache takes them over as its key and the caller computes the
    // terms.
    bool internalTermsHold(bool fourTerminal, double f, const CorrectionSettings& settings);
    bool userTermsHold(double f, bool openExtrapolation, const CorrectionSettings& settings);
    void updateUserTerms(const CalibTraceEntry& trace, double f, bool openExtrapolation,
                         const CorrectionSettings& settings);
};

struct ImpedanceChannelState;

// The module's trace selection: inactive -> CALIB/INTERNAL/ACTIVE and CALIB/USER/ACTIVE := 0;
// otherwise selects by the channel's ranges and stores both ACTIVE parameters (handlers run,
// also when unchanged). True when another trace was selected.
bool selectCalibTrace(ImpedanceChannelState& state);

}  // namespace talvo
