// Appends of the register, text, label, firmware-log, sweep, frequency, feature-list, vector,
// scaling and update node types. Layouts of the stream records: nodes/DeviceRecords.h.
#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/DeviceRecords.h"
#include "nodes/Node.h"

namespace talvo {

namespace {

uint64_t recordTime(const Seq_t& record) {
    return static_cast<uint64_t>(record.timeStamp);
}

[[noreturn]] void throwIllegal(const std::string& message) {
    QV_THROW(QVIOInternalException(message));
}

// Drop on inversion: true when the record is older than the current value and was dropped.
template <class T>
bool droppedAsOlder(const Node<T>& node, uint64_t ts) {
    if (ts >= node.current.timestamp)
        return false;
    QV_LOG(error) << "Timestamp inversion detected, data with earlier timestamp is dropped ("
                  << node.path << ", " << ts << " < " << node.current.timestamp << ").";
    return true;
}

// The sample a record of the current time stamp changes: the newest pending, else the current.
template <class T>
T& newestSample(Node<T>& node) {
    return node.pending.empty() ? node.current : node.pending.back();
}

// Drop-on-inversion: a newer record adds `sample`, an equal one replaces the value of the newest
// sample (keeping its time stamp). The caller has already dropped older records.
template <class T>
void takeNewerOrEqual(Node<T>& node, uint64_t ts, T&& sample) {
    if (ts > node.current.timestamp) {
        sample.timestamp = ts;
        node.pending.push_back(std::move(sample));
    } else {
        T& target = newestSample(node);
        const uint64_t kept = target.timestamp;
        target = std::move(sample);
        target.timestamp = kept;
    }
}

// Overwrite when not newer: a newer record adds a sample; otherwise the newest sample's text is
// replaced and its time stamp stays.
template <class T>
void takeText(Node<T>& node, uint64_t ts, std::string text, std::string T::*field) {
    if (ts > node.current.timestamp) {
        T sample{};
        sample.timestamp = ts;
        sample.*field = std::move(text);
        node.pending.push_back(std::move(sample));
    } else {
        newestSample(node).*field = std::move(text);
    }
}

// Register scheme: fixed-size values of valueWordCount words. `convert` fills the value of a
// sample from the picked bytes.
template <class T, class Convert>
uint64_t appendRegister(Node<T>& node, const Seq_t& record, Convert convert) {
    const uint64_t size = 4ull * ValueTraits<T>::wordCount;
    const uint64_t length = record.length;
    if (length % size != 0) {
        QV_LOG(error) << "Got " << length << ", expected " << size;
        throwIllegal("Illegal length.");
    }
    if (length == 0)
        return 0;
    const bool multi = (node.flags & NODEFLAG_MULTIVALUE) != 0;
    if (!multi && length > size) {
        QV_LOG(status) << "Dropped all but last of multiple TS-less values in one network package";
    }
    const uint64_t ts = recordTime(record);
    if (droppedAsOlder(node, ts))
        return length;
    const uint8_t* picked = multi ? record.data : record.data + (length - size);
    T sample{};
    convert(picked, sample);
    takeNewerOrEqual(node, ts, std::move(sample));
    node.updateCurrent();
    return multi ? size : length;
}

template <class T>
void loadNumber(const uint8_t* p, T& sample) {
    sample.value = loadLE<decltype(sample.value)>(p);
}

// Texts given as device words (IPv4, MAC, option sets).
template <class T>
void parseTextWords(const uint8_t* p, T& sample) {
    uint32_t words[2] = {0, 0};
    std::memcpy(words, p, 4ull * ValueTraits<T>::wordCount);
    sample.parseWords(words);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Register scheme

template <>
uint64_t Node<uint32DeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, loadNumber<uint32DeviceAll>);
}
template <>
uint64_t Node<int32DeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, loadNumber<int32DeviceAll>);
}
template <>
uint64_t Node<uint64DeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, loadNumber<uint64DeviceAll>);
}
template <>
uint64_t Node<floatDeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, loadNumber<floatDeviceAll>);
}
template <>
uint64_t Node<doubleDeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, loadNumber<doubleDeviceAll>);
}
template <>
uint64_t Node<BoardVersionDeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, [](const uint8_t* p, BoardVersionDeviceAll& s) {
        s.text = boardVersionText(loadLE<uint32_t>(p));
    });
}
template <>
uint64_t Node<Ip4DeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, parseTextWords<Ip4DeviceAll>);
}
template <>
uint64_t Node<MacDeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, parseTextWords<MacDeviceAll>);
}
template <>
uint64_t Node<OptionDeviceVorn>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, parseTextWords<OptionDeviceVorn>);
}
template <>
uint64_t Node<OptionDevicePellon>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    return appendRegister(*this, r, parseTextWords<OptionDevicePellon>);
}

// ---------------------------------------------------------------------------------------------
// Texts

// A text block: the 32-byte vector block header (element type at 8, byte count at 12), then
// the text.
template <>
uint64_t Node<StringDeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    const uint64_t length = r.length;
    if (length == 0)
        return 0;
    if (length < kVectorBlockHeaderBytes) {
        throwIllegal("String data is missing payload header for '" + path + "' (" +
                     std::to_string(length) + ").");
    }
    if (loadLE<uint32_t>(r.data + 8) != 6)
        throwIllegal("String content is not of char type.");
    const uint64_t n = loadLE<uint32_t>(r.data + 12);
    if (n + kVectorBlockHeaderBytes > length) {
        throwIllegal("String content is bigger than block size.");
    }
    takeText(*this, recordTime(r),
             std::string(reinterpret_cast<const char*>(r.data) + kVectorBlockHeaderBytes, n),
             &StringDeviceAll::value);
    updateCurrent();
    return length;
}

// Preset label: whole 24-byte records read as one text ending at the first NUL.
template <>
uint64_t Node<PresetLabelDeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    const uint64_t length = r.length;
    if (length % 24 != 0)
        throwIllegal("Illegal length of PresetLabelDeviceAll.");
    if (length == 0)
        return 0;
    const uint64_t ts = recordTime(r);
    if (droppedAsOlder(*this, ts))
        return length;
    const char* text = reinterpret_cast<const char*>(r.data);
    PresetLabelDeviceAll sample{};
    sample.label.assign(text, std::find(text, text + length, '\0'));
    takeNewerOrEqual(*this, ts, std::move(sample));
    updateCurrent();
    return length;
}

// Firmware log: u32 byte count n, then n bytes of text.
template <>
uint64_t Node<FwLogDeviceVorn>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    const uint64_t length = r.length;
    if (length == 0)
        return 0;
    if (length < 4 || length < 4ull + loadLE<uint32_t>(r.data)) {
        throwIllegal("Too small length value.");
    }
    std::string text(reinterpret_cast<const char*>(r.data) + 4, loadLE<uint32_t>(r.data));
    QV_LOG(debug) << text;
    takeText(*this, recordTime(r), std::move(text), &FwLogDeviceVorn::text);
    updateCurrent();
    return length;
}

// Sweep node: u32 address of another node of the device, shown as that node's path.
template <>
uint64_t Node<SweepNodeDeviceAll>::append(const Seq_t& r, GlobalState& state,
                                          TimeStampGatingState&) {
    const uint64_t length = r.length;
    if (length == 0)
        return 0;
    // An even record too short to hold an address is as malformed as an odd one.
    if (length % 2 != 0 || length < 4)
        throwIllegal("Illegal length of SweepNodeDeviceAll.");
    const uint64_t ts = recordTime(r);
    if (droppedAsOlder(*this, ts))
        return length;
    SweepNodeDeviceAll sample;
    if (const NodeIndexEntry* entry = state.nodeIndex.findByAddress(loadLE<uint32_t>(r.data))) {
        sample.value = entry->path;
    } else {
        sample.value = "Illegal_node_name";
        QV_LOG(status) << "Received SweepNodeDeviceAll not found";
    }
    takeNewerOrEqual(*this, ts, std::move(sample));
    updateCurrent();
    return length;
}

// Frequency: i64 step counts; the last one of the block wins.
template <>
uint64_t Node<FreqNodeDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                          TimeStampGatingState&) {
    const uint64_t length = r.length;
    if (length % 8 != 0)
        throwIllegal("Illegal length of FreqNodeDeviceVorn.");
    if (length == 0)
        return 0;
    const uint64_t ts = recordTime(r);
    if (droppedAsOlder(*this, ts))
        return length;
    if (ts > current.timestamp)
        pending.push_back(FreqNodeDeviceVorn{ts, 0.0});
    FreqNodeDeviceVorn& target = newestSample(*this);
    for (uint64_t at = 0; at < length; at += 8) {
        target.frequency =
            static_cast<double>(loadLE<int64_t>(r.data + at)) * state.frequencyResolution;
    }
    updateCurrent();
    return length;
}

// Feature list: kept as a pending sample; the current value is not changed.
template <>
uint64_t Node<FeaturesDeviceVorn>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    if (r.length == 0)
        return 0;
    pending.emplace_back(recordTime(r), r.data, r.length);
    return r.length;
}

// ---------------------------------------------------------------------------------------------
// Vector blocks

// One record is one vector block (nodes/VectorTransfer.h). Server-held vector nodes gather the
// payloads of a transfer into the whole vector. Blocks must arrive in order: a block that does
// not continue the transfer under way breaks it, and a broken transfer is never reported
// complete nor taken into the current value; the next first block starts afresh.
template <>
uint64_t Node<VectorDeviceAll>::append(const Seq_t& r, GlobalState&, TimeStampGatingState&) {
    const uint64_t length = r.length;
    if (length == 0)
        return 0;
    if (length > kVectorBlockBytes) {
        QV_LOG(error) << "Vector block of " << length << " bytes for '" << path
                      << "' exceeds the block size of VectorDeviceAll; dropped.";
        return length;
    }
    VectorDeviceAll sample;
    sample.timestamp = recordTime(r);
    sample.blockLength = static_cast<uint16_t>(length);
    if (length >= 20) {
        sample.hasHeader = true;
        sample.numBlocks = loadLE<uint32_t>(r.data);
        sample.blockIndex = loadLE<uint32_t>(r.data + 4);
        sample.blockElementType = loadLE<uint32_t>(r.data + 8);
        sample.totalBytes = loadLE<uint64_t>(r.data + 12);
    }
    std::memcpy(sample.block.data(), r.data, length);

    VectorWriteState& state = vectorState();
    const bool complete = state.noteAppendedBlock(sample.blockIndex, sample.numBlocks);
    const bool gathers = (flags & (NODEFLAG_VIRTUAL | NODEFLAG_SERVERVECTOR)) != 0;
    if (gathers && sample.hasHeader) {
        std::vector<uint8_t>& gathered = state.accumulation;
        const bool intact = state.nextAppendIndex != VectorWriteState::kAppendBroken;
        if (sample.blockIndex == 0) {
            gathered.clear();
            gathered.reserve(
                static_cast<std::size_t>(std::min(sample.totalBytes, kMaxServerVectorBytes)));
        } else if (!intact) {
            if (!gathered.empty()) {
                QV_LOG(warning) << "Vector transfer to '" << path << "' lost a block before block "
                                << sample.blockIndex << " of " << sample.numBlocks
                                << "; the vector is dropped.";
            }
            std::vector<uint8_t>().swap(gathered);
        }
        if (intact && length > kVectorBlockHeaderBytes) {
            // The buffer never grows beyond the announced total. Only the reservation above is
            // bounded: a longer vector grows with the blocks that really arrive, and is never cut.
            const uint64_t limit = sample.totalBytes;
            const uint64_t room = limit > gathered.size() ? limit - gathered.size() : 0;
            const uint64_t take = std::min<uint64_t>(length - kVectorBlockHeaderBytes, room);
            gathered.insert(gathered.end(), r.data + kVectorBlockHeaderBytes,
                            r.data + kVectorBlockHeaderBytes + take);
        }
        if (complete) {
            current.timestamp = sample.timestamp;
            current.elementType = sample.blockElementType;
            current.data.swap(gathered);
            hasValueFlag = true;
        }
    }
    if ((flags & NODEFLAG_VIRTUAL) == 0)
        pending.push_back(std::move(sample));
    return length;
}

// ---------------------------------------------------------------------------------------------
// Scale factors: the device's factors for its streams, copied into GlobalState.

namespace {

// Drop-on-inversion on the sample side; a newer record starts a sample with empty lists.
template <class T>
T* scalingTarget(Node<T>& node, uint64_t ts) {
    if (droppedAsOlder(node, ts))
        return nullptr;
    if (ts > node.current.timestamp) {
        T sample{};
        sample.timestamp = ts;
        node.pending.push_back(std::move(sample));
    }
    return &newestSample(node);
}

// A record of `entryBytes` per stream unit: take(target, i, p) reads unit i's entry at p into the
// sample and the device's scale factors.
template <class T, class Take>
uint64_t appendScaling(Node<T>& node, const Seq_t& r, std::size_t entryBytes,
                       const char* lengthMessage, Take take) {
    if (r.length % entryBytes != 0)
        throwIllegal(lengthMessage);
    if (r.length == 0)
        return 0;
    T* target = scalingTarget(node, recordTime(r));
    if (!target)
        return r.length;
    for (uint64_t i = 0; i < r.length / entryBytes; ++i)
        take(*target, i, r.data + entryBytes * i);
    node.updateCurrent();
    return r.length;
}

template <class V>
void setIfPresent(std::vector<V>& values, uint64_t i, V value) {
    if (i < values.size())
        values[i] = value;
}

}  // namespace

// 4 bytes per demodulator: f32 scale.
template <>
uint64_t Node<scalingDemodDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                              TimeStampGatingState&) {
    return appendScaling(*this, r, 4, "Illegal length of scalingDemodDeviceVorn.",
                         [&](scalingDemodDeviceVorn& target, uint64_t i, const uint8_t* p) {
                             const float factor = loadLE<float>(p);
                             target.factors.push_back(factor);
                             setIfPresent(state.demodScale, i, static_cast<double>(factor));
                         });
}

// 4 bytes per auxiliary input: f32 full scale.
template <>
uint64_t Node<scalingAuxInDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                              TimeStampGatingState&) {
    return appendScaling(*this, r, 4, "Illegal length of scalingAuxInDeviceVorn.",
                         [&](scalingAuxInDeviceVorn& target, uint64_t i, const uint8_t* p) {
                             const float factor = loadLE<float>(p);
                             target.factors.push_back(factor);
                             setIfPresent(state.auxInScale, i, static_cast<double>(factor));
                         });
}

// 16 bytes per boxcar: f32 scale at 0, i64 offset at 4 (unaligned), 4 bytes not read.
template <>
uint64_t Node<scalingBoxcarDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                               TimeStampGatingState&) {
    return appendScaling(*this, r, 16, "Illegal length of scalingBoxcarDeviceVorn.",
                         [&](scalingBoxcarDeviceVorn& target, uint64_t i, const uint8_t* p) {
                             const float scale = loadLE<float>(p);
                             const int64_t offset = loadLE<int64_t>(p + 4);
                             target.scales.push_back(scale);
                             target.offsets.push_back(offset);
                             if (i < state.boxcarScale.size()) {
                                 state.boxcarScale[i] = scale;
                                 setIfPresent(state.boxcarOffset, i, offset);
                             }
                         });
}

// 16 bytes per PID: f32 value scale at 0, f32 error scale at 4, i64 shift offset at 8.
template <>
uint64_t Node<scalingPIDDeviceVorn>::append(const Seq_t& r, GlobalState& state,
                                            TimeStampGatingState&) {
    return appendScaling(*this, r, 16, "Illegal length of scalingPIDDeviceVorn.",
                         [&](scalingPIDDeviceVorn& target, uint64_t i, const uint8_t* p) {
                             const float valueScale = loadLE<float>(p);
                             const float errorScale = loadLE<float>(p + 4);
                             const int64_t shiftOffset = loadLE<int64_t>(p + 8);
                             target.scalesA.push_back(valueScale);
                             target.scalesB.push_back(errorScale);
                             target.offsets.push_back(shiftOffset);
                             setIfPresent(state.pidValueScale, i, static_cast<double>(valueScale));
                             setIfPresent(state.pidErrorScale, i, static_cast<double>(errorScale));
                             setIfPresent(state.pidShiftOffset, i, shiftOffset);
                         });
}

// ---------------------------------------------------------------------------------------------
// Firmware update nodes: the record only marks the node as answered.

template <>
uint64_t Node<UpdateLengthDevicePellon>::append(const Seq_t& r, GlobalState&,
                                                TimeStampGatingState&) {
    if (r.length == 0)
        return 0;
    updateCurrent();
    return r.length;
}

template <>
uint64_t Node<UpdateResourceDevicePellon>::append(const Seq_t& r, GlobalState&,
                                                  TimeStampGatingState&) {
    if (r.length == 0)
        return 0;
    updateCurrent();
    return r.length;
}

}  // namespace talvo
