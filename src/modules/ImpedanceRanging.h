#pragma once
// Range and bandwidth control of an impedance channel: the range tables per family, applying a
// range with its scale factors and settling gate, the Kesta software autorange, the Pell minimum
// current range, the automatic demodulator bandwidth and the link to the device's input ranges.
// Operations on the channel's state; the impedance module calls them under its lock.
#include <cstdint>

#include "modules/ImpedanceProcessingState.h"

namespace talvo {

// Fills both tables for the family (largest entries selected) and runs the own AUTO/INPUTRANGE
// handler. Throws QVException "Unsupported device for range set." for another family.
void initRanges(ImpedanceChannelState& state);

// Apply one table entry (when active), the scale factors and the gate request, then select the
// calibration trace. An index beyond the table is logged at error and changes nothing; false then.
bool setVoltageRange(ImpedanceChannelState& state, uint64_t index);
bool setCurrentRange(ImpedanceChannelState& state, uint64_t index);

// Kesta: currentScale and transimpedanceGain from the amplifier's two gains (floating-point 1/g,
// so gains of 0 give an infinite scale) and the current input's 50-ohm setting; no inversion.
void applyKestaTransimpedance(ImpedanceChannelState& state);

// Kesta software autorange from the inputs' MIN and MAX readings, at time now (steady ns).
void checkVoltageRange(ImpedanceChannelState& state, int64_t now);
void checkCurrentRange(ImpedanceChannelState& state, int64_t now);

// Pell: the smallest current range the instrument may step to, by FREQ and MODE.
void updateCurrentMinRange(ImpedanceChannelState& state);

// The demodulator time constant from FREQ, ORDER, MAXBANDWIDTH and OMEGASUPPRESSION, written to
// DEMOD/TIMECONSTANT when its register code differs. A failure (an order outside 1 to 8, an
// unknown family) is logged at error and changes nothing; false then.
bool autoBandwidth(ImpedanceChannelState& state);

// currentInputRange and (MODE 0) voltageInputRange from the device's ranges of the selected
// inputs; in manual mode also CURRENT/RANGE and VOLTAGE/RANGE. A selection beyond the inputs is
// logged at error and leaves that range unchanged.
void readInputRanges(ImpedanceChannelState& state);

// The pending 50-ohm pair of the input that carries the current (selected by the current
// demodulator's ADCSELECT); nullptr, logged at error, for an ADCSELECT of 0 on Pell or beyond the
// inputs.
PendingPair<bool>* current50Ohm(ImpedanceChannelState& state);

}  // namespace talvo
