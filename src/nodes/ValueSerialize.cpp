// The value types' serialize members: the bytes one value is written as to the instrument at its
// node's address (little-endian words), or the refusal of the types that cannot be written.
#include "nodes/ValueSerialize.h"

#include <atomic>
#include <cmath>
#include <vector>

#include <boost/regex.hpp>

#include "foundation/ByteOrder.h"
#include "foundation/QVCommons.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/DeviceRecords.h"
#include "nodes/FeaturesValue.h"
#include "nodes/GlobalState.h"
#include "nodes/NumericConversion.h"
#include "nodes/NumericValues.h"
#include "nodes/RecordValues.h"
#include "nodes/TextValues.h"

namespace talvo {

namespace {

// Raw demodulator component: value / K truncated toward zero, the ten low bits cleared.
int64_t demodRaw(double value) {
    return devrec::masked(truncateToInt64(value / devrec::kDemodScale));
}

// Preset labels always take exactly this many bytes on the device, padded with NUL or cut.
constexpr std::size_t kPresetLabelBytes = 24;

// Filled by setUpdateEncoders; atomic so that a serialize on another thread reads a whole pointer;
// null until installed, which makes the update values throw.
std::atomic<UpdateLengthEncoder> updateLengthEncoder{nullptr};
std::atomic<UpdateResourceEncoder> updateResourceEncoder{nullptr};

}  // namespace

// Passing null removes an installed encoder; the two stores are separate atomic steps.
void setUpdateEncoders(UpdateLengthEncoder length, UpdateResourceEncoder resource) {
    updateLengthEncoder.store(length);
    updateResourceEncoder.store(resource);
}

int64_t quantizeFrequency(double f, double step, double max) {
    const bool negative = f < 0;
    double d = std::fabs(f);
    if (d > max)
        d = max;
    // Negative only with a negative max; NaN counts as 0 as well.
    if (!(d >= 0))
        d = 0;
    // k is the step count below d: for d = 10.7 and step 1, k = 10, lo = 10 and hi = 11, and 0.7 >
    // 0.3 moves k to 11, while 2.5 stays at 2 because a tie is not greater.
    int64_t k = truncateToInt64(d / step);
    // At d equal to max, including a clamped value, the count is only truncated, so k * step never
    // exceeds max.
    if (max > d) {
        const double lo = static_cast<double>(k) * step;
        const double hi = static_cast<double>(k + 1) * step;
        if (lo <= d && d <= hi && (d - lo) > (hi - d))
            ++k;
    }
    // Negating after rounding makes the rounding symmetric: -10.7 gives -11.
    return negative ? -k : k;
}

int16_t auxInRaw(double value, double fullScale) {
    // For fullScale 10, value 5 gives 16384; a zero fullScale yields an infinity that is clamped
    // below, or NaN for value 0.
    const double raw = value * 32768.0 / fullScale;
    if (std::isnan(raw))
        return 0;
    // Full scale itself is 32768, which in 16 bits would read as -32768: clamp instead of wrap.
    if (raw >= 32767.0)
        return 32767;
    if (raw <= -32768.0)
        return -32768;
    return static_cast<int16_t>(truncateToInt64(raw));
}

void escapeXml(std::string& text) {
    // Matches an & not already followed by lt, gt, amp or a numeric reference, so running
    // escapeXml again on its own output changes nothing.
    static const boost::regex kBareAmpersand(
        "&(?![gl]t|amp|#[0-9]*[1-9]|#x[0-9a-fA-F]*[1-9a-fA-F];)", boost::regex::perl);
    text = boost::regex_replace(text, kBareAmpersand, "&amp;", boost::format_perl);
    // Runs after the ampersand pass so the &lt; and &gt; added here are not turned into &amp;lt;
    // and &amp;gt;.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '<') {
            escaped += "&lt;";
        } else if (c == '>') {
            escaped += "&gt;";
        } else {
            escaped += c;
        }
    }
    text.swap(escaped);
}

// Returns early when the text already fits in n bytes, and also when no entity crosses the cut,
// leaving the whole cut to the caller.
void truncateEscaped(std::string& text, uint64_t n) {
    if (text.size() <= n)
        return;
    // After the cut: is there a ";" before any "&"?
    const std::size_t forwardEnd = text.size() - n < 11 ? text.size() : n + 10;
    const std::string forward = text.substr(n, forwardEnd - n);
    const std::size_t semicolon = forward.find(';');
    const std::size_t ampersand = forward.find('&');
    if (semicolon == std::string::npos ||
        (ampersand != std::string::npos && ampersand < semicolon)) {
        return;
    }
    // Before the cut: is the last "&" after the last ";"?
    const std::size_t backwardStart = n <= 10 ? 0 : n - 10;
    const std::string backward = text.substr(backwardStart, n - backwardStart);
    const std::size_t lastAmpersand = backward.rfind('&');
    const std::size_t lastSemicolon = backward.rfind(';');
    if (lastAmpersand == std::string::npos ||
        (lastSemicolon != std::string::npos && lastAmpersand < lastSemicolon)) {
        return;
    }
    // Example: "abc&amp;def" with n 5 sees "mp;def" forward and "abc&a" backward, so the text
    // becomes "abc" and the caller pads it.
    text.erase(backwardStart + lastAmpersand);
}

// Numbers.

void uint32DeviceAll::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    appendLE<uint32_t>(out, value);
}

void int32DeviceAll::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    // The cast keeps the two's complement bits: -1 is written as FF FF FF FF.
    appendLE<uint32_t>(out, static_cast<uint32_t>(value));
}

void uint64DeviceAll::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    appendLE<uint64_t>(out, value);
}

void floatDeviceAll::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    appendLE<float>(out, value);
}

void doubleDeviceAll::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    appendLE<double>(out, value);
}

void FreqNodeDeviceVorn::serialize(std::vector<uint8_t>& out, const GlobalState& state) const {
    // The value written is the step count, not hertz; a negative count is written as its two's
    // complement 64-bit pattern.
    appendLE<uint64_t>(out, static_cast<uint64_t>(quantizeFrequency(
                                frequency, state.frequencyResolution, state.maxFrequency)));
}

// Stream records.

void BoxcarDeviceVorn::serialize(std::vector<uint8_t>&, const GlobalState&) const {
    QV_THROW(QVIOInternalException("BoxcarDeviceVorn values cannot be written to the device."));
}

void CntDeviceAll::serialize(std::vector<uint8_t>&, const GlobalState&) const {
    QV_THROW(QVInternalException("serialization of CntDeviceAll is not supported!"));
}

void DioNodeDeviceVorn::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    appendLE<uint64_t>(out, timestamp);
    appendLE<uint32_t>(out, bits);
}

void AuxInNodeDeviceVorn::serialize(std::vector<uint8_t>& out, const GlobalState& state) const {
    appendLE<uint64_t>(out, timestamp);
    // Layout: 8-byte time stamp, then two 16-bit raw inputs, each scaled by its own full scale
    // from the state.
    appendLE<uint16_t>(out, static_cast<uint16_t>(auxInRaw(ch0, state.auxInScale.at(0))));
    appendLE<uint16_t>(out, static_cast<uint16_t>(auxInRaw(ch1, state.auxInScale.at(1))));
}

void DemodNodeDeviceVorn::serialize(std::vector<uint8_t>& out, const GlobalState& state) const {
    // Layout: time stamp, mask, two zero bytes, statusB before statusA, two raw auxiliary inputs
    // (24 bytes in all), then 24 bytes per demodulator whose bit is set in mask.
    appendLE<uint64_t>(out, timestamp);
    appendLE<uint16_t>(out, mask);
    appendLE<uint16_t>(out, 0);
    appendLE<uint32_t>(out, statusB);
    appendLE<uint32_t>(out, statusA);
    appendLE<uint16_t>(out, static_cast<uint16_t>(auxInRaw(auxIn0, state.auxInScale.at(0))));
    appendLE<uint16_t>(out, static_cast<uint16_t>(auxInRaw(auxIn1, state.auxInScale.at(1))));
    // Only set bits travel, in bit order: mask 0b101 writes demodulators 0 and 2, so 24 + 48 = 72
    // bytes in all.
    for (int k = 0; k < devrec::kMaxDemods; ++k) {
        if (!(mask & (1u << k)))
            continue;
        appendLE<uint64_t>(out, static_cast<uint64_t>(demodRaw(x[k])));
        appendLE<uint64_t>(out, static_cast<uint64_t>(demodRaw(y[k])));
        appendLE<uint64_t>(out, 0);
    }
}

void SingleDemodDeviceVorn::serialize(std::vector<uint8_t>&, const GlobalState&) const {
    QV_THROW(QVInternalException("serialization of demod sample is not supported!"));
}

void ImpedanceDeviceAll::serialize(std::vector<uint8_t>&, const GlobalState&) const {
    QV_THROW(QVInternalException("serialization of ImpedanceDeviceAll is not supported!"));
}

// Vectors travel in blocks (serializeVector), never as one value.
void VectorDeviceAll::serialize(std::vector<uint8_t>&, const GlobalState&) const {
    QV_THROW(QVInternalException("serialization of VectorDeviceAll is not supported!"));
}

// Scope, PWA, features and firmware log values append no bytes and do not throw, unlike the record
// types above.
void ScopeDeviceAll::serialize(std::vector<uint8_t>&, const GlobalState&) const {}

void PwaDeviceVorn::serialize(std::vector<uint8_t>&, const GlobalState&) const {}

void FeaturesDeviceVorn::serialize(std::vector<uint8_t>&, const GlobalState&) const {}

// Texts.

void FwLogDeviceVorn::serialize(std::vector<uint8_t>&, const GlobalState&) const {}

void PresetLabelDeviceAll::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    std::string text = label;
    escapeXml(text);
    truncateEscaped(text, kPresetLabelBytes);
    // Pads with NUL or cuts to exactly 24 bytes; the cut cannot split an entity because
    // truncateEscaped already dropped any entity crossing byte 24.
    text.resize(kPresetLabelBytes, '\0');
    out.insert(out.end(), text.begin(), text.end());
}

void BoardVersionDeviceAll::serialize(std::vector<uint8_t>&, const GlobalState&) const {
    QV_LOG(error) << "Serialization of the board version is not supported.";
}

void Ip4DeviceAll::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    if (!isIPv4(value))
        QV_THROW(QVIOInternalException("Illegal format of IPv4 address."));
    appendLE<uint32_t>(out, ipv4ToUint(value, false));
}

void MacDeviceAll::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    static const boost::regex kMac("^(?:[0-9a-f]{1,3}:){5}[0-9a-f]{1,3}$",
                                   boost::regex::perl | boost::regex::icase);
    // Accepts six colon-separated groups of one to three hex digits, in either case.
    if (!boost::regex_match(value, kMac)) {
        QV_THROW(QVIOInternalException("Illegal format of mac address."));
    }
    std::vector<uint64_t> groups;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = value.find(':', start);
        // For the last group find gives npos, and npos - start makes substr take the rest of the
        // text.
        groups.push_back(std::stoull(value.substr(start, colon - start), nullptr, 16));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (groups.size() != 6)
        QV_THROW(QVIOInternalException("Illegal format of mac address."));
    // A three-digit group above 0xFF overlaps the next byte up.
    uint64_t word = 0;
    // Folding from the last group makes the first group the lowest byte: "01:02:03:04:05:06" gives
    // 0x060504030201, the order macWordsText reads back.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it)
        word = word * 256 + *it;
    appendLE<uint64_t>(out, word);
}

void OptionDeviceVorn::serialize(std::vector<uint8_t>&, const GlobalState&) const {
    QV_THROW(QVIOInternalException("OptionDeviceVorn values cannot be written to the device."));
}

void OptionDevicePellon::serialize(std::vector<uint8_t>&, const GlobalState&) const {
    QV_THROW(QVIOInternalException("OptionDevicePellon values cannot be written to the device."));
}

void SweepNodeDeviceAll::serialize(std::vector<uint8_t>& out, const GlobalState& state) const {
    uint32_t address = 0;
    int32_t code = -1;
    // A path not in the node index leaves address 0 and code -1; the code is then written as
    // 0xFFFFFFFF after the warning.
    if (const NodeIndexEntry* entry = state.nodeIndex.findByPath(value)) {
        address = entry->address;
        code = entry->valueTypeCode;
    }
    if (code == -1)
        QV_LOG(warning) << "Undefined FW data type for node " << value;
    appendLE<uint32_t>(out, address);
    appendLE<uint32_t>(out, static_cast<uint32_t>(code));
}

// Firmware update values.

void UpdateLengthDevicePellon::serialize(std::vector<uint8_t>& out,
                                         const GlobalState& state) const {
    const UpdateLengthEncoder encode = updateLengthEncoder.load();
    if (encode == nullptr) {
        QV_THROW(QVInternalException("No encoder installed for UpdateLengthDevicePellon."));
    }
    // The installed encoder alone decides which bytes are appended for this value.
    encode(*this, out, state);
}

void UpdateResourceDevicePellon::serialize(std::vector<uint8_t>& out,
                                           const GlobalState& state) const {
    const UpdateResourceEncoder encode = updateResourceEncoder.load();
    if (encode == nullptr) {
        QV_THROW(QVInternalException("No encoder installed for UpdateResourceDevicePellon."));
    }
    encode(*this, out, state);
}

// Scale factors; the lists of one value have equal lengths, the first one sets the count.

void scalingAuxInDeviceVorn::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    // Four bytes per factor, as many as the list holds (eight for values built by the traits).
    for (float factor : factors)
        appendLE<float>(out, factor);
}

void scalingDemodDeviceVorn::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    for (float factor : factors)
        appendLE<float>(out, factor);
}

void scalingBoxcarDeviceVorn::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    // Each entry takes 16 bytes: scale, 64-bit offset and four zero bytes; scales sets the entry
    // count.
    for (std::size_t i = 0; i < scales.size(); ++i) {
        appendLE<float>(out, scales[i]);
        appendLE<uint64_t>(out, static_cast<uint64_t>(offsets.at(i)));
        appendLE<uint32_t>(out, 0);
    }
}

void scalingPIDDeviceVorn::serialize(std::vector<uint8_t>& out, const GlobalState&) const {
    // Each entry takes 16 bytes: scalesA, scalesB and a 64-bit offset; scalesA sets the entry
    // count.
    for (std::size_t i = 0; i < scalesA.size(); ++i) {
        appendLE<float>(out, scalesA[i]);
        appendLE<float>(out, scalesB.at(i));
        appendLE<uint64_t>(out, static_cast<uint64_t>(offsets.at(i)));
    }
}

}  // namespace talvo
