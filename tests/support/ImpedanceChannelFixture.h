#pragma once
// An impedance channel's state as the module sets it up by default (channel 0 of a device with
// two demodulators and two signal inputs, plus two current inputs on Vorn and Pell), with the
// range tables filled and an injectable clock.
#include <cstdint>
#include <memory>

#include "modules/ImpedanceProcessingState.h"
#include "modules/ImpedanceRanging.h"

namespace talvo::test {

// The clock the channel reads; tests move `now`.
struct ManualClock {
    int64_t now = 1000000000;
    SteadyClock function() {
        return [this] { return now; };
    }
};

inline std::unique_ptr<ImpedanceChannelState> makeChannelState(ImpedanceFamily family,
                                                               bool active = true) {
    auto s = std::make_unique<ImpedanceChannelState>();
    const bool kesta = family == IMPEDANCE_FAMILY_KESTA;
    s->family = family;
    s->channel = 0;
    s->currentDemod = 0;
    s->voltageDemod = 1;
    s->moduleEnabled.value = active;
    s->frequency.value = 1000.0;
    s->order.value = 8;
    s->timeConstant.value = 0.004743;
    s->maxBandwidth.value = 100.0;
    s->omegaSuppression.value = 60.0;
    s->autoBandwidthEnable.value = true;
    s->interpolation.value = kesta ? 1 : 0;
    s->voltageInvert.value = kesta;
    s->currentInvert.value = kesta;
    s->voltageInputSelect.value = kesta ? 1 : 0;
    s->currentInputSelect.value = family == IMPEDANCE_FAMILY_VORN ? 1 : 0;
    s->currentRange.value = 0.01;
    s->voltageRange.value = 1.0;
    s->internalCalibEnable.value = true;
    s->suppressionRatio.value = 100.0;
    s->suppressionEnable.value = true;
    s->openDetectRatio.value = 50.0;
    s->openDetectEnable.value = true;
    s->compensationRatio.value = 100.0;
    s->compensationEnable.value = true;
    s->underflowRatio.value = 10000.0;
    s->underflowEnable.value = true;
    s->autoInputRanges.push_back(std::make_unique<SLocalParam<int64_t>>());
    s->autoInputRanges[0]->value = 1;
    for (int i = 0; i < 2; ++i) {
        s->sigInRanges.push_back(std::make_unique<SLocalParam<double>>());
        s->sigInRanges.back()->value = 1.0;
        s->pendingSigIn50Ohm.emplace_back(true, false);
        if (!kesta) {
            s->currInRanges.push_back(std::make_unique<SLocalParam<double>>());
            s->currInRanges.back()->value = 0.01;
            s->pendingCurrIn50Ohm.emplace_back(true, false);
        }
    }
    s->currentDemodAdcSelect.value = family == IMPEDANCE_FAMILY_PELL ? 1 : 0;
    if (kesta) {
        s->tampCurrentGain.value = 100;
        s->tampVoltageGain.value = 1;
    }
    initRanges(*s);
    return s;
}

}  // namespace talvo::test
