#pragma once
// The state of one impedance channel that the calibration correction, the range and bandwidth
// control and the sample processing read and keep: the channel's parameters (registered by the
// impedance module in its parameter repository, with their paths, keys and handlers), the range
// tables, the time-stamp gate, the timers of the automatic functions, the correction and the two
// sample rings. The impedance module owns one and serialises every call into it.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "foundation/SteadyClock.h"
#include "modules/CalibStorage.h"
#include "modules/ImpedanceCorrection.h"
#include "modules/SLocalParam.h"
#include "nodes/RecordValues.h"

namespace talvo {

// A value to be written to an instrument node by the periodic update while pending is true.
template <typename T>
using PendingPair = std::pair<bool, T>;

// One entry of a range table.
struct RangeTableEntry {
    float nominal = 0;          // volts or amperes as shown to the user
    float inputRange = 0;       // full scale of the measuring input (its RANGE node)
    float tampCurrentGain = 1;  // Kesta transimpedance amplifier; 1 elsewhere
    float tampVoltageGain = 1;
    double tampOffset = 0;
};

// Device time stamps per second, for every family.
constexpr double kDeviceTicksPerSecond = 2.1e8;
// Room of each sample ring.
constexpr std::size_t kImpedanceRingSize = 1000;

struct ImpedanceChannelState {
    // Facts fixed by the module's construction.
    ImpedanceFamily family = IMPEDANCE_FAMILY_KESTA;
    uint64_t channel = 0;
    uint64_t voltageDemod = 0;
    uint64_t currentDemod = 0;

    SteadyClock clock = steadyNowNs;

    // Parameters, registered by the module; each mirrors the node or instrument value
    // named in its comment.
    SLocalParam<bool> moduleEnabled;             // own ENABLE; the module is active
    SLocalParam<int64_t> mode;                   // MODE: 1 current only, else paired
    SLocalParam<int64_t> model;                  // MODEL
    SLocalParam<double> frequency;               // FREQ
    SLocalParam<int64_t> order;                  // DEMOD/ORDER
    SLocalParam<double> timeConstant;            // DEMOD/TIMECONSTANT
    SLocalParam<double> maxBandwidth;            // MAXBANDWIDTH
    SLocalParam<double> omegaSuppression;        // OMEGASUPPRESSION, dB
    SLocalParam<bool> autoBandwidthEnable;       // AUTO/BW
    SLocalParam<bool> autoSuppress;              // AUTO/SUPPRESS
    SLocalParam<int64_t> interpolation;          // INTERPOLATION: 1 PCHIP inside the grid
    SLocalParam<bool> voltageInvert;             // VOLTAGE/INVERT
    SLocalParam<bool> currentInvert;             // CURRENT/INVERT
    SLocalParam<int64_t> voltageInputSelect;     // VOLTAGE/INPUTSELECT
    SLocalParam<int64_t> currentInputSelect;     // CURRENT/INPUTSELECT
    SLocalParam<double> currentRange;            // CURRENT/RANGE
    SLocalParam<double> voltageRange;            // VOLTAGE/RANGE
    SLocalParam<double> voltageInputRange;       // range applied to the voltage input
    SLocalParam<double> currentInputRange;       // range applied to the current input
    SLocalParam<double> currentMinRange;         // RAW/CURRINS/0/RANGESTEP/MINRANGE (Pell)
    SLocalParam<bool> internalCalibEnable;       // CALIB/INTERNAL/ENABLE
    SLocalParam<bool> internalCalibActive;       // CALIB/INTERNAL/ACTIVE
    SLocalParam<bool> userCalibEnable;           // CALIB/USER/ENABLE
    SLocalParam<bool> userCalibActive;           // CALIB/USER/ACTIVE
    SLocalParam<double> suppressionRatio;        // CONFIDENCE/SUPPRESSION/RATIO
    SLocalParam<bool> suppressionEnable;         // CONFIDENCE/SUPPRESSION/ENABLE
    SLocalParam<double> openDetectRatio;         // CONFIDENCE/OPENDETECT/RATIO
    SLocalParam<bool> openDetectEnable;          // CONFIDENCE/OPENDETECT/ENABLE
    SLocalParam<double> compensationRatio;       // CONFIDENCE/COMPENSATION/RATIO
    SLocalParam<bool> compensationEnable;        // CONFIDENCE/COMPENSATION/ENABLE
    SLocalParam<double> underflowRatio;          // CONFIDENCE/UNDERFLOW/RATIO
    SLocalParam<bool> underflowEnable;           // CONFIDENCE/UNDERFLOW/ENABLE
    SLocalParam<bool> biasEnable;                // BIAS/ENABLE
    SLocalParam<double> biasValue;               // BIAS/VALUE
    SLocalParam<double> sigOutAmplitude;         // SIGOUTS/sigOut/AMPLITUDES/amplitude index
    SLocalParam<double> sigOutOffset;            // SIGOUTS/sigOut/OFFSET
    SLocalParam<int64_t> tampCurrentGain;        // ZCTRLS/0/TAMP/0/CURRENTGAIN (Kesta)
    SLocalParam<int64_t> tampVoltageGain;        // ZCTRLS/0/TAMP/0/VOLTAGEGAIN (Kesta)
    SLocalParam<double> tampOffset;              // ZCTRLS/0/TAMP/0/OFFSET (Kesta)
    SLocalParam<int64_t> currentDemodAdcSelect;  // DEMODS/currentDemod/ADCSELECT
    // AUTO/INPUTRANGE of every channel index (the module's own entry at `channel`).
    std::vector<std::unique_ptr<SLocalParam<int64_t>>> autoInputRanges;
    std::vector<std::unique_ptr<SLocalParam<double>>> sigInRanges;   // SIGINS/s/RANGE
    std::vector<std::unique_ptr<SLocalParam<double>>> currInRanges;  // CURRINS/c/RANGE
    std::vector<PendingPair<bool>> pendingSigIn50Ohm;                // SIGINS/s/IMP50
    std::vector<PendingPair<bool>> pendingCurrIn50Ohm;               // current inputs (Pell)
    PendingPair<int64_t> pendingRangeStepTrigger{false, 0};          // RANGESTEPTRIGGER

    // Ranges.
    std::vector<RangeTableEntry> voltageRanges;
    std::vector<RangeTableEntry> currentRanges;
    uint64_t voltageRangeIndex = 0;
    uint64_t currentRangeIndex = 0;
    double voltageScale = 1.0;        // -1 with VOLTAGE/INVERT
    double currentScale = 1.0;        // amperes per demodulator unit, negated with CURRENT/INVERT
    float transimpedanceGain = 1.0f;  // Kesta amplifier gain, 1 elsewhere
    PendingPair<double> voltageInputMin{false, -1.0};
    PendingPair<double> voltageInputMax{false, 1.0};
    PendingPair<double> currentInputMin{false, -1.0};
    PendingPair<double> currentInputMax{false, 1.0};
    int64_t voltageRangeHoldUntil = 0;  // steady clock, ns
    int64_t currentRangeHoldUntil = 0;
    // Byte 0 voltage and byte 1 current input near full scale; bytes 2 and 3 the pending
    // under-range flags of the voltage and the current check.
    std::array<uint8_t, 4> inputOverloadFlags{};

    // Time-stamp gate.
    bool tsGateRequested = false;
    double tsGateDelay = 0.0;  // seconds
    uint64_t tsGateUntil = 0;  // device time stamp

    // Automatic functions, steady clock ns.
    int64_t nextRangeCheckTime = 0;
    int64_t autoBandwidthHoldUntil = 0;

    double suppressionThreshold = 0.01;  // 1 / CONFIDENCE/SUPPRESSION/RATIO

    ImpedanceCorrection correction;

    boost::circular_buffer<SingleDemodDeviceVorn> voltageSamples{kImpedanceRingSize};
    boost::circular_buffer<SingleDemodDeviceVorn> currentSamples{kImpedanceRingSize};

    // The own AUTO/INPUTRANGE value; 0 when the channel has no entry.
    int64_t autoInputRange() const {
        return channel < autoInputRanges.size() && autoInputRanges[channel]
                   ? autoInputRanges[channel]->value
                   : 0;
    }
    CorrectionSettings correctionSettings() const {
        CorrectionSettings settings;
        settings.family = family;
        settings.internalEnable = internalCalibEnable.value;
        settings.userEnable = userCalibEnable.value;
        settings.pchip = interpolation.value == 1;
        return settings;
    }
};

}  // namespace talvo
