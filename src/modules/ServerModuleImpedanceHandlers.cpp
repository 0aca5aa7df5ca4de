// The change handlers of the impedance module's parameters. They keep the channel's IMPS
// settings, the instrument nodes the module drives and the module's own state consistent; they
// never write to the instrument themselves: mirror parameters and pending pairs are written by
// the periodic update.
#include <algorithm>
#include <cmath>

#include "foundation/QVLogger.h"
#include "modules/ImpedanceCorrection.h"
#include "modules/ImpedanceRanging.h"
#include "modules/ServerModuleImpedance.h"

namespace talvo {

namespace {

// Takes a signed index so that a negative selector value such as -1 is rejected before the cast to
// unsigned could wrap it into a huge index; true only for 0 <= index < size.
template <typename List>
bool validIndex(const List& list, int64_t index) {
    return index >= 0 && static_cast<uint64_t>(index) < list.size();
}

}  // namespace

// Any index other than voltageDemod_ counts as the current demodulator, so the current parameter's
// value comes back for unrelated indices too. In MODE 1 a voltage-demodulator change returns false
// and leaves out untouched, so the callers keep their default and skip the update.
template <typename T>
bool ServerModuleImpedance::demodValue(uint64_t demod, const SLocalParam<T>& voltage,
                                       const SLocalParam<T>& current, T& out) const {
    if (demod == voltageDemod_) {
        if (state_.mode.value == 1)
            return false;
        out = voltage.value;
        return true;
    }
    out = current.value;
    return true;
}

// Enabling

void ServerModuleImpedance::onEnableChanged(uint64_t index) {
    // A change of any ENABLE entry, even another channel's, marks the enable as touched, which
    // stops onDeviceImpedanceEnableChanged from switching channel 0 on by itself.
    enableUntouched_ = false;
    if (index != getChannel())
        return;
    // Only the own channel's entry drives moduleEnabled; changes of other entries have already
    // returned above.
    state_.moduleEnabled.setIfChanged(enables_[index]->value);
    // On switch-on the settings and both inputs are applied first, and the range step runs last so
    // it works on the input selections just applied.
    if (active()) {
        applySettings();
        applyVoltageInput();
        applyCurrentInput();
        onAutoInputRangeChanged(getChannel());
    } else if (state_.biasEnable.value) {
        state_.sigOutOffset.setIfChanged(savedSigOutOffset_);
    }
    // Counts the enables of all channels, not just this one.
    const bool anyEnabled = std::any_of(enables_.begin(), enables_.end(),
                                        [](const auto& enable) { return enable->value; });
    // With auto output and no auto suppression, the shared output's enable is set to this
    // channel's active state. This happens only while some channel is enabled, so it can be set
    // false here while another channel is still on. When every channel is off it is left as it is.
    if (autoOutput_.value && !state_.autoSuppress.value && anyEnabled &&
        validIndex(sigOutEnables_, static_cast<int64_t>(outputAmplitudeIndex_))) {
        sigOutEnables_[outputAmplitudeIndex_]->setIfChanged(active());
    }
    // The calibration trace is chosen again after the enable state above has settled.
    selectCalibTrace(state_);
}

void ServerModuleImpedance::onGlobalEnableChanged() {
    // On gives a current minimum range of 1e-7 and a voltage minimum of 0.01; off gives 1e-9 and
    // 0.001. The instrument values are only queued as pending pairs here.
    const bool on = globalEnable_.value;
    // Marked changed whenever the stored value differs, compared exactly.
    const double minRange = on ? 1e-7 : 1e-9;
    if (state_.currentMinRange.value != minRange)
        state_.currentMinRange.set(minRange);
    pendingVoltageMinRange_ = {true, on ? 0.01 : 0.001};
    pendingDeviceImpedanceEnable_ = {true, on};
    pendingMeas4P_ = {true, on};
    QV_LOG(status) << (on ? "Global enable of impedance" : "Global disable of impedance");
}

void ServerModuleImpedance::onDeviceImpedanceEnableChanged() {
    if (!deviceImpedanceEnable_.value) {
        QV_LOG(status) << "Impedance disabled on device";
        return;
    }
    QV_LOG(status) << "Impedance enabled on device";
    // Only while no ENABLE entry has been changed, only for device types whose text starts with
    // that prefix (rfind at 0 is a prefix test), and only if there is an entry 0.
    if (enableUntouched_ && info_.deviceType.rfind("Pellry", 0) == 0 && !enables_.empty())
        enables_[0]->setIfChanged(true);
}

// Mode and application

void ServerModuleImpedance::onModeChanged() {
    // While the module is off a mode change does nothing; onEnableChanged applies the same steps
    // at the next switch-on.
    if (!active())
        return;
    applySettings();
    applyVoltageInput();
    applyCurrentInput();
    onAutoInputRangeChanged(getChannel());
    // The correction caches are dropped only after the new mode's settings are in place.
    state_.correction.invalidateCaches();
}

void ServerModuleImpedance::onApplicationChanged() {
    if (!active())
        return;
    const int64_t application = application_.value;
    // Only 0 and 1 are accepted; any other value is logged and changes nothing.
    if (application != 0 && application != 1) {
        QV_LOG(warning) << "Unknown impedance application mode.";
        return;
    }
    // Application 0 (measure) turns auto output on, bias off and amplitude to 0.3. It keeps a
    // nonzero frequency but turns 0 into 1000. Application 1 sets frequency 0, bias on and
    // amplitude 0. Both set the shared rest: input-range mode 1, auto bandwidth, bandwidth 100,
    // suppression 60, harmonic 1, DC coupling, order 8 and sinc off.
    const bool measure = application == 0;
    const uint64_t own = getChannel();
    if (validIndex(state_.autoInputRanges, static_cast<int64_t>(own)))
        state_.autoInputRanges[own]->setIfChanged(1);
    if (validIndex(autoOutputs_, static_cast<int64_t>(own)))
        autoOutputs_[own]->setIfChanged(measure);
    state_.autoBandwidthEnable.setIfChanged(true);
    state_.maxBandwidth.setIfChanged(100.0);
    state_.omegaSuppression.setIfChanged(60.0);
    if (!measure) {
        state_.frequency.setIfChanged(0.0);
    } else if (state_.frequency.value == 0.0) {
        state_.frequency.setIfChanged(1000.0);
    }
    state_.biasEnable.setIfChanged(!measure);
    harmonic_.setIfChanged(1);
    if (validIndex(acs_, static_cast<int64_t>(own)))
        acs_[own]->setIfChanged(false);
    state_.order.setIfChanged(8);
    sinc_.setIfChanged(false);
    outputAmplitude_.setIfChanged(measure ? 0.3 : 0.0);
}

// Input ranges

void ServerModuleImpedance::onAutoInputRangeChanged(uint64_t index) {
    // A change of another channel's entry is copied into the own entry and stops there; only a
    // change of the own entry applies ranges.
    const uint64_t own = getChannel();
    auto& ranges = state_.autoInputRanges;
    if (index != own) {
        if (index < ranges.size() && own < ranges.size())
            ranges[own]->setIfChanged(ranges[index]->value);
        return;
    }
    if (!active())
        return;
    // Mode 1 sets the ranges from the stored range indices. Mode 0 (manual) copies the input
    // ranges into the range parameters, the voltage one only in MODE 0. Mode 2 derives them from
    // the impedance range.
    switch (state_.autoInputRange()) {
        case 1:
            setVoltageRange(state_, state_.voltageRangeIndex);
            setCurrentRange(state_, state_.currentRangeIndex);
            break;
        case 0:
            state_.currentRange.setIfChanged(state_.currentInputRange.value);
            if (modeZero())
                state_.voltageRange.setIfChanged(state_.voltageInputRange.value);
            break;
        case 2:
            onImpedanceRangeChanged(own);
            break;
        default:
            QV_LOG(error) << "Unsupported input range mode.";
            break;
    }
}

void ServerModuleImpedance::onImpedanceRangeChanged(uint64_t index) {
    const uint64_t own = getChannel();
    if (index != own) {
        if (index < impedanceRanges_.size() && own < impedanceRanges_.size())
            impedanceRanges_[own]->setIfChanged(impedanceRanges_[index]->value);
        return;
    }
    // Ranges come from the impedance range only in input-range mode 2.
    if (!active() || state_.autoInputRange() != 2 || index >= impedanceRanges_.size())
        return;
    // Example: r = 2 gives z = 100 * 10^2 = 10000. With a = 0.3 the current range is 0.3 / (1000 +
    // 100) ≈ 2.73e-4. The voltage candidates are 10000 * 0.36 / 10100 ≈ 0.356 and 0.36, so 0.356
    // is used. For positive a the divided value is the smaller one, because z / (z + 100) < 1.
    const double r = static_cast<double>(impedanceRanges_[index]->value);
    const double z = 100.0 * std::pow(10.0, r);
    const double a = state_.sigOutAmplitude.value;
    state_.currentInputRange.setIfChanged(a / (z / 10.0 + 100.0));
    if (modeZero()) {
        const double direct = 1.2 * a;
        const double divided = (z * 1.2 * a) / (z + 100.0);
        state_.voltageInputRange.setIfChanged(divided < direct ? divided : direct);
    }
}

void ServerModuleImpedance::applyCurrentInputRange() {
    if (!active())
        return;
    const int64_t k = state_.currentInputSelect.value;
    // The Pell family has separate current inputs, so its current range goes to currInRanges; the
    // others drive a signal input. A selection out of range is logged and nothing is written.
    if (isFamily(IMPEDANCE_FAMILY_PELL)) {
        if (!validIndex(state_.currInRanges, k)) {
            QV_LOG(error) << "Impedance current input select exceeds number of currins.";
            return;
        }
        state_.currInRanges[static_cast<uint64_t>(k)]->setIfChanged(state_.currentInputRange.value);
        return;
    }
    if (!validIndex(state_.sigInRanges, k)) {
        QV_LOG(error) << "Impedance current input select exceeds number of sigins.";
        return;
    }
    state_.sigInRanges[static_cast<uint64_t>(k)]->setIfChanged(state_.currentInputRange.value);
}

void ServerModuleImpedance::applyVoltageInputRange() {
    // The voltage input is used only in MODE 0.
    if (!active() || !modeZero())
        return;
    const int64_t k = state_.voltageInputSelect.value;
    if (!validIndex(state_.sigInRanges, k)) {
        QV_LOG(error) << "Impedance voltage input select exceeds number of sigins.";
        return;
    }
    state_.sigInRanges[static_cast<uint64_t>(k)]->setIfChanged(state_.voltageInputRange.value);
}

void ServerModuleImpedance::onCurrentRangeChanged() {
    // Only in manual mode 0 does the user's range reach the input range; modes 1 and 2 set the
    // input range from ranging.
    if (active() && state_.autoInputRange() == 0)
        state_.currentInputRange.setIfChanged(state_.currentRange.value);
}

void ServerModuleImpedance::onVoltageRangeChanged() {
    if (active() && state_.autoInputRange() == 0 && modeZero())
        state_.voltageInputRange.setIfChanged(state_.voltageRange.value);
}

void ServerModuleImpedance::onCurrentInputSelectChanged() {
    // After a new input is selected, the ranges of that input are read back into the channel
    // state.
    applyCurrentInput();
    readInputRanges(state_);
}

void ServerModuleImpedance::onVoltageInputSelectChanged() {
    applyVoltageInput();
    readInputRanges(state_);
}

void ServerModuleImpedance::onSigInRangeChanged(uint64_t input) {
    const int64_t s = static_cast<int64_t>(input);
    // A signal-input range matters when it is the voltage input, or the current input on
    // instruments without separate current inputs (currInCount 0).
    if (s == state_.voltageInputSelect.value ||
        (info_.currInCount == 0 && s == state_.currentInputSelect.value)) {
        readInputRanges(state_);
        selectCalibTrace(state_);
    }
}

void ServerModuleImpedance::onCurrInRangeChanged(uint64_t input) {
    if (static_cast<int64_t>(input) == state_.currentInputSelect.value) {
        readInputRanges(state_);
        selectCalibTrace(state_);
    }
}

// Coupling

void ServerModuleImpedance::onAcChanged(uint64_t index) {
    const uint64_t own = getChannel();
    // Unlike the range handlers this does not return after copying, so the own channel's coupling
    // is applied too, using the changed entry's value.
    if (index != own && index < acs_.size() && own < acs_.size())
        acs_[own]->setIfChanged(acs_[index]->value);
    if (!active())
        return;
    // The voltage side follows only in MODE 0, on the ADC the voltage demodulator uses.
    if (modeZero() && validIndex(sigInAcs_, voltageDemodAdcSelect_.value) && index < acs_.size())
        sigInAcs_[static_cast<uint64_t>(voltageDemodAdcSelect_.value)]->setIfChanged(
            acs_[index]->value);
    // For families other than Pell, the current input is kept DC-coupled whenever any AC entry
    // changes.
    if (!isFamily(IMPEDANCE_FAMILY_PELL) &&
        validIndex(sigInAcs_, state_.currentDemodAdcSelect.value)) {
        SLocalParam<bool>& currentAc =
            *sigInAcs_[static_cast<uint64_t>(state_.currentDemodAdcSelect.value)];
        if (currentAc.value)
            currentAc.setIfChanged(false);
    }
}

void ServerModuleImpedance::onSigInAcChanged(uint64_t input) {
    // The reverse direction: only in MODE 0, and only for the voltage demodulator's input, does
    // its coupling flow back into the own AC entry.
    if (!active() || !modeZero() || static_cast<int64_t>(input) != voltageDemodAdcSelect_.value)
        return;
    const uint64_t own = getChannel();
    if (own < acs_.size() && input < sigInAcs_.size())
        acs_[own]->setIfChanged(sigInAcs_[input]->value);
}

// Output drive

void ServerModuleImpedance::onAutoOutputChanged(uint64_t index) {
    // Only the own channel's entry sets autoOutput_. On gives amplitude 0.3; off restores the
    // amplitude from the OUTPUT amplitude parameter.
    if (index == getChannel() && index < autoOutputs_.size()) {
        autoOutput_.setIfChanged(autoOutputs_[index]->value);
        if (active()) {
            if (autoOutput_.value) {
                state_.sigOutAmplitude.setIfChanged(0.3);
            } else {
                onOutputAmplitudeChanged();
            }
        }
    }
    updateOutputEnables();
}

void ServerModuleImpedance::updateOutputEnables() {
    // Nothing is switched here while auto suppression is on.
    if (!active() || !autoOutput_.value || state_.autoSuppress.value)
        return;
    const auto driven = [&](uint64_t k) {
        return k < enables_.size() && k < autoOutputs_.size() && enables_[k]->value &&
               autoOutputs_[k]->value;
    };
    // With per-channel outputs, output e is enabled exactly when channel e is enabled and has auto
    // output, so it can also be switched off. Otherwise the single shared output is only ever
    // switched on here.
    if (info_.perChannelOutputOption) {
        for (uint64_t e = 0; e < sigOutEnables_.size(); ++e)
            sigOutEnables_[e]->setIfChanged(driven(e));
        return;
    }
    bool any = false;
    for (uint64_t k = 0; k < enables_.size(); ++k)
        any = any || driven(k);
    if (any && outputAmplitudeIndex_ < sigOutEnables_.size())
        sigOutEnables_[outputAmplitudeIndex_]->setIfChanged(true);
}

void ServerModuleImpedance::onBiasEnableChanged() {
    // Bias off restores the saved offset, and the call below then does nothing. Bias on writes the
    // bias value into the offset through the call below.
    if (active() && !state_.biasEnable.value)
        state_.sigOutOffset.setIfChanged(savedSigOutOffset_);
    onBiasValueChanged();
}

void ServerModuleImpedance::onBiasValueChanged() {
    if (active() && state_.biasEnable.value)
        state_.sigOutOffset.setIfChanged(state_.biasValue.value);
}

void ServerModuleImpedance::onSigOutOffsetChanged() {
    // While bias is on, an offset change flows back into the bias value. While bias is off, the
    // offset is saved for later restoration, and this happens even when the module is inactive.
    if (active() && state_.biasEnable.value)
        state_.biasValue.setIfChanged(state_.sigOutOffset.value);
    if (!state_.biasEnable.value)
        savedSigOutOffset_ = state_.sigOutOffset.value;
}

// Transimpedance

void ServerModuleImpedance::onTransimpedanceChanged() {
    if (isFamily(IMPEDANCE_FAMILY_KESTA)) {
        applyKestaTransimpedance(state_);
        if (active())
            QV_LOG(status) << "TA change, new TA gain: " << state_.transimpedanceGain;
    }
    // The Kesta scale was just computed afresh; the others keep the range's scale, whose sign
    // follows CURRENT/INVERT (negating it on every run would flip it back and forth).
    if (isFamily(IMPEDANCE_FAMILY_KESTA)) {
        if (state_.currentInvert.value)
            state_.currentScale = -state_.currentScale;
    } else {
        // Example: a scale of 2.0 with invert set becomes -2.0, and a second run still gives -2.0.
        state_.currentScale = state_.currentInvert.value ? -std::abs(state_.currentScale)
                                                         : std::abs(state_.currentScale);
    }
    selectCalibTrace(state_);
}

// Calibration control

void ServerModuleImpedance::onCalibEnableChanged() {
    // User calibration depends on internal calibration, so switching internal off also switches
    // user off. Switching user on alone is not blocked here.
    if (!state_.internalCalibEnable.value && state_.userCalibEnable.value)
        state_.userCalibEnable.setIfChanged(false);
    selectCalibTrace(state_);
}

void ServerModuleImpedance::onInternalCalibStore() {
    if (!internalCalibStore_.value)
        return;
    // The store flag is cleared only when storeCalibrations reports success, so after a failure it
    // stays set.
    if (storage_.storeCalibrations())
        internalCalibStore_.set(false);
}

void ServerModuleImpedance::onUserCalibStore() {
    // The user store flag is only cleared; no storage call is made.
    if (userCalibStore_.value)
        userCalibStore_.set(false);
}

void ServerModuleImpedance::onInternalCalibLengthChanged() {
    // The storage receives the new length and handles it.
    storage_.onInternalCalibLengthChanged(internalCalibLength_.value);
}

void ServerModuleImpedance::onUserCalibLengthChanged() {
    storage_.onUserCalibLengthChanged(userCalibLength_.value);
}

// Mechanical handlers: the channel's settings to both demodulators and the output, and back.

void ServerModuleImpedance::onFrequencyChanged() {
    // The frequency goes to the currently selected oscillator; an invalid selection is ignored.
    if (active() && validIndex(oscFrequencies_, oscSelect_.value))
        oscFrequencies_[static_cast<uint64_t>(oscSelect_.value)]->setIfChanged(
            state_.frequency.value);
}

void ServerModuleImpedance::onOscSelectChanged() {
    if (!active())
        return;
    // The voltage demodulator follows only in MODE 0. The frequency is sent again afterwards so
    // that the newly selected oscillator gets it.
    if (modeZero())
        voltageDemodOscSelect_.setIfChanged(oscSelect_.value);
    currentDemodOscSelect_.setIfChanged(oscSelect_.value);
    onFrequencyChanged();
}

void ServerModuleImpedance::onHarmonicChanged() {
    if (!active())
        return;
    if (modeZero())
        voltageDemodHarmonic_.setIfChanged(harmonic_.value);
    currentDemodHarmonic_.setIfChanged(harmonic_.value);
}

void ServerModuleImpedance::onOrderChanged() {
    if (!active())
        return;
    if (modeZero())
        voltageDemodOrder_.setIfChanged(state_.order.value);
    currentDemodOrder_.setIfChanged(state_.order.value);
}

void ServerModuleImpedance::onTimeConstantChanged() {
    if (!active())
        return;
    if (modeZero())
        voltageDemodTimeConstant_.setIfChanged(state_.timeConstant.value);
    currentDemodTimeConstant_.setIfChanged(state_.timeConstant.value);
}

void ServerModuleImpedance::onSincChanged() {
    if (!active())
        return;
    if (modeZero())
        voltageDemodSinc_.setIfChanged(sinc_.value);
    currentDemodSinc_.setIfChanged(sinc_.value);
}

void ServerModuleImpedance::onRateChanged() {
    if (!active())
        return;
    // The rate goes through the request parameters. applyVoltageDemodRate and
    // applyCurrentDemodRate later copy each request into the demodulator's rate while the module
    // is active.
    if (modeZero())
        voltageDemodRateRequest_.set(rate_.value);
    currentDemodRateRequest_.set(rate_.value);
}

void ServerModuleImpedance::applyVoltageDemodRate() {
    if (active())
        voltageDemodRate_.set(voltageDemodRateRequest_.value);
}

void ServerModuleImpedance::applyCurrentDemodRate() {
    if (active())
        currentDemodRate_.set(currentDemodRateRequest_.value);
}

void ServerModuleImpedance::onOutputAmplitudeChanged() {
    if (active())
        state_.sigOutAmplitude.setIfChanged(outputAmplitude_.value);
}

// The OUTPUT and SIGOUT parameter pairs copy each other in both directions, but only while the
// module is active.
void ServerModuleImpedance::onOutputOnChanged() {
    if (active())
        sigOutOn_.setIfChanged(outputOn_.value);
}

void ServerModuleImpedance::onOutputRangeChanged() {
    if (active())
        sigOutRange_.setIfChanged(outputRange_.value);
}

void ServerModuleImpedance::onSigOutOnChanged() {
    if (active())
        outputOn_.setIfChanged(sigOutOn_.value);
}

void ServerModuleImpedance::onSigOutRangeChanged() {
    if (active())
        outputRange_.setIfChanged(sigOutRange_.value);
}

void ServerModuleImpedance::onSigOutAmplitudeChanged() {
    if (!active())
        return;
    // An amplitude change re-derives the impedance-based input ranges (mode 2 only) before it is
    // mirrored to the OUTPUT amplitude.
    onImpedanceRangeChanged(getChannel());
    outputAmplitude_.setIfChanged(state_.sigOutAmplitude.value);
}

void ServerModuleImpedance::onDemodHarmonicChanged(uint64_t demod) {
    int64_t value = 0;
    // The demodulator-to-channel direction, using the demodValue rule; the same holds for the four
    // handlers below.
    if (active() && demodValue(demod, voltageDemodHarmonic_, currentDemodHarmonic_, value))
        harmonic_.setIfChanged(value);
}

void ServerModuleImpedance::onDemodOrderChanged(uint64_t demod) {
    int64_t value = 0;
    if (active() && demodValue(demod, voltageDemodOrder_, currentDemodOrder_, value))
        state_.order.setIfChanged(value);
}

void ServerModuleImpedance::onDemodOscSelectChanged(uint64_t demod) {
    int64_t value = 0;
    if (active() && demodValue(demod, voltageDemodOscSelect_, currentDemodOscSelect_, value))
        oscSelect_.setIfChanged(value);
}

void ServerModuleImpedance::onDemodSincChanged(uint64_t demod) {
    bool value = false;
    if (active() && demodValue(demod, voltageDemodSinc_, currentDemodSinc_, value))
        sinc_.setIfChanged(value);
}

void ServerModuleImpedance::onDemodTimeConstantChanged(uint64_t demod) {
    double value = 0.0;
    if (active() && demodValue(demod, voltageDemodTimeConstant_, currentDemodTimeConstant_, value))
        state_.timeConstant.setIfChanged(value);
}

void ServerModuleImpedance::onDemodPhaseShiftChanged() {
    if (!active())
        return;
    // While active, any phase-shift change is answered by resetting both demodulators' phase shift
    // to zero.
    voltageDemodPhaseShift_.setIfChanged(0.0);
    currentDemodPhaseShift_.setIfChanged(0.0);
}

void ServerModuleImpedance::onDemodAdcSelectChanged() {
    if (!active())
        return;
    // On Pell the current ADC index is the input selection plus one, so selection 0 gives ADC 1;
    // the others use the selection directly.
    state_.currentDemodAdcSelect.setIfChanged(state_.currentInputSelect.value +
                                              (isFamily(IMPEDANCE_FAMILY_PELL) ? 1 : 0));
    if (modeZero())
        voltageDemodAdcSelect_.setIfChanged(state_.voltageInputSelect.value);
}

void ServerModuleImpedance::onOscFrequencyChanged(uint64_t osc) {
    // Only the selected oscillator's frequency is mirrored; applyOscillatorFrequency then copies
    // it into the channel frequency while the module is active.
    if (static_cast<int64_t>(osc) == oscSelect_.value && osc < oscFrequencies_.size())
        oscillatorFrequency_.setIfChanged(oscFrequencies_[osc]->value);
}

void ServerModuleImpedance::applyOscillatorFrequency() {
    if (active())
        state_.frequency.setIfChanged(oscillatorFrequency_.value);
}

void ServerModuleImpedance::onBandwidthLimitChanged() {
    autoBandwidth(state_);
}

void ServerModuleImpedance::onAutoSuppressChanged() {
    // Switching auto suppression on holds auto bandwidth for 20000000000 ns of the steady clock,
    // which is 20 s.
    if (active() && state_.autoSuppress.value)
        state_.autoBandwidthHoldUntil = state_.clock() + 20000000000;
}

void ServerModuleImpedance::onSuppressionRatioChanged() {
    // The threshold is the reciprocal of the ratio, so a ratio of 10 gives 0.1. It is computed
    // whether or not the module is active.
    state_.suppressionThreshold = 1.0 / state_.suppressionRatio.value;
    QV_LOG(debug) << "Suppression ratio change " << state_.suppressionRatio.value << ", "
                  << state_.suppressionThreshold;
}

}  // namespace talvo
