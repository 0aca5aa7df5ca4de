/*
 * Picks the calibration trace for the present input ranges and corrects measured impedances with
 * the internal and the user calibration. indexCalibTraces fills calibTraceMap from the range lists
 * of the internal traces; selectTrace searches it with the requested ranges, stores the result in
 * selectedCalibTrace and clears both term caches whenever the choice changes. The correction
 * functions read that stored selection, recompute their interpolated calibration terms only when
 * the frequency or a setting in the cache key differs, and then apply a bilinear correction
 * formula. selectCalibTrace connects the selection to a channel's state and its active flags.
 */
#include "modules/ImpedanceCorrection.h"

#include <cmath>
#include <tuple>

#include "foundation/QVLogger.h"
#include "modules/ImpedanceProcessingState.h"

namespace talvo {

namespace {

constexpr double kTwoPi = 2.0 * 3.141592653589793;
// The f32 value of 0.95 by which the requested ranges are scaled before the lookup.
constexpr double kRangeMargin = 0.949999988079071;

const Complex kJ(0.0, 1.0);

// PCHIP inside the grid when selected, else (and always outside the grid) linear.
Complex interpolateStep(const CalibTraceEntry& trace, uint64_t step, double f, bool pchip) {
    const std::vector<Complex>& values = *trace.stepData(step);
    const std::vector<double>& grid = trace.FREQUENCY;
    // Outside the grid the end values are held rather than the end cubics extrapolated.
    if (pchip && !grid.empty() && grid.front() <= f && f <= grid.back()) {
        return interpolatePchip(*trace.interpolator(step), grid, values, f);
    }
    return interpolateLinear(grid, values, f);
}

// (R, 0) / (1, 2 pi f R C): a resistance R in parallel with a capacitance C.
Complex parallelRC(double r, double c, double f) {
    // For R = 1000, C = 1e-9 and f near 159155 Hz, 2 pi f R C is 1 and the result is 1000 / (1 +
    // j), that is 500 - 500 j.
    return impedanceDivide(Complex(r, 0.0), Complex(1.0, kTwoPi * f * r * c));
}

// An open term measured at the first grid frequency f0, moved to f by its capacitance c.
Complex extrapolateOpen(const Complex& open, double f, double f0, double c) {
    // Adds j 2 pi (f - f0) c to the open's admittance; f below f0 makes the term negative,
    // removing the capacitance's share between the two frequencies.
    return impedanceDivide(Complex(1.0, 0.0),
                           impedanceDivide(Complex(1.0, 0.0), open) + kJ * (kTwoPi * (f - f0) * c));
}

}  // namespace

bool operator<(const CalibTraceKey& a, const CalibTraceKey& b) {
    // Ranges compare first, so entries with the same voltage range sit together, ordered by
    // current range; the forward scan in selectTrace relies on this order.
    return std::tie(a.voltageRange, a.currentRange, a.internal, a.user) <
           std::tie(b.voltageRange, b.currentRange, b.internal, b.user);
}

void ImpedanceCorrection::indexCalibTraces(const CalibTraces& internal) {
    for (uint64_t i = 0; i < internal.traces.size(); ++i) {
        const CalibTraceEntry& trace = internal.traces[i];
        for (float v : trace.VOLTAGERANGES) {
            for (float c : trace.CURRENTRANGES) {
                bool user = false;
                uint64_t userIndex = 0;
                bool first = true;
                for (auto it = calibTraceMap.begin(); it != calibTraceMap.end();) {
                    // Every entry with these ranges is removed, whatever its flags, so a range
                    // pair keeps one entry; the flags and userIndex of the first in map order
                    // carry over.
                    if (it->first.voltageRange == v && it->first.currentRange == c) {
                        if (first) {
                            user = it->first.user;
                            userIndex = it->second.userIndex;
                            first = false;
                        }
                        it = calibTraceMap.erase(it);
                    } else {
                        ++it;
                    }
                }
                // A later trace listing the same ranges replaces an earlier one, so the last such
                // trace wins; a trace with voltage ranges {1, 10} and current ranges {0.1} makes
                // two entries.
                calibTraceMap[CalibTraceKey{v, c, true, user}] = CalibTraceRef{i, userIndex};
            }
        }
    }
}

CalibSelection ImpedanceCorrection::selectTrace(double voltageInputRange, double currentInputRange,
                                                float transimpedanceGain, bool internalEnable) {
    // Ranges are compared as float, as the map stores them; a 1 V request becomes 0.95, so a trace
    // for 1 V qualifies and one for 0.9 V does not.
    const float d = static_cast<float>(voltageInputRange * kRangeMargin);
    const float e = static_cast<float>(currentInputRange / static_cast<double>(transimpedanceGain) *
                                       kRangeMargin);
    CalibSelection result;
    // Every key before the lower bound has a smaller voltage range, or the same voltage with a
    // smaller current range or internal flag, so none of them could pass the test below.
    for (auto it = calibTraceMap.lower_bound(CalibTraceKey{d, e, internalEnable, false});
         it != calibTraceMap.end(); ++it) {
        const CalibTraceKey& key = it->first;
        // The first match has the smallest voltage range that has a large enough current range,
        // then the smallest such current range; with internalEnable false any entry's flag passes.
        if (key.voltageRange >= d && key.currentRange >= e && key.internal >= internalEnable) {
            result.found = true;
            // The same ranges may now name another trace (a calibration was indexed anew), or
            // a trace where none was: only the same entry keeps the selection.
            const SelectedCalibTrace& selected = selectedCalibTrace;
            if (key.voltageRange == selected.key.voltageRange &&
                key.currentRange == selected.key.currentRange &&
                key.internal == selected.key.internal &&
                it->second.internalIndex == selected.ref.internalIndex) {
                return result;
            }
            selectedCalibTrace = SelectedCalibTrace{key, it->second};
            invalidateCaches();
            result.changed = true;
            return result;
        }
    }
    QV_LOG(error) << "No valid calib trace found.";
    // Without a match the stored key is not internal, so internalTrace gives nullptr and no
    // internal correction is applied until a later selection finds a trace.
    selectedCalibTrace = SelectedCalibTrace{CalibTraceKey{d, e, false, false}, CalibTraceRef{}};
    invalidateCaches();
    return result;
}

void ImpedanceCorrection::invalidateCaches() {
    // NaN compares unequal to every frequency, NaN included, so the next internalTermsHold or
    // userTermsHold call fails and recomputes.
    internalCache.frequency = std::numeric_limits<double>::quiet_NaN();
    userCache.frequency = std::numeric_limits<double>::quiet_NaN();
}

const CalibTraceEntry* ImpedanceCorrection::internalTrace(
    const CorrectionSettings& settings) const {
    if (!settings.internalEnable || !selectedCalibTrace.key.internal ||
        selectedCalibTrace.ref.internalIndex >= internalCalib.traces.size()) {
        return nullptr;
    }
    return &internalCalib.traces[selectedCalibTrace.ref.internalIndex];
}

bool ImpedanceCorrection::internalTermsHold(bool fourTerminal, double f,
                                            const CorrectionSettings& settings) {
    InternalCache& c = internalCache;
    const uint64_t trace = selectedCalibTrace.ref.internalIndex;
    // Two- and four-terminal correction share the cached ms, ml and kl, so fourTerminal is part of
    // the key; the frequency must match exactly.
    if (f == c.frequency && c.fourTerminal == fourTerminal && c.pchip == settings.pchip &&
        c.family == settings.family && c.trace == trace) {
        return true;
    }
    c.frequency = f;
    c.fourTerminal = fourTerminal;
    c.pchip = settings.pchip;
    c.family = settings.family;
    c.trace = trace;
    // The key is updated before the caller fills the terms, so a caller that gets false has to
    // recompute all of them.
    return false;
}

Complex ImpedanceCorrection::correctInternalTwoTerminal(Complex z, double f,
                                                        const CorrectionSettings& settings,
                                                        bool& applied) {
    const CalibTraceEntry* tr = internalTrace(settings);
    applied = tr != nullptr;
    if (!tr) {
        return z;
    }
    InternalCache& c = internalCache;
    if (!internalTermsHold(false, f, settings)) {
        c.ms = interpolateStep(*tr, 9, f, settings.pchip);
        c.ml = interpolateStep(*tr, 10, f, settings.pchip);
        c.kl = parallelRC(tr->LOAD2TRC.real(), tr->LOAD2TRC.imag(), f);
    }
    // Steps 9 and 10 are the two-terminal short and load; a reading equal to the short gives 0 and
    // one equal to the load gives kl, the load's known impedance at f.
    return c.kl * impedanceDivide(z - c.ms, c.ml - c.ms);
}

Complex ImpedanceCorrection::correctInternalFourTerminal(Complex z, double f,
                                                         const CorrectionSettings& settings,
                                                         bool& applied) {
    const CalibTraceEntry* tr = internalTrace(settings);
    applied = tr != nullptr;
    if (!tr) {
        return z;
    }
    InternalCache& c = internalCache;
    if (!internalTermsHold(true, f, settings)) {
        c.ms = interpolateStep(*tr, 0, f, settings.pchip);
        c.ml = interpolateStep(*tr, 2, f, settings.pchip);
        const double rl = tr->LOADRC.real();
        // usesOpenModel looks at the first internal trace only; without OPEN data there, the open
        // term comes from this trace's OPENRC instead of measured data.
        if (internalCalib.usesOpenModel()) {
            const double ro = tr->OPENRC.real();
            const double co = tr->OPENRC.imag();
            const Complex rc(1.0, kTwoPi * f * ro * co);
            // Above 10000 the open is ro in parallel with co alone; otherwise it is the measured
            // load scaled by ro / rl, divided by the same 1 + j 2 pi f ro co.
            c.mo = rl > 10000.0 ? impedanceDivide(Complex(ro, 0.0), rc)
                                : impedanceDivide(c.ml * (ro / rl), rc);
        } else {
            uint64_t k = selectedCalibTrace.ref.internalIndex;
            if (settings.family == IMPEDANCE_FAMILY_PELL && k >= 24) {
                // Indices from 24 up fold into 18 to 23: k = 31 gives 13 % 6 + 18 = 19. The result
                // never exceeds k, so the bounds check in internalTrace still covers it.
                k = (k - 18) % 6 + 18;
            }
            const CalibTraceEntry& open = internalCalib.traces[k];
            c.mo = interpolateLinear(open.FREQUENCY, open.step1, f);
            const double f0 = open.FREQUENCY.front();
            if (f < f0 && settings.family != IMPEDANCE_FAMILY_KESTA) {
                c.mo = extrapolateOpen(c.mo, f, f0, open.OPENRC.imag());
            }
        }
        c.kl = parallelRC(rl, tr->LOADRC.imag(), f);
    }
    // A reading equal to ms gives 0, one equal to ml gives kl, and one approaching mo grows
    // without bound.
    return c.kl * impedanceDivide((c.mo - c.ml) * (z - c.ms), (c.ml - c.ms) * (c.mo - z));
}

bool ImpedanceCorrection::userTermsHold(double f, bool openExtrapolation,
                                        const CorrectionSettings& settings) {
    UserCache& c = userCache;
    if (f == c.frequency && c.openExtrapolation == openExtrapolation && c.pchip == settings.pchip &&
        c.family == settings.family && c.mode == userCalib.mode) {
        return true;
    }
    c.frequency = f;
    c.openExtrapolation = openExtrapolation;
    c.pchip = settings.pchip;
    c.family = settings.family;
    c.mode = userCalib.mode;
    return false;
}

void ImpedanceCorrection::updateUserTerms(const CalibTraceEntry& u, double f,
                                          bool openExtrapolation,
                                          const CorrectionSettings& settings) {
    UserCache& c = userCache;
    c.p1 = interpolateStep(u, 0, f, settings.pchip);
    c.p2 = interpolateStep(u, 1, f, settings.pchip);
    c.p3 = interpolateStep(u, 2, f, settings.pchip);
    c.u1 = Complex(u.SHORTRL.real(), 0.0);
    // Only the real parts of the standards serve as their values; the imaginary part of OPENRC is
    // used below as the open's capacitance.
    c.u2 = Complex(u.OPENRC.real(), 0.0);
    c.u3 = Complex(u.LOADRC.real(), 0.0);
    if (userCalib.mode == IMPCALIB_LLL) {
        const Complex &p1 = c.p1, &p2 = c.p2, &p3 = c.p3, &u1 = c.u1, &u2 = c.u2, &u3 = c.u3;
        std::array<Complex, 4>& t = userCorrectionTerms;
        // t holds the bilinear map (t1 z + t0) / (t3 z + t2) that takes each measured p to its
        // standard u; with p = u = 0, 1, 2 the terms are t1 = t2 = -2 and t0 = t3 = 0, the
        // identity.
        t[1] =
            p1 * u1 * u2 - p1 * u1 * u3 - p2 * u1 * u2 + p2 * u2 * u3 + p3 * u1 * u3 - p3 * u2 * u3;
        t[0] = p1 * p2 * u1 * u3 - p1 * p3 * u1 * u2 - p1 * p2 * u2 * u3 + p2 * p3 * u1 * u2 +
               p1 * p3 * u2 * u3 - p2 * p3 * u1 * u3;
        t[3] = p1 * u2 - p2 * u1 - p1 * u3 + p3 * u1 + p2 * u3 - p3 * u2;
        t[2] =
            p1 * p2 * u1 - p1 * p2 * u2 - p1 * p3 * u1 + p1 * p3 * u3 + p2 * p3 * u2 - p2 * p3 * u3;
    }
    // This runs after the LLL terms are built, so the extrapolated open reaches only the SO, OL
    // and SOL formulas.
    if (openExtrapolation && !u.FREQUENCY.empty()) {
        const double f0 = u.FREQUENCY.front();
        const double cu = u.OPENRC.imag();
        if (f < f0 && settings.family != IMPEDANCE_FAMILY_KESTA && cu != 0.0) {
            c.p2 = extrapolateOpen(c.p2, f, f0, cu);
        }
    }
}

Complex ImpedanceCorrection::correctUser(Complex z, double f, bool openExtrapolation,
                                         const CorrectionSettings& settings, bool& ran) {
    ran = settings.userEnable && !userCalib.traces.empty();
    if (!ran) {
        return z;
    }
    if (!userTermsHold(f, openExtrapolation, settings)) {
        updateUserTerms(userCalib.traces.front(), f, openExtrapolation, settings);
    }
    const UserCache& c = userCache;
    const std::array<Complex, 4>& t = userCorrectionTerms;
    // Each formula maps the measured short p1 to 0 and the measured load p3 to u3, and a reading
    // at the measured open p2 grows without bound; a mode leaves out the standards it lacks.
    switch (userCalib.mode) {
        case IMPCALIB_SO:
            return impedanceDivide(c.p2 * (c.p1 - z), z - c.p2);
        case IMPCALIB_L:
            return impedanceDivide(c.u3 * z, c.p3);
        case IMPCALIB_SL:
            return impedanceDivide(c.u3 * (z - c.p1), c.p3 - c.p1);
        case IMPCALIB_OL:
            return impedanceDivide(c.u3 * (c.p2 - c.p3) * z, c.p3 * (c.p2 - z));
        case IMPCALIB_SOL:
            return impedanceDivide(c.u3 * (c.p2 - c.p3) * (z - c.p1), (c.p3 - c.p1) * (c.p2 - z));
        case IMPCALIB_LLL:
            return impedanceDivide(t[1] * z + t[0], t[3] * z + t[2]);
        default:
            // NONE and INTERNAL land here; ran stays true although z comes back unchanged.
            QV_LOG(error) << "Unsupported calibration mode.";
            return z;
    }
}

bool selectCalibTrace(ImpedanceChannelState& state) {
    if (!state.moduleEnabled.value) {
        state.internalCalibActive.set(false);
        state.userCalibActive.set(false);
        return false;
    }
    const bool internalEnable = state.internalCalibEnable.value;
    const CalibSelection selection =
        state.correction.selectTrace(state.voltageInputRange.value, state.currentInputRange.value,
                                     state.transimpedanceGain, internalEnable);
    state.internalCalibActive.set(selection.found && internalEnable);
    // Both flags need a found trace, the internal one also its enable; the return value tells
    // whether selectTrace switched to another entry.
    state.userCalibActive.set(selection.found && state.userCalibEnable.value);
    return selection.changed;
}

}  // namespace talvo
