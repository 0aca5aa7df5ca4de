/*
 * Turns the queued demodulator samples of one channel into impedance records. processSamples
 * empties the holder, runs the automatic functions when their second is due, takes the settings
 * once into a StepSettings and hands them to the current-only loop or to the paired loop, which
 * aligns voltage and current samples by time stamp. Each loop derives a raw Z, sets overload and
 * underflow flags, applies the internal and then the user correction through the channel's
 * ImpedanceCorrection, and passes Z to makeSample for the MODEL parameters and the remaining
 * flags. tsGateBlocks drops samples inside the time-stamp gate before any of this.
 */
#include "modules/ImpedanceProcessing.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "foundation/QVLogger.h"
#include "modules/ImpedanceRanging.h"

namespace talvo {

namespace {

constexpr double kTwoPi = 2.0 * 3.141592653589793;
constexpr double kSqrtHalf = 0.7071067811865476;
constexpr double kSqrtTwo = 1.4142135623730951;
// One second in nanoseconds, the spacing of the automatic functions.
constexpr int64_t kRangeCheckPeriodNs = 1000000000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The settings one processing step reads, taken once per call.
struct StepSettings {
    double vRange;
    double iRange;
    double vs;
    double is;
    CorrectionSettings correction;
    bool underflowEnable;
    double underflowRatio;
    bool openDetectEnable;
    double openDetectRatio;
    double openDetectGain;        // k of the open test
    double absoluteCurrentFloor;  // 0: none
    double drive;
};

// Byte 1 is the current input and byte 0 the voltage input; the voltage byte counts only when
// paired, since the current-only loop measures no voltage.
uint32_t overloadFlags(const ImpedanceChannelState& state, bool paired) {
    uint32_t flags = 0;
    if (state.inputOverloadFlags[1]) {
        flags |= IMPFLAG_CURRENT_OVERLOAD;
    }
    if (paired && state.inputOverloadFlags[0]) {
        flags |= IMPFLAG_VOLTAGE_OVERLOAD;
    }
    return flags;
}

// range / magnitude above the ratio, or no signal at all.
bool underflows(double range, double magnitude, double ratio) {
    // Zero is tested first so no division by it happens; e.g. range 1, magnitude 0.001 and ratio
    // 100 give 1000 > 100, an underflow.
    return magnitude == 0.0 || range / magnitude > ratio;
}

void currentOnlyLoop(ImpedanceChannelState& state, TargetNodeWrapperImpedance& output,
                     const StepSettings& s) {
    ImpedanceCorrection& correction = state.correction;
    while (!state.currentSamples.empty()) {
        const SingleDemodDeviceVorn& c = state.currentSamples.front();
        if (tsGateBlocks(state, c.timestamp)) {
            state.currentSamples.pop_front();
            continue;
        }
        // V is the drive amplitude as RMS, e.g. drive 1 gives 0.7071 + 0i.
        Complex v(s.drive * kSqrtHalf, 0.0);
        Complex i(c.x, c.y);
        // At DC the voltage is the output offset times √2 and the current is the sample multiplied
        // by -i, turning (x, y) into (y, -x).
        if (c.frequency == 0.0) {
            v = Complex(state.sigOutOffset.value * kSqrtTwo, 0.0);
            i = Complex(c.y, -c.x);
        }
        // Dividing by currentScale turns the current into amperes and carries CURRENT/INVERT into
        // the sign of Z. A zero current yields NaN from impedanceDivide, and that Z is still
        // recorded.
        Complex z = impedanceDivide(v, i) / state.currentScale;
        uint32_t flags = overloadFlags(state, false);
        if (s.underflowEnable && underflows(s.iRange, impedanceModulus(i), s.underflowRatio)) {
            flags |= IMPFLAG_CURRENT_UNDERFLOW;
        }
        bool done = false;
        // The same done flag is reused because each correction writes it. The user correction
        // works on the internally corrected Z, so the order matters.
        z = correction.correctInternalTwoTerminal(z, c.frequency, s.correction, done);
        if (done) {
            flags |= IMPFLAG_INTERNAL_CALIB;
        }
        z = correction.correctUser(z, c.frequency, false, s.correction, done);
        if (done) {
            flags |= IMPFLAG_USER_CALIB;
        }
        // The pop comes after makeSample because c refers into the ring; popping first would leave
        // it dangling.
        makeSample(state, output, z, c.timestamp, c.frequency, c.statusB, flags);
        state.currentSamples.pop_front();
    }
}

void pairedLoop(ImpedanceChannelState& state, TargetNodeWrapperImpedance& output,
                const StepSettings& s) {
    ImpedanceCorrection& correction = state.correction;
    // Both scales carry their sign, so VOLTAGE/INVERT alone (voltageScale -1) negates every Z.
    const double scale = state.voltageScale / state.currentScale;
    while (!state.voltageSamples.empty() && !state.currentSamples.empty()) {
        const SingleDemodDeviceVorn& v = state.voltageSamples.front();
        const SingleDemodDeviceVorn& c = state.currentSamples.front();
        // The older head is dropped until the stamps match; e.g. voltage stamps 10 and 20 against
        // current 20 drop voltage 10 and then pair the 20s. The loop ends when either ring is
        // empty, and unmatched samples wait for the next call.
        if (c.timestamp < v.timestamp) {
            state.currentSamples.pop_front();
            continue;
        }
        if (v.timestamp < c.timestamp) {
            state.voltageSamples.pop_front();
            continue;
        }
        // The gate is checked only after the stamps match, so both halves of a blocked pair go
        // together.
        if (tsGateBlocks(state, v.timestamp)) {
            state.voltageSamples.pop_front();
            state.currentSamples.pop_front();
            continue;
        }
        const Complex vRaw(v.x, v.y);
        const Complex iRaw(c.x, c.y);
        Complex z = impedanceDivide(vRaw, iRaw) * scale;
        uint32_t flags = overloadFlags(state, true);
        const double mv = impedanceModulus(vRaw);
        const double mi = impedanceModulus(iRaw);
        if (s.underflowEnable) {
            if (underflows(s.vRange, mv, s.underflowRatio)) {
                flags |= IMPFLAG_VOLTAGE_UNDERFLOW;
            }
            // The current also underflows when its amperes (mi × |currentScale|) fall below the
            // family floor; a floor of 0 never triggers this part.
            if (underflows(s.iRange, mi, s.underflowRatio) || mi * s.is < s.absoluteCurrentFloor) {
                flags |= IMPFLAG_CURRENT_UNDERFLOW;
            }
        }
        bool done = false;
        z = correction.correctInternalFourTerminal(z, v.frequency, s.correction, done);
        if (done) {
            flags |= IMPFLAG_INTERNAL_CALIB;
        }
        z = correction.correctUser(z, v.frequency, true, s.correction, done);
        if (done) {
            flags |= IMPFLAG_USER_CALIB;
        }
        if (s.openDetectEnable) {
            // x weighs the current and voltage magnitudes. The flag is set when the RMS drive over
            // x exceeds the ratio or x is 0; e.g. drive 1 and x 0.001 give 707, above a ratio of
            // 100.
            const double x = mi * s.openDetectGain * s.is + mv * s.vs;
            if (x == 0.0 || std::abs(s.drive * kSqrtHalf / x) > s.openDetectRatio) {
                flags |= IMPFLAG_OPEN_DETECT;
            }
        }
        makeSample(state, output, z, v.timestamp, v.frequency, v.statusB, flags);
        state.voltageSamples.pop_front();
        state.currentSamples.pop_front();
    }
}

}  // namespace

void pushDemodSample(ImpedanceChannelState& state, const SingleDemodDeviceVorn& sample,
                     uint64_t demodIndex) {
    // Two separate tests, so a demodulator that is both the voltage and the current demodulator
    // feeds both rings.
    if (demodIndex == state.voltageDemod) {
        state.voltageSamples.push_back(sample);
    }
    if (demodIndex == state.currentDemod) {
        state.currentSamples.push_back(sample);
    }
}

void runAutomaticFunctions(ImpedanceChannelState& state, int64_t now) {
    // This is set before the try, so a function that throws still waits a full second before the
    // next run.
    state.nextRangeCheckTime = now + kRangeCheckPeriodNs;
    // A failing function (a handler it triggers included) costs this second's run, never the
    // device's connection.
    try {
        // Kesta waits for the hold only for the bandwidth and checks the ranges itself every
        // second. The other families do everything only after the hold and ask for a range step
        // through the pending trigger instead.
        if (state.family == IMPEDANCE_FAMILY_KESTA) {
            if (state.autoBandwidthHoldUntil < now) {
                autoBandwidth(state);
                state.autoSuppress.setIfChanged(false);
            }
            updateCurrentMinRange(state);
            if (state.autoInputRange() == 1) {
                checkCurrentRange(state, now);
                checkVoltageRange(state, now);
            }
        } else if (state.autoBandwidthHoldUntil < now) {
            updateCurrentMinRange(state);
            autoBandwidth(state);
            if (state.autoInputRange() == 1) {
                state.pendingRangeStepTrigger = PendingPair<int64_t>(true, 1);
            }
            state.autoSuppress.setIfChanged(false);
        }
    } catch (const std::exception& e) {
        QV_LOG(error) << e.what();
    }
}

void processSamples(ImpedanceChannelState& state, TargetNodeWrapper* output) {
    // Any other output type returns at once and leaves its contents alone.
    auto* holder = dynamic_cast<TargetNodeWrapperImpedance*>(output);
    if (!holder) {
        return;
    }
    // The holder keeps the records of this call only: the data loop hands it to the SAMPLE node
    // after every demodulator record while any channel is on, so an inactive module's last
    // records would otherwise go out again with each of them.
    holder->samples.clear();
    if (!state.moduleEnabled.value) {
        return;
    }
    // nextRangeCheckTime starts at 0, so the first active call runs the automatic functions.
    const int64_t now = state.clock();
    if (state.nextRangeCheckTime < now) {
        runAutomaticFunctions(state, now);
    }
    // Taken after the automatic functions, so these loops already see any ranges or settings they
    // changed.
    StepSettings s;
    s.vRange = std::abs(state.voltageInputRange.value);
    s.iRange = std::abs(state.currentInputRange.value);
    s.vs = std::abs(state.voltageScale);
    s.is = std::abs(state.currentScale);
    s.correction = state.correctionSettings();
    s.underflowEnable = state.underflowEnable.value;
    s.underflowRatio = state.underflowRatio.value;
    s.openDetectEnable = state.openDetectEnable.value;
    s.openDetectRatio = state.openDetectRatio.value;
    s.openDetectGain = state.family == IMPEDANCE_FAMILY_KESTA ? 200.0 : 100.0;
    s.absoluteCurrentFloor = state.family == IMPEDANCE_FAMILY_KESTA  ? 1e-8
                             : state.family == IMPEDANCE_FAMILY_PELL ? 3e-11
                                                                     : 0.0;
    s.drive = state.sigOutAmplitude.value;
    // Only MODE 1 is current only; every other value takes the paired loop.
    if (state.mode.value == 1) {
        currentOnlyLoop(state, *holder, s);
    } else {
        pairedLoop(state, *holder, s);
    }
}

void makeSample(const ImpedanceChannelState& state, TargetNodeWrapperImpedance& output,
                const Complex& z, uint64_t timeStamp, double frequency, uint32_t demodWord,
                uint32_t flags) {
    output.samples.emplace_back();
    ImpedanceDeviceAll& record = output.samples.back();
    record.timestamp = timeStamp;
    record.realZ = z.real();
    record.imagZ = z.imag();
    record.frequency = frequency;
    record.statusB = demodWord;

    const double re = z.real();
    const double im = z.imag();
    const double magnitude = impedanceModulus(z);
    const double squared = magnitude * magnitude;
    const double omega = kTwoPi * frequency;
    const int64_t model = state.model.value;
    double d = 1.0;
    // For models 0 to 2 every parameter divides by ω, which is 0 at DC, so param0 takes |Z|,
    // param1 NaN, and d stays 1.
    if (model >= 0 && model <= 2 && frequency == 0.0) {
        record.param0 = magnitude;
        record.param1 = kNaN;
    } else {
        switch (model) {
            case 0:
                // Model 0 is the parallel form, Rp = |Z|²/Re and Cp = -Im/(ω|Z|²). Models 1 and 2
                // are the series forms with C = -1/(ω·Im) and L = Im/ω.
                record.param0 = squared / re;
                record.param1 = -im / (omega * squared);
                // d = (Re/Im)²; e.g. Re 1 and Im -10 give 0.01. Only models 0 to 2 set it, so for
                // the others the suppression test sees 1.
                d = re * re / (im * im);
                {
                    const double compensation = state.compensationRatio.value;
                    const bool test = state.compensationEnable.value;
                    // E.g. Z = 1 - 1000i gives byRe ≈ 1000, which sets the flag only when the test
                    // is on with a ratio ≤ 1000. A zero real part gives infinity and always sets
                    // it.
                    const double byRe = magnitude / std::abs(re);
                    const double byIm = magnitude / std::abs(im);
                    if (byRe >= 1e9 || (test && byRe >= compensation)) {
                        flags |= IMPFLAG_COMPENSATION_RESISTANCE;
                    }
                    if (byIm >= 1e9 || (test && byIm >= compensation)) {
                        flags |= IMPFLAG_COMPENSATION_CAPACITANCE;
                    }
                }
                break;
            case 1:
                record.param0 = re;
                record.param1 = -1.0 / (omega * im);
                d = re * re / (im * im);
                break;
            case 2:
                record.param0 = re;
                record.param1 = im / omega;
                d = re * re / (im * im);
                break;
            case 3:
                record.param0 = re / squared;
                record.param1 = im / squared;
                break;
            case 4:
                record.param0 = std::abs(re / im);
                record.param1 = -1.0 / (omega * im);
                break;
            case 5:
                record.param0 = std::abs(im / re);
                record.param1 = -1.0 / (omega * im);
                break;
            case 6:
                record.param0 = std::abs(re / im);
                record.param1 = im / omega;
                break;
            case 7:
                record.param0 = std::abs(im / re);
                record.param1 = im / omega;
                break;
            default:
                record.param0 = kNaN;
                record.param1 = kNaN;
                break;
        }
    }
    // The threshold is compared separately from the ratio, so a d between them sets neither flag.
    if (state.suppressionEnable.value) {
        if (d > state.suppressionRatio.value) {
            flags |= IMPFLAG_SUPPRESSION_HIGH;
        } else if (d < state.suppressionThreshold) {
            flags |= IMPFLAG_SUPPRESSION_LOW;
        }
    }
    record.flags = flags;
    record.level = state.sigOutAmplitude.value;
    // Without BIAS/ENABLE the record shows 0, whatever BIAS/VALUE holds.
    record.bias = state.biasEnable.value ? state.biasValue.value : 0.0;
}

bool tsGateBlocks(ImpedanceChannelState& state, uint64_t timeStamp) {
    if (state.tsGateRequested) {
        // The delay is in seconds; e.g. 0.1 s gives 2.1e7 device ticks.
        const double ticks = state.tsGateDelay * kDeviceTicksPerSecond;
        // A delay is never negative; anything else opens no window rather than a wrapped one.
        const uint64_t window = ticks > 0.0 && ticks < 1.8e19 ? static_cast<uint64_t>(ticks) : 0;
        // max keeps an earlier, longer window from being shortened by a new request.
        state.tsGateUntil = std::max(state.tsGateUntil, timeStamp + window);
        state.tsGateRequested = false;
        state.tsGateDelay = 0.0;
        QV_LOG(status) << "TS gating start at " << timeStamp;
        return true;
    }
    // The window end is exclusive: a sample stamped exactly tsGateUntil passes.
    return timeStamp < state.tsGateUntil;
}

}  // namespace talvo
