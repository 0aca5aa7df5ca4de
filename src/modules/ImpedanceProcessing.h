#pragma once
// Impedance sample processing of one channel: demodulator samples queued per demodulator, paired
// by time stamp (or current only in MODE 1), turned into a raw impedance, corrected by the
// calibrations, rated by confidence flags and converted by MODEL into 80-byte records. Runs on
// the device thread; the impedance module serialises the calls.
#include <cstdint>

#include "modules/ImpedanceProcessingState.h"
#include "nodes/NodeWrapper.h"
#include "nodes/RecordValues.h"

namespace talvo {

// Confidence and processing flags of a record.
enum ImpedanceFlags : uint32_t {
    IMPFLAG_INTERNAL_CALIB = 0x1,
    IMPFLAG_USER_CALIB = 0x2,
    IMPFLAG_VOLTAGE_OVERLOAD = 0x10,
    IMPFLAG_CURRENT_OVERLOAD = 0x20,
    IMPFLAG_VOLTAGE_UNDERFLOW = 0x40,
    IMPFLAG_CURRENT_UNDERFLOW = 0x80,
    IMPFLAG_SUPPRESSION_LOW = 0x1000,
    IMPFLAG_SUPPRESSION_HIGH = 0x2000,
    IMPFLAG_COMPENSATION_RESISTANCE = 0x10000,
    IMPFLAG_COMPENSATION_CAPACITANCE = 0x20000,
    IMPFLAG_OPEN_DETECT = 0x1000000,
};

// Queues the sample in the voltage ring (demodIndex = voltageDemod) and/or the current ring
// (= currentDemod); a full ring drops its oldest sample.
void pushDemodSample(ImpedanceChannelState& state, const SingleDemodDeviceVorn& sample,
                     uint64_t demodIndex);

// One processing step: nothing unless output is an impedance holder; empties the holder's
// records (also when the module is inactive), and while the module is active runs the automatic
// functions when due (a failure is logged and skipped until the next second) and appends one record
// per usable sample or pair.
void processSamples(ImpedanceChannelState& state, TargetNodeWrapper* output);

// The once-a-second block: bandwidth, minimum current range and the ranges, by family.
void runAutomaticFunctions(ImpedanceChannelState& state, int64_t now);

// Appends a record for z to the holder, with the MODEL parameters and flags.
void makeSample(const ImpedanceChannelState& state, TargetNodeWrapperImpedance& output,
                const Complex& z, uint64_t timeStamp, double frequency, uint32_t demodWord,
                uint32_t flags);

// True when the sample is to be dropped: the first sample after a gate request opens the window
// (and is dropped), then every sample before tsGateUntil.
bool tsGateBlocks(ImpedanceChannelState& state, uint64_t timeStamp);

}  // namespace talvo
