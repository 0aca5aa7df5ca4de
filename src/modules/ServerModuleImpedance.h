#pragma once
// The impedance module: one per impedance channel of an instrument. It turns the results of two
// demodulators (voltage and current) into calibrated impedance samples, keeps the channel's
// settings as local parameters mirrored to /$device$/IMPS/$channel$/... and to the instrument's
// own nodes, and keeps the channel's internal and user calibration. Created by the device's
// impedance set-up, owned by the device's module list.
//
// Every operation called from outside takes the module's call mutex (ServerModuleBase); the
// processing, ranging and correction units run on the channel state under it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/CalibStorage.h"
#include "modules/ImpedanceDeviceInfo.h"
#include "modules/ImpedanceProcessingState.h"
#include "modules/SLocalParam.h"
#include "nodes/NodePathTemplate.h"
#include "nodes/ServerModuleBase.h"

namespace talvo {

class ServerModuleImpedance : public ServerModuleBase, private CalibStorageHost {
  public:
    // deviceId: the device name ("dev" and the serial); deviceType: the instrument's type text.
    // clock: the steady clock in nanoseconds (the default is the real one).
    ServerModuleImpedance(const std::string& deviceId, uint64_t channel,
                          std::shared_ptr<FeatureList> features, const std::string& deviceType,
                          SteadyClock clock = steadyNowNs);
    ~ServerModuleImpedance() override;

    void collectTargetPaths() override;
    const std::string& moduleName() const override;
    bool isActive() override;

    std::pair<bool, double> onChangeDouble(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                           double value) override;
    std::pair<bool, float> onChangeFloat(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                         float value) override;
    std::pair<bool, int64_t> onChangeInteger(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                             int64_t value) override;
    std::pair<bool, bool> onChangeBool(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                       bool value) override;
    std::pair<bool, std::string> onChangeString(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                                const std::string& value) override;
    bool onChangeVector(NodeKind_enum kind, uint64_t index, uint64_t index2,
                        const std::vector<uint8_t>& data) override;

    std::pair<bool, double> getDoubleParam(NodeKind_enum kind) override;
    std::pair<bool, int64_t> getIntegerParam(NodeKind_enum kind) override;
    std::pair<bool, bool> getBoolParam(NodeKind_enum kind) override;

    void pushDemodSample(const SingleDemodDeviceVorn& sample, uint64_t demodIndex) override;
    void processSamples() override;
    void periodicUpdate() override;

    const ImpedanceDeviceInfo& deviceInfo() const { return info_; }
    uint64_t voltageDemod() const { return voltageDemod_; }
    uint64_t currentDemod() const { return currentDemod_; }
    uint64_t sigOut() const { return sigOut_; }
    uint64_t outputAmplitudeIndex() const { return outputAmplitudeIndex_; }

    // For tests and diagnostics: the parameter repository, the channel state and the storage.
    // Callers hold callMutex() while they use them from another thread.
    const SLocalParamsRepo& params() const { return repo_; }
    ImpedanceChannelState& channelState() { return state_; }
    CalibStorage& calibStorage() { return storage_; }

  private:
    using BoolParams = std::vector<std::unique_ptr<SLocalParam<bool>>>;
    using IntParams = std::vector<std::unique_ptr<SLocalParam<int64_t>>>;
    using DoubleParams = std::vector<std::unique_ptr<SLocalParam<double>>>;
    struct ParamRow;
    static const std::vector<ParamRow>& registrationTable();
    void registerParams();

    // Node changes of instrument nodes the module follows beyond its parameters.
    std::pair<bool, double> deviceDoubleChange(NodeKind_enum kind, uint64_t index, double value);
    std::pair<bool, bool> deviceBoolChange(NodeKind_enum kind, uint64_t index, bool value);
    void inputExtremeChanged(bool voltage, bool maximum, double value);

    // CalibStorageHost
    void setCalibValid(CalibSlot slot, bool valid) override;
    void setCalibInfo(CalibSlot slot, const std::string& text) override;
    void calibrationReplaced(CalibSlot slot) override;

    // Periodic update parts.
    void requestCalibFlashData();
    void writePendingDeviceNodes();

    // Settings pushed to the instrument when the module is switched on or MODE changes.
    void applySettings();
    void applyOutputSettings();
    void applyVoltageInput();
    void applyCurrentInput();

    // Change handlers of the parameters.
    void onGlobalEnableChanged();
    void onDeviceImpedanceEnableChanged();
    void onEnableChanged(uint64_t index);
    void onModeChanged();
    void onApplicationChanged();
    void onAutoInputRangeChanged(uint64_t index);
    void onImpedanceRangeChanged(uint64_t index);
    void onAcChanged(uint64_t index);
    void onSigInAcChanged(uint64_t input);
    void onAutoOutputChanged(uint64_t index);
    void updateOutputEnables();
    void onBiasEnableChanged();
    void onBiasValueChanged();
    void onSigOutOffsetChanged();
    void onTransimpedanceChanged();
    void onCalibEnableChanged();
    void onInternalCalibStore();
    void onUserCalibStore();
    void onInternalCalibLengthChanged();
    void onUserCalibLengthChanged();
    void onFrequencyChanged();
    void onOscSelectChanged();
    void onHarmonicChanged();
    void onOrderChanged();
    void onTimeConstantChanged();
    void onSincChanged();
    void onRateChanged();
    void applyVoltageDemodRate();
    void applyCurrentDemodRate();
    void onOutputAmplitudeChanged();
    void onOutputOnChanged();
    void onOutputRangeChanged();
    void onSigOutOnChanged();
    void onSigOutRangeChanged();
    void onSigOutAmplitudeChanged();
    void onDemodHarmonicChanged(uint64_t demod);
    void onDemodOrderChanged(uint64_t demod);
    void onDemodOscSelectChanged(uint64_t demod);
    void onDemodSincChanged(uint64_t demod);
    void onDemodTimeConstantChanged(uint64_t demod);
    void onDemodPhaseShiftChanged();
    void onDemodAdcSelectChanged();
    void onOscFrequencyChanged(uint64_t osc);
    void applyOscillatorFrequency();
    void onCurrentRangeChanged();
    void onVoltageRangeChanged();
    void onCurrentInputSelectChanged();
    void onVoltageInputSelectChanged();
    void onSigInRangeChanged(uint64_t input);
    void onCurrInRangeChanged(uint64_t input);
    void onBandwidthLimitChanged();
    void onAutoSuppressChanged();
    void onSuppressionRatioChanged();
    void applyCurrentInputRange();
    void applyVoltageInputRange();
    void noEffect() {}

    bool active() const { return state_.moduleEnabled.value; }
    bool modeZero() const { return state_.mode.value == 0; }
    bool isFamily(ImpedanceFamily family) const { return info_.family == family; }
    // The demodulator-index rule of the demodulator handlers: the value of the voltage or the
    // current demodulator's parameter; false in MODE 1 for the voltage demodulator.
    template <typename T>
    bool demodValue(uint64_t demod, const SLocalParam<T>& voltage, const SLocalParam<T>& current,
                    T& out) const;
    // The full path of a template such as "/$device$/SIGINS/$channel$/DIFF".
    std::string devicePath(const std::string& pathTemplate, uint64_t channel) const;

    ImpedanceDeviceInfo info_;
    uint64_t voltageDemod_ = 0;
    uint64_t currentDemod_ = 0;
    uint64_t sigOut_ = 0;
    uint64_t outputAmplitudeIndex_ = 0;
    NodePathTemplate paths_;  // "device" (upper case) and "channel"
    std::string deviceKey_;   // the device id in upper case

    SLocalParamsRepo repo_;
    ImpedanceChannelState state_;
    CalibStorage storage_;

    bool enableUntouched_ = true;
    double savedSigOutOffset_ = 0.0;

    // Parameters of the module beyond those the processing units share in state_.
    SLocalParam<bool> globalEnable_;
    SLocalParam<bool> deviceImpedanceEnable_;
    BoolParams enables_;
    BoolParams autoOutputs_;
    IntParams impedanceRanges_;
    BoolParams acs_;
    SLocalParam<int64_t> internalCalibLength_;
    SLocalParam<int64_t> userCalibLength_;
    SLocalParam<bool> userCalibStore_;
    SLocalParam<bool> internalCalibStore_;
    SLocalParam<bool> internalCalibValid_;
    SLocalParam<std::string> internalCalibInfo_;
    SLocalParam<int64_t> cableLength_;
    SLocalParam<bool> userCalibValid_;
    SLocalParam<std::string> userCalibInfo_;
    SLocalParam<double> rate_;
    SLocalParam<int64_t> oscSelect_;
    SLocalParam<int64_t> harmonic_;
    SLocalParam<bool> sinc_;
    SLocalParam<bool> outputOn_;
    SLocalParam<double> outputRange_;
    SLocalParam<double> outputAmplitude_;
    SLocalParam<int64_t> application_;
    SLocalParam<int64_t> filter_;
    SLocalParam<int64_t> outputDemod_;
    SLocalParam<int64_t> outputSelect_;
    SLocalParam<int64_t> voltageDemodSelect_;
    SLocalParam<int64_t> currentDemodSelect_;
    SLocalParam<bool> sigOutOn_;
    SLocalParam<double> sigOutRange_;
    BoolParams sigOutEnables_;
    BoolParams sigInAcs_;
    // Mirrors of the two demodulators' nodes.
    SLocalParam<double> voltageDemodRate_, currentDemodRate_;
    SLocalParam<int64_t> voltageDemodAdcSelect_;
    SLocalParam<int64_t> voltageDemodHarmonic_, currentDemodHarmonic_;
    SLocalParam<int64_t> voltageDemodOscSelect_, currentDemodOscSelect_;
    SLocalParam<double> voltageDemodTimeConstant_, currentDemodTimeConstant_;
    SLocalParam<int64_t> voltageDemodOrder_, currentDemodOrder_;
    SLocalParam<bool> voltageDemodSinc_, currentDemodSinc_;
    SLocalParam<double> voltageDemodPhaseShift_, currentDemodPhaseShift_;
    SLocalParam<bool> voltageDemodEnable_, currentDemodEnable_;
    SLocalParam<double> currentDemodFrequency_;
    DoubleParams oscFrequencies_;
    SLocalParam<bool> tampFlag_;
    SLocalParam<bool> autoOutput_;
    SLocalParam<double> voltageDemodRateRequest_, currentDemodRateRequest_;
    SLocalParam<double> oscillatorFrequency_;

    // Pending writes to instrument nodes and mirrors of instrument nodes.
    PendingPair<double> pendingVoltageMinRange_{false, 0.001};
    PendingPair<bool> pendingDeviceImpedanceEnable_{false, false};
    PendingPair<bool> pendingCalibStore_{false, false};
    PendingPair<bool> pendingMeas4P_{false, false};
    PendingPair<int64_t> pendingVoltageInputDiff_{true, 1};
    PendingPair<int64_t> pendingCurrentInputDiff_{true, 0};
    PendingPair<bool> pendingSigOut50Ohm_{false, false};
    PendingPair<bool> pendingSigOutAutoRange_{false, false};
    PendingPair<bool> pendingSigOutDiff_{true, false};
    // RAW/IMPEDANCE/ENABLE, CALIB/LOAD, CALIB/STORE, CALIB/BUSY, CALIB/ERROR as reported.
    std::array<PendingPair<bool>, 5> rawImpedanceMirrors_{};
};

}  // namespace talvo
