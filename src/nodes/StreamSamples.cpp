// Appends of the measurement streams: demodulator records, arithmetic unit, auxiliary inputs,
// boxcars, PID streams, counters and digital I/O, and the predecoded demodulator samples.
// Every sample is taken with the time stamp it carries; only the gating entry of its stream
// kind can hold it back. Layouts: nodes/DeviceRecords.h.
#include <cmath>
#include <limits>
#include <string>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/DeviceRecords.h"
#include "nodes/Node.h"
#include "nodes/ServerModuleBase.h"

namespace talvo {

namespace {

[[noreturn]] void throwIllegal(const char* message) {
    QV_THROW(QVIOInternalException(message));
}

// Signed 64-bit arithmetic that wraps instead of overflowing (raw device words).
int64_t wrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrappingSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Fixed-size records, each gated on its own: `decode` builds the sample of one record.
template <class T, class Decode>
uint64_t appendPerRecord(Node<T>& node, const Seq_t& r, std::size_t recordBytes,
                         const char* lengthMessage, TimeStampGatingEntry& gate, Decode decode) {
    const uint64_t length = r.length;
    if (length % recordBytes != 0)
        throwIllegal(lengthMessage);
    if (length == 0)
        return 0;
    bool took = false;
    for (uint64_t at = 0; at < length; at += recordBytes) {
        const uint8_t* p = r.data + at;
        const uint64_t ts = loadLE<uint64_t>(p);
        if (gated(gate, ts))
            continue;
        node.pending.emplace_back();
        T& sample = node.pending.back();
        sample.timestamp = ts;
        decode(p, sample);
        took = true;
    }
    if (took)
        node.updateCurrent();
    return length;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Demodulator record: one sampling instant of up to eight demodulators in one sample.

template <>
uint64_t Node<DemodNodeDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                           TimeStampGatingState& gating) {
    const uint64_t length = r.length;
    if (length == 0)
        return 0;
    if (length < devrec::kDemodHeadBytes) {
        // Not even the head: nothing to take.
        QV_LOG(error) << devrec::kDemodBeyondBufferMessage;
        return length;
    }
    const devrec::DemodHead head = devrec::readDemodHead(r.data);
    if (gated(gating[GATE_DEMOD], head.timestamp))
        return length;

    pending.emplace_back();
    DemodNodeDeviceVorn& sample = pending.back();
    sample.timestamp = head.timestamp;
    sample.mask = head.mask;
    sample.statusA = head.statusA;
    sample.statusB = head.statusB;
    sample.auxIn0 = devrec::auxInValue(head.aux0Raw, state.auxInScale[0]);
    sample.auxIn1 = devrec::auxInValue(head.aux1Raw, state.auxInScale[1]);
    devrec::forEachDemodBlock(
        r.data, length, head.mask,
        [&](int k, const uint8_t* block) {
            const devrec::DemodValues v = devrec::decodeDemodBlock(
                block, state.demodScale[k], state.frequencyResolution, state.phaseResolution);
            sample.x[k] = v.x;
            sample.y[k] = v.y;
            sample.frequency[k] = v.frequency;
            sample.phase[k] = v.phase;
        },
        [] { QV_LOG(error) << devrec::kDemodBeyondBufferMessage; });
    updateCurrent();
    return length;
}

// Predecoded demodulator samples of demodulator `channel`, from the device's predecoder. The
// current value is left to commitLastSample once the device pass has served every node.
template <>
uint64_t Node<SingleDemodDeviceVorn>::appendPredecoded(const Seq_t& r, uint32_t channel,
                                                       GlobalState& state,
                                                       TimeStampGatingState& gating) {
    const DemodSampleLists* lists = state.predecodedDemodSamples;
    if (lists == nullptr || channel >= lists->size())
        return r.length;
    const std::vector<SingleDemodDeviceVorn>& samples = (*lists)[channel];
    if (samples.empty())
        return r.length;

    // Reserve ahead; a node that gathers a full hint between hand-overs doubles it.
    if (pending.empty()) {
        if (pending.capacity() < bufferHint)
            pending.reserve(bufferHint);
    } else if (pending.size() >= bufferHint) {
        bufferHint = 2 * pending.size();
        if (pending.capacity() < bufferHint)
            pending.reserve(bufferHint);
    }

    // The first sample gates the list: a stale one drops it, a newer one opens the gate for all.
    if (gated(gating[GATE_DEMOD], samples.front().timestamp))
        return r.length;
    pending.insert(pending.end(), samples.begin(), samples.end());
    return r.length;
}

// Impedance samples of the server module at position `channel` of the device's module list:
// copied, unchanged and in order, from the module's output holder, which keeps them.
template <>
uint64_t Node<ImpedanceDeviceAll>::appendPredecoded(const Seq_t& r, uint32_t channel,
                                                    GlobalState& state, TimeStampGatingState&) {
    if (channel >= state.modules.size() || !state.modules[channel])
        return r.length;
    // Our own reference while copying: the holder is shared with the module.
    const std::shared_ptr<TargetNodeWrapper> output = state.modules[channel]->output();
    const auto* impedance = dynamic_cast<const TargetNodeWrapperImpedance*>(output.get());
    if (impedance == nullptr)
        return r.length;
    pending.insert(pending.end(), impedance->samples.begin(), impedance->samples.end());
    updateCurrent();
    return r.length;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic unit: n samples of a common scale, t0 + i x dt apart.

template <>
uint64_t Node<AuDeviceVorn>::append(const Seq_t& r, GlobalState&, TimeStampGatingState& gating) {
    const uint64_t length = r.length;
    if (length == 0)
        return 0;
    if (length < 20)
        throwIllegal("Illegal length of AuDeviceVorn.");
    const uint64_t n = loadLE<uint32_t>(r.data);
    const uint64_t t0 = loadLE<uint64_t>(r.data + 4);
    const uint64_t dt = loadLE<uint32_t>(r.data + 12);
    const float scale = loadLE<float>(r.data + 16);
    if (gated(gating[GATE_AU], t0))
        return length;
    if (length - 20 != 8 * n)
        throwIllegal("Illegal length of AuDeviceVorn.");
    // The record's factor, formed once in single precision.
    const double factor = static_cast<double>(scale * devrec::kDemodScaleF);
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t raw = loadLE<int64_t>(r.data + 20 + 8 * i);
        pending.emplace_back();
        AuDeviceVorn& sample = pending.back();
        sample.timestamp = t0 + i * dt;
        sample.value = (raw & 0x100) != 0 ? std::numeric_limits<double>::quiet_NaN()
                                          : static_cast<double>(devrec::masked(raw)) * factor;
    }
    updateCurrent();
    return length;
}

// ---------------------------------------------------------------------------------------------
// Auxiliary inputs, boxcars, PID streams, counters, digital I/O

template <>
uint64_t Node<AuxInNodeDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                           TimeStampGatingState& gating) {
    return appendPerRecord(
        *this, r, 12, "Illegal length of AuxInNodeDeviceVorn.", gating[GATE_AUXIN],
        [&](const uint8_t* p, AuxInNodeDeviceVorn& s) {
            s.ch0 = devrec::auxInValue(loadLE<int16_t>(p + 8), state.auxInScale[0]);
            s.ch1 = devrec::auxInValue(loadLE<int16_t>(p + 10), state.auxInScale[1]);
        });
}

template <>
uint64_t Node<BoxcarDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                        TimeStampGatingState& gating) {
    if (r.length % 16 != 0)
        throwIllegal("Illegal length of BoxcarDeviceVorn.");
    const uint32_t unit = index;
    if (unit >= state.boxcarScale.size() || unit >= state.boxcarOffset.size())
        return r.length;
    const double scale = state.boxcarScale[unit];
    const int64_t offset = state.boxcarOffset[unit];
    return appendPerRecord(*this, r, 16, "Illegal length of BoxcarDeviceVorn.", gating[GATE_BOXCAR],
                           [&](const uint8_t* p, BoxcarDeviceVorn& s) {
                               const int64_t raw = loadLE<int64_t>(p + 8) >> 16;
                               s.value = static_cast<double>(wrappingAdd(raw, offset)) * scale;
                           });
}

namespace {
const char* const kPidLengthMessage = "Illegal length of StreamPIDDeviceVorn.";
}

template <>
uint64_t Node<StreamPIDValueDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                                TimeStampGatingState& gating) {
    if (r.length % 24 != 0)
        throwIllegal(kPidLengthMessage);
    if (index >= state.pidValueScale.size())
        return r.length;
    const double scale = state.pidValueScale[index];
    return appendPerRecord(*this, r, 24, kPidLengthMessage, gating[GATE_PID_VALUE],
                           [&](const uint8_t* p, StreamPIDValueDeviceVorn& s) {
                               s.value = static_cast<double>(loadLE<int64_t>(p + 8)) * scale;
                           });
}

template <>
uint64_t Node<StreamPIDErrorDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                                TimeStampGatingState& gating) {
    if (r.length % 24 != 0)
        throwIllegal(kPidLengthMessage);
    if (index >= state.pidErrorScale.size())
        return r.length;
    const double scale = state.pidErrorScale[index];
    return appendPerRecord(*this, r, 24, kPidLengthMessage, gating[GATE_PID_ERROR],
                           [&](const uint8_t* p, StreamPIDErrorDeviceVorn& s) {
                               s.value = static_cast<double>(loadLE<int64_t>(p + 16)) * scale;
                           });
}

template <>
uint64_t Node<StreamPIDShiftDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                                TimeStampGatingState& gating) {
    if (r.length % 24 != 0)
        throwIllegal(kPidLengthMessage);
    if (index >= state.pidValueScale.size() || index >= state.pidShiftOffset.size()) {
        return r.length;
    }
    const double scale = state.pidValueScale[index];
    const int64_t offset = state.pidShiftOffset[index];
    return appendPerRecord(*this, r, 24, kPidLengthMessage, gating[GATE_PID_SHIFT],
                           [&](const uint8_t* p, StreamPIDShiftDeviceVorn& s) {
                               const int64_t shift = wrappingSub(loadLE<int64_t>(p + 8), offset);
                               s.value = static_cast<double>(shift) * scale;
                           });
}

// Counter: the first record's time stamp gates the whole block.
template <>
uint64_t Node<CntDeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState& gating) {
    const uint64_t length = r.length;
    if (length == 0)
        return 0;
    if (length % 16 != 0)
        throwIllegal("Illegal length of CntDeviceAll.");
    if (gated(gating[GATE_COUNTER], loadLE<uint64_t>(r.data)))
        return length;
    for (uint64_t at = 0; at < length; at += 16) {
        const uint8_t* p = r.data + at;
        pending.emplace_back();
        CntDeviceAll& s = pending.back();
        s.timestamp = loadLE<uint64_t>(p);
        s.extra = loadLE<uint16_t>(p + 10);
        s.count = loadLE<uint32_t>(p + 12);
    }
    updateCurrent();
    return length;
}

template <>
uint64_t Node<DioNodeDeviceVorn>::append(const Seq_t& r, GlobalState&,
                                         TimeStampGatingState& gating) {
    return appendPerRecord(
        *this, r, 12, "Illegal length of DioNodeDeviceVorn.", gating[GATE_DIO],
        [](const uint8_t* p, DioNodeDeviceVorn& s) { s.bits = loadLE<uint32_t>(p + 8); });
}

}  // namespace talvo
