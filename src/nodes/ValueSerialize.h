#pragma once
// Helpers of the device write serialization of node values (the value types' serialize members):
// frequency quantisation, auxiliary-input raw values and the escaping of preset labels. Every
// device word is little-endian.
#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

struct GlobalState;
struct UpdateLengthDevicePellon;
struct UpdateResourceDevicePellon;

// Step count of frequency f with the given step, |f| limited to [0, max]; a value exactly
// between two steps goes down, and the sign of f is kept.
int64_t quantizeFrequency(double f, double step, double max);

// Raw 16-bit device value of an auxiliary input at `fullScale`: value x 32768 / fullScale,
// truncated toward zero and limited to the 16-bit range (full scale itself gives 32767).
int16_t auxInRaw(double value, double fullScale);

// Escapes "&" (unless it already starts an entity), "<" and ">" in place.
void escapeXml(std::string& text);

// Shortens an escaped text so that cutting it at n bytes splits no entity: an entity that
// would be split is dropped whole. The caller cuts or pads to n.
void truncateEscaped(std::string& text, uint64_t n);

// The device bytes of the firmware update values come from the embedded update images, which
// live above the node tree: the update code installs their encoders before any device connects.
// Without an encoder their serialization throws QVInternalException.
using UpdateLengthEncoder = void (*)(const UpdateLengthDevicePellon& value,
                                     std::vector<uint8_t>& out, const GlobalState& state);
using UpdateResourceEncoder = void (*)(const UpdateResourceDevicePellon& value,
                                       std::vector<uint8_t>& out, const GlobalState& state);
void setUpdateEncoders(UpdateLengthEncoder length, UpdateResourceEncoder resource);

}  // namespace talvo
