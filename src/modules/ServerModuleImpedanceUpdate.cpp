// The impedance module's node changes and its periodic update: what the instrument reports
// reaches the module's mirrors, and what the module's logic left pending is written out every
// 10 ms on the device thread.
#include <cmath>
#include <exception>

#include "foundation/QVLogger.h"
#include "modules/ImpedanceCorrection.h"
#include "modules/ImpedanceRanging.h"
#include "modules/ServerModuleImpedance.h"

namespace talvo {

namespace {

// A device report of a mirrored bool: pending tells whether the report changed the value.
bool mirrorUpdate(PendingPair<bool>& pair, bool value) {
    // A report equal to the mirror only clears the pending flag; a different report stores the
    // value and sets the flag. The returned flag is therefore true only when the report changed
    // the mirror. Example: mirror {true, 1} and report 1 give {false, 1} and return false; report
    // 0 gives {true, 0} and returns true.
    if (pair.second == value) {
        pair.first = false;
    } else {
        pair = {true, value};
    }
    return pair.first;
}

// The same rule for integer mirrors; the signal-input DIFF reports in onChangeInteger use it.
bool mirrorUpdate(PendingPair<int64_t>& pair, int64_t value) {
    if (pair.second == value) {
        pair.first = false;
    } else {
        pair = {true, value};
    }
    return pair.first;
}

// A failure inside a change or a device-thread step is the instrument's or a client's value
// meeting a limit: it is logged and that one change is skipped; it never ends the caller.
template <typename F, typename R>
R guarded(const char* where, R fallback, F&& work) {
    // The fallback is returned only when work throws a std::exception; other exception types still
    // propagate to the caller.
    try {
        return work();
    } catch (const std::exception& e) {
        QV_LOG(error) << "Impedance module, " << where << ": " << e.what();
    }
    return fallback;
}

}  // namespace

// Node changes

std::pair<bool, double> ServerModuleImpedance::onChangeDouble(NodeKind_enum kind, uint64_t index,
                                                              uint64_t index2, double value) {
    // Each node change and the locked part of periodicUpdate share callMutex, so the mirrors never
    // change in the middle of a periodic step; being recursive, it may be taken again by a thread
    // that already holds it.
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    // The fallback keeps the client's value and reports the change as unhandled.
    return guarded("onChangeDouble", std::pair<bool, double>{false, value}, [&] {
        // The repository is asked first; only a node it does not handle reaches the instrument
        // mirrors.
        const std::pair<bool, double> answer = repo_.setValueDouble(kind, index, index2, value);
        if (answer.first)
            return answer;
        return deviceDoubleChange(kind, index, value);
    });
}

std::pair<bool, float> ServerModuleImpedance::onChangeFloat(NodeKind_enum kind, uint64_t index,
                                                            uint64_t index2, float value) {
    // Takes no lock of its own: onChangeDouble locks, and its answer is narrowed back to float.
    const std::pair<bool, double> answer = onChangeDouble(kind, index, index2, value);
    return {answer.first, static_cast<float>(answer.second)};
}

std::pair<bool, int64_t> ServerModuleImpedance::onChangeInteger(NodeKind_enum kind, uint64_t index,
                                                                uint64_t index2, int64_t value) {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    return guarded("onChangeInteger", std::pair<bool, int64_t>{false, value}, [&] {
        const std::pair<bool, int64_t> answer = repo_.setValueInt64(kind, index, index2, value);
        if (answer.first)
            return answer;
        // Only signal-input DIFF reports reach an integer mirror; every other unhandled kind
        // returns the value as unhandled.
        if (kind != NODEKIND_SIGINS_DIFF)
            return std::pair<bool, int64_t>{false, value};
        // The node index is a signal input number. It is compared first with the voltage
        // demodulator's input and then with the current demodulator's, so when both read the same
        // input only the voltage mirror is updated.
        const int64_t input = static_cast<int64_t>(index);
        if (input == voltageDemodAdcSelect_.value) {
            mirrorUpdate(pendingVoltageInputDiff_, value);
            // The whole mirror pair is returned, so its first element tells the caller whether
            // this report changed it.
            return pendingVoltageInputDiff_;
        }
        if (input == state_.currentDemodAdcSelect.value) {
            mirrorUpdate(pendingCurrentInputDiff_, value);
            return pendingCurrentInputDiff_;
        }
        return std::pair<bool, int64_t>{false, 0};
    });
}

std::pair<bool, bool> ServerModuleImpedance::onChangeBool(NodeKind_enum kind, uint64_t index,
                                                          uint64_t index2, bool value) {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    return guarded("onChangeBool", std::pair<bool, bool>{false, value}, [&] {
        const std::pair<bool, bool> answer = repo_.setValueBool(kind, index, index2, value);
        if (answer.first)
            return answer;
        return deviceBoolChange(kind, index, value);
    });
}

std::pair<bool, std::string> ServerModuleImpedance::onChangeString(NodeKind_enum kind,
                                                                   uint64_t index, uint64_t index2,
                                                                   const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    return guarded("onChangeString", std::pair<bool, std::string>{false, value},
                   [&] { return repo_.setValueString(kind, index, index2, value); });
}

bool ServerModuleImpedance::onChangeVector(NodeKind_enum kind, uint64_t, uint64_t,
                                           const std::vector<uint8_t>& data) {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    // Calibration documents go to storage and its upload result is returned; raw flash buffers are
    // handed to storage and always answer false.
    return guarded("onChangeVector", false, [&] {
        switch (kind) {
            case NODEKIND_IMP_CALIB_USER_DATA:
                return storage_.uploadCalibrationJson(CalibSlot::user, data);
            case NODEKIND_IMP_CALIB_INTERNAL_DATA:
                return storage_.uploadCalibrationJson(CalibSlot::internal, data);
            case NODEKIND_RAW_IMPEDANCE_CALIB_INTERNAL_DATA:
                storage_.flashBufferReceived(CalibSlot::internal, data);
                return false;
            case NODEKIND_RAW_IMPEDANCE_CALIB_USER_DATA:
                storage_.flashBufferReceived(CalibSlot::user, data);
                return false;
            default:
                return false;
        }
    });
}

std::pair<bool, double> ServerModuleImpedance::deviceDoubleChange(NodeKind_enum kind,
                                                                  uint64_t index, double value) {
    const int64_t input = static_cast<int64_t>(index);
    switch (kind) {
        case NODEKIND_SIGINS_MIN:
        case NODEKIND_SIGINS_MAX: {
            const bool maximum = kind == NODEKIND_SIGINS_MAX;
            // On Pell the current demodulator's ADC select is the current input select plus one
            // (see applyCurrentInput), so the reported input is shifted before comparing. Example:
            // input 1 reported on Pell gives 2, which matches a currentDemodAdcSelect of 2.
            const int64_t currentOffset = isFamily(IMPEDANCE_FAMILY_PELL) ? 1 : 0;
            if (input == voltageDemodAdcSelect_.value) {
                inputExtremeChanged(true, maximum, value);
            } else if (input + currentOffset == state_.currentDemodAdcSelect.value) {
                inputExtremeChanged(false, maximum, value);
            }
            return {false, value};
        }
        case NODEKIND_CURRINS_MIN:
        case NODEKIND_CURRINS_MAX: {
            const bool maximum = kind == NODEKIND_CURRINS_MAX;
            // CURRINS extremes update the current mirrors directly. Overload flag 1 is recomputed
            // only when updatePendingDouble reports a change, from the larger magnitude of the new
            // value and the opposite extreme. Example: min -0.5 and a new max of 0.99 give
            // max(0.5, 0.99) = 0.99 > 0.98, so the flag is 1.
            PendingPair<double>& mirror = maximum ? state_.currentInputMax : state_.currentInputMin;
            const PendingPair<double>& other =
                maximum ? state_.currentInputMin : state_.currentInputMax;
            if (updatePendingDouble(mirror, value)) {
                state_.inputOverloadFlags[1] =
                    std::max(std::abs(other.second), std::abs(value)) > 0.98 ? 1 : 0;
            }
            return {false, value};
        }
        default:
            return {false, value};
    }
}

// Shared by both inputs: voltage picks the voltage pair and overload flag 0, current picks the
// current pair and flag 1; maximum picks which extreme of the pair is updated.
void ServerModuleImpedance::inputExtremeChanged(bool voltage, bool maximum, double value) {
    PendingPair<double>& min = voltage ? state_.voltageInputMin : state_.currentInputMin;
    PendingPair<double>& max = voltage ? state_.voltageInputMax : state_.currentInputMax;
    if (updatePendingDouble(maximum ? max : min, value)) {
        // Both stored extremes are read after the update, so the flag reflects the new value.
        state_.inputOverloadFlags[voltage ? 0 : 1] =
            std::max(std::abs(max.second), std::abs(min.second)) > 0.98 ? 1 : 0;
    }
    // Only Kesta runs the range checks, on every extreme report whether or not it changed the
    // mirror, timed with the state's clock.
    if (isFamily(IMPEDANCE_FAMILY_KESTA)) {
        if (voltage) {
            checkVoltageRange(state_, state_.clock());
        } else {
            checkCurrentRange(state_, state_.clock());
        }
    }
}

std::pair<bool, bool> ServerModuleImpedance::deviceBoolChange(NodeKind_enum kind, uint64_t index,
                                                              bool value) {
    // The raw impedance bool kinds form one contiguous enum range, and kind minus the first kind
    // indexes rawImpedanceMirrors_, which needs one entry for each kind in that range. A change of
    // CALIB_BUSY is also passed to storage.
    if (kind >= NODEKIND_RAW_IMPEDANCE_ENABLE && kind <= NODEKIND_RAW_IMPEDANCE_CALIB_ERROR) {
        PendingPair<bool>& mirror = rawImpedanceMirrors_[kind - NODEKIND_RAW_IMPEDANCE_ENABLE];
        mirrorUpdate(mirror, value);
        if (kind == NODEKIND_RAW_IMPEDANCE_CALIB_BUSY)
            storage_.onDeviceBusyChanged(mirror.second);
        return mirror;
    }
    if (kind != NODEKIND_SIGINS_IMP50)
        return {false, value};
    // The index comes from the instrument and is checked before it indexes the 50 Ω mirrors.
    if (index >= state_.pendingSigIn50Ohm.size()) {
        QV_LOG(error) << "Impedance module " << getChannel() << ": signal input " << index
                      << " reported beyond the " << state_.pendingSigIn50Ohm.size()
                      << " signal inputs.";
        return {false, false};
    }
    // Only a report that changes the 50 Ω mirror of an input a demodulator reads reapplies that
    // input. applyVoltageInput and applyCurrentInput queue that input's 50 Ω mirror as false
    // again, and the current path then runs onTransimpedanceChanged.
    if (mirrorUpdate(state_.pendingSigIn50Ohm[index], value)) {
        const int64_t input = static_cast<int64_t>(index);
        if (input == voltageDemodAdcSelect_.value) {
            applyVoltageInput();
        } else if (input == state_.currentDemodAdcSelect.value) {
            applyCurrentInput();
            onTransimpedanceChanged();
        }
    }
    return {false, false};
}

// Periodic update

void ServerModuleImpedance::requestCalibFlashData() {
    // Flash calibration traffic runs only on Pell channel 0. Each call advances storage's flash
    // state machine by one step and acts on the step's result.
    if (!isFamily(IMPEDANCE_FAMILY_PELL) || getChannel() != 0)
        return;
    switch (storage_.stepFlashState()) {
        case FLASH_ACTION_READ:
            requestFromDevice(devicePath("/$device$/RAW/IMPEDANCE/CALIB/INTERNAL/DATA", 0));
            requestFromDevice(devicePath("/$device$/RAW/IMPEDANCE/CALIB/USER/DATA", 0));
            break;
        case FLASH_ACTION_COMMIT:
            pendingCalibStore_ = {true, true};
            break;
        case FLASH_ACTION_WRITTEN:
            if (internalCalibStore_.value)
                internalCalibStore_.set(false);
            break;
        case FLASH_ACTION_NONE:
            break;
    }
}

void ServerModuleImpedance::periodicUpdate() {
    {
        // Only the state step is under the lock; runQueuedWrites runs after it is released.
        std::lock_guard<std::recursive_mutex> lock(callMutex());
        guarded("periodicUpdate", 0, [&] {
            // The flash step comes first, so a calibration store queued by a COMMIT step is
            // written by writePendingDeviceNodes in the same call.
            requestCalibFlashData();
            repo_.setChanged(queuedTargets());
            writePendingDeviceNodes();
            return 0;
        });
    }
    runQueuedWrites();
}

void ServerModuleImpedance::writePendingDeviceNodes() {
    // Each write is given a pending pair.
    const bool kesta = isFamily(IMPEDANCE_FAMILY_KESTA);
    const bool pell = isFamily(IMPEDANCE_FAMILY_PELL);
    const auto input = [](const SLocalParam<int64_t>& select) {
        return static_cast<uint64_t>(select.value);
    };
    // Signal input and output nodes are written only while active(); the Pell raw nodes and the
    // calibration documents are written in every call.
    if (active()) {
        for (uint64_t s = 0; s < state_.pendingSigIn50Ohm.size(); ++s) {
            setDeviceNodeBool(devicePath("/$device$/SIGINS/$channel$/IMP50", s),
                              state_.pendingSigIn50Ohm[s]);
        }
        // The voltage DIFF goes to the input that voltageInputSelect names.
        setDeviceNodeInt64(
            devicePath("/$device$/SIGINS/$channel$/DIFF", input(state_.voltageInputSelect)),
            pendingVoltageInputDiff_);
        if (!pell) {
            const uint64_t currentInput = input(state_.currentInputSelect);
            // An unusable current input selection is logged by current50Ohm; that write is
            // skipped.
            if (PendingPair<bool>* current = current50Ohm(state_))
                setDeviceNodeBool(devicePath("/$device$/SIGINS/$channel$/IMP50", currentInput),
                                  *current);
            setDeviceNodeInt64(devicePath("/$device$/SIGINS/$channel$/DIFF", currentInput),
                               pendingCurrentInputDiff_);
        }
        // Kesta writes no signal output node, and only Pell writes the output DIFF.
        if (!kesta) {
            setDeviceNodeBool(devicePath("/$device$/SIGOUTS/$channel$/AUTORANGE", sigOut_),
                              pendingSigOutAutoRange_);
            setDeviceNodeBool(devicePath("/$device$/SIGOUTS/$channel$/IMP50", sigOut_),
                              pendingSigOut50Ohm_);
        }
        if (pell) {
            setDeviceNodeBool(devicePath("/$device$/SIGOUTS/$channel$/DIFF", sigOut_),
                              pendingSigOutDiff_);
        }
    }
    if (pell) {
        setDeviceNodeDouble(devicePath("/$device$/RAW/SIGINS/$channel$/RANGESTEP/MINRANGE",
                                       input(state_.voltageInputSelect)),
                            pendingVoltageMinRange_);
        setDeviceNodeInt64(devicePath("/$device$/RAW/IMPEDANCE/RANGESTEPTRIGGER", 0),
                           state_.pendingRangeStepTrigger);
        setDeviceNodeBool(devicePath("/$device$/RAW/IMPEDANCE/ENABLE", 0),
                          pendingDeviceImpedanceEnable_);
        setDeviceNodeBool(devicePath("/$device$/RAW/IMPEDANCE/CALIB/STORE", 0), pendingCalibStore_);
        setDeviceNodeBool(devicePath("/$device$/RAW/IMPEDANCE/MEAS4P", 0), pendingMeas4P_);
        deviceNodeVectorWrite(devicePath("/$device$/RAW/IMPEDANCE/CALIB/INTERNAL/DATA", 0),
                              storage_.blobTransfer(CalibSlot::internal).cursor);
        deviceNodeVectorWrite(devicePath("/$device$/RAW/IMPEDANCE/CALIB/USER/DATA", 0),
                              storage_.blobTransfer(CalibSlot::user).cursor);
    }
    // The documents of loaded calibrations are published on every family: a Kesta module loads
    // its files at construction and shows them here.
    deviceNodeVectorWrite(devicePath("/$device$/IMPS/$channel$/CALIB/INTERNAL/DATA", getChannel()),
                          storage_.jsonTransfer(CalibSlot::internal).cursor);
    deviceNodeVectorWrite(devicePath("/$device$/IMPS/$channel$/CALIB/USER/DATA", getChannel()),
                          storage_.jsonTransfer(CalibSlot::user).cursor);
}

// Settings pushed to the instrument

void ServerModuleImpedance::applySettings() {
    // Demodulator settings come first, then input ranges, demodulator enables and phases, bias,
    // and finally the output settings.
    onOscSelectChanged();
    onHarmonicChanged();
    onOrderChanged();
    onTimeConstantChanged();
    onSincChanged();
    onRateChanged();
    onFrequencyChanged();
    onOutputAmplitudeChanged();
    // With automatic input range off (0) and the module active, the configured ranges are copied
    // to the input ranges; the voltage range is copied only in mode zero.
    const int64_t autoRange = state_.autoInputRange();
    if (active() && autoRange == 0 && modeZero())
        state_.voltageInputRange.setIfChanged(state_.voltageRange.value);
    if (active() && autoRange == 0)
        state_.currentInputRange.setIfChanged(state_.currentRange.value);
    // The voltage demodulator is set up only in mode zero; the current demodulator is always
    // enabled with zero phase shift.
    if (modeZero()) {
        voltageDemodPhaseShift_.setIfChanged(0.0);
        voltageDemodEnable_.set(true);
    }
    currentDemodEnable_.set(true);
    currentDemodPhaseShift_.setIfChanged(0.0);
    onBiasValueChanged();
    applyOutputSettings();
}

void ServerModuleImpedance::applyOutputSettings() {
    if (!active())
        return;
    onOutputOnChanged();
    onOutputRangeChanged();
    // Output 50 Ω and output autorange are queued off on every apply, plus output DIFF on Pell;
    // writePendingDeviceNodes sends them at the next periodic update, and never on Kesta.
    pendingSigOut50Ohm_ = {true, false};
    pendingSigOutAutoRange_ = {true, false};
    if (isFamily(IMPEDANCE_FAMILY_PELL))
        pendingSigOutDiff_ = {true, false};
    // Automatic output sets the amplitude to 0.3 unless automatic suppression is on.
    if (autoOutput_.value && !state_.autoSuppress.value)
        state_.sigOutAmplitude.setIfChanged(0.3);
    updateOutputEnables();
}

void ServerModuleImpedance::applyVoltageInput() {
    // The voltage input is applied only while active and in mode zero.
    if (!active() || !modeZero())
        return;
    const int64_t input = state_.voltageInputSelect.value;
    voltageDemodAdcSelect_.set(input);
    // An out-of-range selection is logged and its 50 Ω mirror is not queued, but the demodulator
    // select and the AC setting are still applied.
    if (input < 0 || static_cast<uint64_t>(input) >= state_.pendingSigIn50Ohm.size()) {
        QV_LOG(error) << "Impedance voltage input select exceeds number of sigins.";
    } else {
        state_.pendingSigIn50Ohm[static_cast<uint64_t>(input)] = {true, false};
    }
    onAcChanged(static_cast<uint64_t>(input));
    state_.voltageInvert.set(isFamily(IMPEDANCE_FAMILY_KESTA));
    // The input DIFF is queued as 1 except on Vorn, where it is 0; only Kesta inverts the voltage.
    pendingVoltageInputDiff_ = {true, isFamily(IMPEDANCE_FAMILY_VORN) ? 0 : 1};
}

void ServerModuleImpedance::applyCurrentInput() {
    if (!active())
        return;
    // Pell counts ADCs one above the current input select. Example: select 0 on Pell gives ADC 1.
    const int64_t adcSelect =
        state_.currentInputSelect.value + (isFamily(IMPEDANCE_FAMILY_PELL) ? 1 : 0);
    state_.currentDemodAdcSelect.set(adcSelect);
    onAcChanged(static_cast<uint64_t>(adcSelect));
    // current50Ohm returns null for a selection it cannot use and logs it; no 50 Ω mirror is
    // queued then.
    if (PendingPair<bool>* current = current50Ohm(state_))
        *current = {true, false};
    pendingCurrentInputDiff_ = {true, 0};
    state_.currentInvert.set(isFamily(IMPEDANCE_FAMILY_KESTA));
    onTransimpedanceChanged();
}

}  // namespace talvo
