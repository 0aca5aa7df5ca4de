/*
 * Keeps an impedance channel's input ranges, scale factors and demodulator bandwidth in step with
 * its settings and readings. initRanges fills the per-family voltage and current tables and
 * selects the last entry of each. setVoltageRange and setCurrentRange apply a table entry to the
 * input-range parameters, recompute the scale factors, may request a settling gate, then call
 * selectCalibTrace. checkVoltageRange and checkCurrentRange feed one shared stepping routine that
 * moves a range index from the MIN and MAX readings and calls the matching set function, keeping a
 * hold time and a pending flag in the channel state between calls. The other functions derive the
 * Pell minimum current range, the time constant and the input ranges from other parameters.
 */
#include "modules/ImpedanceRanging.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "modules/DAQBwTc.h"

namespace talvo {

namespace {

constexpr int64_t kStepHoldNs = 500000000;            // no further step for 0.5 s
constexpr int64_t kUnderRangeConfirmNs = 2000000000;  // a step down needs 2 s of confirmation
// The larger magnitude of MIN and MAX must stay below this for a step down to be considered.
constexpr double kUnderRangeLimit = 0.05;
// Bytes of inputOverloadFlags that keep the pending step-down flag of the voltage and of the
// current check between calls.
constexpr std::size_t kVoltagePendingByte = 2;
constexpr std::size_t kCurrentPendingByte = 3;

// A voltage entry: the nominal value doubles as the input range, both amplifier gains are 1 and
// the offset is 0.
RangeTableEntry sameRange(float range) {
    return RangeTableEntry{range, range, 1.0f, 1.0f, 0.0};
}

// A current entry with its own input range and amplifier gains; e.g. kestaCurrent(1e-5f, 0.1f,
// 1000.0f, 10.0f) selects input range 0.1 with gains 1000 and 10, whose product 10000
// applyKestaTransimpedance turns into currentScale 1e-4.
RangeTableEntry kestaCurrent(float nominal, float inputRange, float currentGain,
                             float voltageGain) {
    return RangeTableEntry{nominal, inputRange, currentGain, voltageGain, 0.0};
}

bool isActive(const ImpedanceChannelState& state) {
    return state.moduleEnabled.value;
}

// One autorange check; the voltage and the current check differ only in these.
struct RangeCheck {
    const PendingPair<double>& min;
    const PendingPair<double>& max;
    // References into the channel state: checkRange takes the struct by value, yet index,
    // holdUntil and pending are updated in place.
    uint64_t& index;
    const std::vector<RangeTableEntry>& table;
    // Serves both as the 0.5 s hold after a step and as the end of the 2 s step-down confirmation.
    int64_t& holdUntil;
    uint8_t& pending;
    double overLimit;
    const char* over;
    const char* under;
    const char* unit;
    // setVoltageRange or setCurrentRange, called with the index already moved.
    bool (*apply)(ImpedanceChannelState&, uint64_t);
};

// Logs the reading and the nominal value of the newly selected entry, applies it, then holds off
// further steps up for 0.5 s and clears pending, so a later step down needs a fresh confirmation.
void step(ImpedanceChannelState& state, RangeCheck& check, const char* text, double m,
          int64_t now) {
    QV_LOG(status) << text << m << check.unit << " Range change needed. Found "
                   << check.table[check.index].nominal << check.unit;
    check.apply(state, check.index);
    check.holdUntil = now + kStepHoldNs;
    check.pending = 0;
}

// Runs only for an active channel with autoInputRange() at 1 and a non-empty table. Above
// overLimit it steps up at once unless held or at the last entry; below 0.05 it steps down only
// after the reading stays low past a 2 s window; anything in between cancels a pending step down.
void checkRange(ImpedanceChannelState& state, RangeCheck check, int64_t now) {
    if (!isActive(state) || state.autoInputRange() != 1 || check.table.empty()) {
        return;
    }
    const double maxMagnitude = std::abs(check.max.second);
    const double minMagnitude = std::abs(check.min.second);
    // E.g. MIN -0.62 and MAX 0.4 give m = 0.62, above the voltage limit 0.5 but below the current
    // limit 0.7.
    const double m = maxMagnitude > minMagnitude ? maxMagnitude : minMagnitude;
    if (m > check.overLimit) {
        // A blocked step up also cancels any pending step down, so an over-range reading always
        // restarts the confirmation.
        if (check.holdUntil >= now || check.index + 1 >= check.table.size()) {
            check.pending = 0;
            return;
        }
        ++check.index;
        step(state, check, check.over, m, now);
    } else if (check.index > 0 && m < kUnderRangeLimit) {
        // The first low reading only opens the window. E.g. at now = 10 s the step down happens on
        // the first call after 12 s if every reading in between stays below 0.05.
        if (!check.pending) {
            check.pending = 1;
            check.holdUntil = now + kUnderRangeConfirmNs;
            return;
        }
        // Still inside the window: wait without restarting it.
        if (check.holdUntil >= now) {
            return;
        }
        --check.index;
        step(state, check, check.under, m, now);
    } else {
        check.pending = 0;
    }
}

// The entry at index, or nullptr (logged) beyond the table.
const RangeTableEntry* tableEntry(const std::vector<RangeTableEntry>& table, uint64_t index,
                                  const char* which) {
    if (index >= table.size()) {
        QV_LOG(error) << "Range index " << index << " beyond the " << which << " range table.";
        return nullptr;
    }
    return &table[index];
}

// The range parameter of an input selected by a parameter value, or nullptr (logged).
const SLocalParam<double>* selectedInput(
    const std::vector<std::unique_ptr<SLocalParam<double>>>& inputs, int64_t select,
    const char* which) {
    // A negative selection becomes a very large unsigned index and so fails the bounds check
    // below.
    const auto index = static_cast<uint64_t>(select);
    if (index >= inputs.size() || !inputs[index]) {
        QV_LOG(error) << "Selected " << which << " input " << select << " does not exist.";
        return nullptr;
    }
    return inputs[index].get();
}

}  // namespace

// Replaces both tables, discarding earlier entries; each family listed fills both tables with at
// least two entries, so size() - 1 below cannot wrap.
void initRanges(ImpedanceChannelState& state) {
    state.voltageRanges.clear();
    state.currentRanges.clear();
    switch (state.family) {
        case IMPEDANCE_FAMILY_KESTA:
            for (float v : {0.05f, 0.3f, 1.0f, 1.5f}) {
                state.voltageRanges.push_back(sameRange(v));
            }
            state.currentRanges = {
                kestaCurrent(1e-5f, 0.1f, 1000.0f, 10.0f), kestaCurrent(1e-4f, 0.1f, 1000.0f, 1.0f),
                kestaCurrent(1e-3f, 1.0f, 1000.0f, 1.0f), kestaCurrent(1e-2f, 1.0f, 100.0f, 1.0f)};
            break;
        case IMPEDANCE_FAMILY_VORN:
            for (float v : {0.01f, 0.05f, 0.1f, 0.5f, 1.0f, 1.5f}) {
                state.voltageRanges.push_back(sameRange(v));
            }
            state.currentRanges = {kestaCurrent(0.002f, 0.1f, 1.0f, 1.0f),
                                   kestaCurrent(0.02f, 1.0f, 1.0f, 1.0f)};
            break;
        case IMPEDANCE_FAMILY_PELL:
            for (float v : {0.01f, 0.03f, 0.1f, 0.3f, 1.0f, 3.0f}) {
                state.voltageRanges.push_back(sameRange(v));
            }
            for (float c : {1e-7f, 1e-6f, 1e-5f, 1e-4f, 1e-3f, 1e-2f}) {
                state.currentRanges.push_back(sameRange(c));
            }
            break;
        default:
            // The tables were cleared before this throws, and checkRange does nothing on an empty
            // table.
            QV_THROW(QVException("Unsupported device for range set."));
    }
    state.voltageRangeIndex = state.voltageRanges.size() - 1;
    state.currentRangeIndex = state.currentRanges.size() - 1;
    // Runs the channel's own auto-input-range handler, when its slot exists and has one, after the
    // new tables and indexes are in place.
    if (state.channel < state.autoInputRanges.size() && state.autoInputRanges[state.channel] &&
        state.autoInputRanges[state.channel]->handler) {
        state.autoInputRanges[state.channel]->handler();
    }
}

// When inactive no entry is looked up, so any index is accepted and only the scale and the
// calibration trace are refreshed.
bool setVoltageRange(ImpedanceChannelState& state, uint64_t index) {
    if (isActive(state)) {
        const RangeTableEntry* entry = tableEntry(state.voltageRanges, index, "voltage");
        if (!entry) {
            return false;
        }
        if (state.family == IMPEDANCE_FAMILY_KESTA) {
            // max keeps a longer delay that an earlier request set; this request asks for at least
            // 0.5 s.
            state.tsGateDelay = std::max(state.tsGateDelay, 0.5);
            state.tsGateRequested = true;
        }
        state.voltageInputRange.setIfChanged(entry->inputRange);
    }
    // The voltage scale is only the sign, +1 or -1.
    state.voltageScale = state.voltageInvert.value ? -1.0 : 1.0;
    selectCalibTrace(state);
    return true;
}

// E.g. gains 1000 and 10 give g = 10000, currentScale 1e-4 and transimpedanceGain 10000; with the
// 50-ohm pair set, 2e-4 and 5000. __builtin_mul_overflow reports true when the int64 product
// overflows.
void applyKestaTransimpedance(ImpedanceChannelState& state) {
    int64_t product = 0;
    // Gains come from the instrument: a product beyond 64 bits is taken in floating point.
    const double g =
        __builtin_mul_overflow(state.tampVoltageGain.value, state.tampCurrentGain.value, &product)
            ? static_cast<double>(state.tampVoltageGain.value) *
                  static_cast<double>(state.tampCurrentGain.value)
            : static_cast<double>(product);
    state.currentScale = 1.0 / g;  // gains still 0 give an infinite scale, never a trap
    state.transimpedanceGain = static_cast<float>(g);
    // A null pair, already logged by current50Ohm, is treated as 50 ohm off.
    const PendingPair<bool>* fiftyOhm = current50Ohm(state);
    if (fiftyOhm && fiftyOhm->second) {
        state.currentScale *= 2.0;
        state.transimpedanceGain *= 0.5f;
    }
}

// The amplifier gains and offset are written before applyKestaTransimpedance, so the scale comes
// from the new gains.
bool setCurrentRange(ImpedanceChannelState& state, uint64_t index) {
    const bool active = isActive(state);
    const RangeTableEntry* entry = nullptr;
    if (active) {
        entry = tableEntry(state.currentRanges, index, "current");
        if (!entry) {
            return false;
        }
        state.currentInputRange.setIfChanged(entry->inputRange);
    }
    switch (state.family) {
        case IMPEDANCE_FAMILY_KESTA:
            if (active) {
                // The delay in seconds grows with each amplifier setting that changes: 0.5 base,
                // 1.5 when the current gain changes, plus 1.0 each for the voltage gain and the
                // offset. E.g. stepping from the 1e-4 entry to the 1e-5 entry changes only the
                // voltage gain, 1 to 10: 1.5.
                double delay = 0.5;
                if (static_cast<double>(state.tampCurrentGain.value) != entry->tampCurrentGain) {
                    state.tampCurrentGain.set(static_cast<int64_t>(entry->tampCurrentGain));
                    delay = 1.5;
                }
                if (static_cast<double>(state.tampVoltageGain.value) != entry->tampVoltageGain) {
                    state.tampVoltageGain.set(static_cast<int64_t>(entry->tampVoltageGain));
                    delay += 1.0;
                }
                if (std::abs(state.tampOffset.value - entry->tampOffset) > 1e-7) {
                    state.tampOffset.set(entry->tampOffset);
                    delay += 1.0;
                }
                state.tsGateDelay = std::max(state.tsGateDelay, delay);
                state.tsGateRequested = true;
            }
            applyKestaTransimpedance(state);
            break;
        case IMPEDANCE_FAMILY_VORN:
            state.currentScale = 0.02;
            break;
        case IMPEDANCE_FAMILY_PELL:
            state.currentScale = 1.0;
            break;
        default:
            QV_LOG(error) << "Unsupported device for range set.";
            return false;
    }
    // Each family branch assigns currentScale afresh, so this negation never accumulates over
    // repeated calls.
    if (state.currentInvert.value) {
        state.currentScale = -state.currentScale;
    }
    selectCalibTrace(state);
    return true;
}

void checkVoltageRange(ImpedanceChannelState& state, int64_t now) {
    // Voltage steps up above 0.5 with its pending flag in byte 2; the current check below uses 0.7
    // and byte 3.
    checkRange(state,
               RangeCheck{state.voltageInputMin, state.voltageInputMax, state.voltageRangeIndex,
                          state.voltageRanges, state.voltageRangeHoldUntil,
                          state.inputOverloadFlags[kVoltagePendingByte], 0.5, "Over voltage ",
                          "Under voltage ", "V.", setVoltageRange},
               now);
}

void checkCurrentRange(ImpedanceChannelState& state, int64_t now) {
    checkRange(state,
               RangeCheck{state.currentInputMin, state.currentInputMax, state.currentRangeIndex,
                          state.currentRanges, state.currentRangeHoldUntil,
                          state.inputOverloadFlags[kCurrentPendingByte], 0.7, "Over current ",
                          "Under current ", "A.", setCurrentRange},
               now);
}

// Pell only, for an active channel with autoInputRange() not 0. Thresholds are tested from the
// top: above 1 MHz 1 mA, above 50 kHz with MODE 1 100 uA, above 2 kHz 10 uA, otherwise 100 nA.
// E.g. 100 kHz gives 1e-4 with MODE 1 but 1e-5 with any other MODE.
void updateCurrentMinRange(ImpedanceChannelState& state) {
    if (!isActive(state) || state.autoInputRange() == 0 || state.family != IMPEDANCE_FAMILY_PELL) {
        return;
    }
    const double f = state.frequency.value;
    double range = 1e-7;
    const char* text = "Set the supported current min range to 100nA due to a frequency of ";
    if (f > 1000000.0) {
        range = 0.001;
        text = "Set the supported current min range to 1mA due to a frequency of ";
    } else if (f > 50000.0 && state.mode.value == 1) {
        range = 1e-4;
        text = "Set the supported current min range to 100uA due to a frequency of ";
    } else if (f > 2000.0) {
        range = 1e-5;
        text = "Set the supported current min range to 10uA due to a frequency of ";
    }
    // Logged only when setIfChanged stored a new value.
    if (state.currentMinRange.setIfChanged(range)) {
        QV_LOG(status) << text << f << "Hz.";
    }
}

bool autoBandwidth(ImpedanceChannelState& state) {
    if (!isActive(state) || !state.autoBandwidthEnable.value) {
        return true;
    }
    try {
        const double f = state.frequency.value;
        const DemodulatorFilter filter(static_cast<uint64_t>(state.order.value));
        const double bwMax = state.maxBandwidth.value;
        const double c = state.omegaSuppression.value;
        double bw = bwMax;
        // At f = 0 the maximum bandwidth is used unchanged.
        if (f != 0.0) {
            const double n = static_cast<double>(state.order.value);
            // d = 1/sqrt(10^(c/(10n)) - 1); e.g. c = 60 and n = 4 give about 0.181, so f = 1000 Hz
            // scales to about 181 Hz before factor3dB. c of 0 or less makes d huge, so bwMax wins
            // below.
            const double d = c > 0.0 ? 1.0 / std::sqrt(std::pow(10.0, c / (10.0 * n)) - 1.0) : 1e9;
            const double nebw = filter.bw3dBToNebw(filter.factor3dB() * d * f);
            // The smaller of bwMax and nebw; a NaN on either side falls back to bwMax.
            bw = (bwMax <= nebw || std::isnan(bwMax) || std::isnan(nebw)) ? bwMax : nebw;
        }
        const double tc = filter.bwToTimeConstant(bw);
        DeviceFamily_enum family;
        switch (state.family) {
            case IMPEDANCE_FAMILY_KESTA:
                family = DEVICE_FAMILY_KESTA;
                break;
            case IMPEDANCE_FAMILY_VORN:
                family = DEVICE_FAMILY_VORN;
                break;
            case IMPEDANCE_FAMILY_PELL:
                family = DEVICE_FAMILY_PELL;
                break;
            default:
                QV_THROW(QVAPIException("Unknown device family."));
        }
        const HwTimeConstant hw(family);
        // Compared by register code, so a time constant that programs the same hardware code is
        // not rewritten.
        if (hw.sameCode(state.timeConstant.value, tc)) {
            return true;
        }
        QV_LOG(status) << "Changed timeconstant from " << state.timeConstant.value << " to " << tc
                       << " " << f;
        state.timeConstant.setIfChanged(tc);
        return true;
    } catch (const std::exception& e) {
        QV_LOG(error) << e.what();
        return false;
    }
}

// The current comes from currInRanges when that list has entries, else from the signal inputs; the
// voltage always from sigInRanges, used only when MODE is 0.
void readInputRanges(ImpedanceChannelState& state) {
    const SLocalParam<double>* current =
        state.currInRanges.empty()
            ? selectedInput(state.sigInRanges, state.currentInputSelect.value, "current")
            : selectedInput(state.currInRanges, state.currentInputSelect.value, "current");
    const SLocalParam<double>* voltage =
        selectedInput(state.sigInRanges, state.voltageInputSelect.value, "voltage");
    const bool measuresVoltage = state.mode.value == 0;
    if (current) {
        state.currentInputRange.setIfChanged(current->value);
    }
    if (voltage && measuresVoltage) {
        state.voltageInputRange.setIfChanged(voltage->value);
    }
    // With autoInputRange() at 0 the CURRENT/RANGE and VOLTAGE/RANGE parameters follow the device
    // too.
    if (isActive(state) && state.autoInputRange() == 0) {
        if (current) {
            state.currentRange.setIfChanged(current->value);
        }
        if (voltage && measuresVoltage) {
            state.voltageRange.setIfChanged(voltage->value);
        }
    }
}

// Pell's ADCSELECT counts current inputs from 1 (2 picks pendingCurrIn50Ohm[1]); other families
// index the signal inputs from 0. A negative ADCSELECT wraps to a huge index and is logged as
// naming no input.
PendingPair<bool>* current50Ohm(ImpedanceChannelState& state) {
    const int64_t adc = state.currentDemodAdcSelect.value;
    if (state.family == IMPEDANCE_FAMILY_PELL) {
        if (adc == 0) {
            QV_LOG(error) << "AdcSelect of current input must not be zero for Pell.";
            return nullptr;
        }
        const uint64_t index = static_cast<uint64_t>(adc) - 1;
        if (index >= state.pendingCurrIn50Ohm.size()) {
            QV_LOG(error) << "AdcSelect " << adc
                          << " of the current demodulator names no current input.";
            return nullptr;
        }
        return &state.pendingCurrIn50Ohm[index];
    }
    const auto index = static_cast<uint64_t>(adc);
    if (index >= state.pendingSigIn50Ohm.size()) {
        QV_LOG(error) << "AdcSelect " << adc
                      << " of the current demodulator names no signal input.";
        return nullptr;
    }
    return &state.pendingSigIn50Ohm[index];
}

}  // namespace talvo
