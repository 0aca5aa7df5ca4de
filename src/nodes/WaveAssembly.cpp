// Scope segments and PWA frames: the two stream types that need state across device records.
// Layouts: nodes/DeviceRecords.h.
#include <algorithm>
#include <cstring>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/DeviceRecords.h"
#include "nodes/Node.h"

namespace talvo {

namespace {

// One full turn in radians; finalize spreads a wave's bins over it.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPhaseWordToRadians = kTwoPi * 2.9802322387695312e-08;  // 2 pi x 2^-25

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scope: every segment is one pending sample. While the node's response flag is set no segment
// is taken; a response asked for mid-wave is given once the wave's last segment has arrived.

template <>
uint64_t Node<ScopeDeviceAll>::append(const Seq_t& r, GlobalState& state,
                                      TimeStampGatingState& gating) {
    // Returns the bytes the record used: 0 for an empty record, its full length otherwise, whether
    // the segment was taken or dropped.
    const uint64_t length = r.length;
    if (length == 0)
        return 0;
    // The whole record is copied into the fixed data array below, so a longer one is skipped
    // instead.
    if (length > kScopeDataBytes) {
        QV_LOG(error) << "Scope segment of " << length << " bytes for '" << path << "' exceeds the "
                      << kScopeDataBytes << " bytes of ScopeDeviceAll; dropped.";
        return length;
    }
    const devrec::ScopeHeader h = devrec::readScopeHeader(r.data, length);

    // A new wave id or a segment count of 0 releases a deferred response before the segment is
    // looked at. The now-set response flag then keeps this segment from being taken.
    if (responseDeferred && (h.waveId != current.waveId || h.segmentCount == 0)) {
        responseFlag = true;
        responseDeferred = false;
    }
    const bool held = gated(gating[GATE_SCOPE], h.timestamp);

    // After an invalid segment, the rest of its wave is skipped until a segment with index 0 (or
    // count 0) arrives; current always mirrors the last segment taken.
    if (!responseFlag && !held && (current.valid || h.segmentIndex == 0 || h.segmentCount == 0)) {
        pending.emplace_back();
        ScopeDeviceAll& s = pending.back();
        s.length = static_cast<uint16_t>(length);
        s.valid = h.valid;
        s.waveId = h.waveId;
        s.segmentCount = h.segmentCount;
        s.segmentIndex = h.segmentIndex;
        s.timestamp = h.timestamp;
        s.scopeFormat = state.scopeFormat;
        s.clockBase = state.clockBase;
        std::memcpy(s.data.data(), r.data, length);
        hasValueFlag = true;
        current.valid = h.valid;
        current.waveId = h.waveId;
        current.segmentCount = h.segmentCount;
        current.segmentIndex = h.segmentIndex;
        current.timestamp = h.timestamp;
    }
    // The release does not depend on the gate. With segmentCount 4 it happens at segment index 3,
    // and a count of 0 was already handled above.
    if (responseDeferred && h.segmentIndex >= h.segmentCount - 1u) {
        responseFlag = true;
        responseDeferred = false;
    }
    return length;
}

// ---------------------------------------------------------------------------------------------
// PWA: frames fill the bins of the wave under assembly in the current value; a finished wave
// moves into the pending samples. The node never sets has-value.

namespace {

// The finished wave becomes a pending sample; the current value is left empty but keeps the
// frame counter, and the moved wave carries 0.
void moveWaveToPending(Node<PwaDeviceVorn>& node, const GlobalState& state) {
    // Finalized before the swap, so the pending sample carries the axis, averages and completion
    // values.
    node.current.finalize(state);
    node.pending.emplace_back();
    PwaDeviceVorn& moved = node.pending.back();
    swap(moved, node.current);
    std::swap(moved.framesReceived, node.current.framesReceived);
}

}  // namespace

template <>
uint64_t Node<PwaDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                     TimeStampGatingState& gating) {
    const uint64_t length = r.length;
    // Unlike a scope segment, a malformed PWA frame throws instead of being logged and dropped.
    if (length < devrec::kPwaHeaderBytes) {
        QV_THROW(QVIOInternalException("PWA data frame is shorter than the header."));
    }
    const devrec::PwaFrameHeader h = devrec::readPwaHeader(r.data);

    // A gated frame throws away the whole wave under assembly, frame counter included, and is
    // consumed.
    if (gated(gating[GATE_PWA], h.timestamp)) {
        current = PwaDeviceVorn{};
        return length;
    }

    const uint8_t waveTag = current.header[2];
    // A tag different from the stored wave's header byte 2, or frame number 0, starts a new wave.
    // An unfinished wave is flushed first, marked 0x80 when fewer frames than header byte 1
    // arrived.
    if (h.waveTag != waveTag || h.frameNumber == 0) {
        if (!current.bins.empty()) {
            if (current.framesReceived != current.header[1]) {
                QV_LOG(warning) << "Missing frames in PWA wave.";
                current.flags |= 0x80;
            }
            moveWaveToPending(*this, state);
        }
        // This frame's header becomes the wave's stored header, which the scale, the completion
        // check and finalize read later.
        std::memcpy(current.header.data(), r.data, devrec::kPwaHeaderBytes);
        current.timestamp = h.timestamp;
        current.bins.assign(h.binsPerWave, PwaBin{});
        current.framesReceived = 0;
    }

    // The 64-bit sum cannot wrap. With 100 bins, firstBin 96 and 8 bins in the frame give 104,
    // which is thrown.
    if (uint64_t{h.firstBin} + h.binsInFrame > current.bins.size()) {
        QV_THROW(QVIOInternalException("PWA data out of bound."));
    }
    const std::size_t binBytes = devrec::pwaBinBytes(h.binFormat);
    // If a bin took 20 bytes, 8 bins would need exactly 160 payload bytes after the header.
    if (length - devrec::kPwaHeaderBytes != uint64_t{h.binsInFrame} * binBytes) {
        QV_THROW(QVIOInternalException("PWA data length mismatch."));
    }

    // The scale comes from the wave's stored header, so every frame of one wave uses its first
    // frame's scale.
    const double scale = static_cast<double>(loadLE<float>(current.header.data() + 56));
    const bool twoValues = h.binFormat == 0;
    const uint8_t* p = r.data + devrec::kPwaHeaderBytes;
    for (uint32_t k = 0; k < h.binsInFrame; ++k, p += binBytes) {
        PwaBin& bin = current.bins[h.firstBin + k];
        bin.axis = 0.0;
        bin.count = loadLE<uint32_t>(p);
        bin.value1 = static_cast<double>(loadLE<int64_t>(p + 4)) * scale;
        // Format 0 carries a second sum at byte 12 of each bin; other formats leave value2 at 0.
        // The axis was reset just above and is set by finalize.
        bin.value2 = twoValues ? static_cast<double>(loadLE<int64_t>(p + 12)) * scale : 0.0;
    }

    current.framesReceived += 1;
    // A wave whose last frame never comes stays in current until the next wave start flushes it
    // with the missing-frames mark.
    if (current.framesReceived == current.header[1])
        moveWaveToPending(*this, state);
    return length;
}

// Count B, status flags, frequency, bin axis and averages, and the spread of the bin counts.
void PwaDeviceVorn::finalize(const GlobalState& state) {
    const devrec::PwaFrameHeader h = devrec::readPwaHeader(header.data());
    // Example: countA 100, countC 30, countB 20 store 50 at header byte 24.
    const uint64_t countB = h.countA - h.countC - h.countB;
    storeLE<uint64_t>(header.data() + 24, countB);

    if (h.status & 0x01) {
        flags |= 0x01;
        QV_LOG(status) << "Data accumulator overflow.";
    }
    if (h.status & 0x02) {
        flags |= 0x02;
        QV_LOG(status) << "Counter at limit.";
    }

    // With mode bit 0x04 the frequency is multiplied by the harmonic and the axis starts at 0.
    // Otherwise the axis spans 2 pi / harmonic from the phase word. For 64 bins, harmonic 2 and
    // phase word 2^23, the step is 2 pi / 128 from pi / 2.
    double frequency = static_cast<double>(h.frequencyWord) * state.frequencyResolution;
    const double harmonic = h.harmonic;
    double step = kTwoPi / static_cast<double>(bins.size());
    double offset = 0.0;
    if (h.modeBits & 0x04) {
        frequency = harmonic * frequency;
    } else {
        step = step / harmonic;
        offset = static_cast<double>(h.phaseWord) * kPhaseWordToRadians;
    }
    completionValue = frequency;

    uint32_t largest = 0;
    uint32_t smallest = bins.empty() ? 0 : bins.front().count;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        PwaBin& bin = bins[i];
        bin.axis = static_cast<double>(i) * step + offset;
        // A bin with count 0 keeps its scaled sums; every other bin becomes an average. With no
        // bins the loop never runs and the completion byte stays 0.
        if (bin.count != 0) {
            bin.value1 /= bin.count;
            bin.value2 /= bin.count;
        }
        largest = std::max(largest, bin.count);
        smallest = std::min(smallest, bin.count);
    }
    // Example: counts from 150 to 200 give 255 × 50 / 200 = 63.75, stored as 63; equal counts give
    // 0.
    completionByte =
        largest == 0 ? 0 : static_cast<uint8_t>(255.0 * (largest - smallest) / largest);
}

}  // namespace talvo
