/*
 * Appends one client record for a node to a packet. The constructor keeps the packet, byte budget
 * and mode flags, then dispatches at once through acceptVisitor to the visit overload for the
 * node's sample type. In streaming mode (singleValue false), overloads take unsent pending samples
 * from sentIndex on, advance sentIndex, and leave the last sent timestamp in lastTimestamp. In
 * single-value mode they write the current value instead. Fixed-size records go through writeFixed
 * (numbers through writeNumbers), texts through writeTexts, and vector, PWA and scope records
 * build their own layouts.
 */
#include "nodes/APINodeVisitor.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "foundation/QVLogger.h"

namespace talvo {

namespace cr = clientrecord;

namespace {

// Entries of `entryBytes` that fit behind the head within the budget (0 when even the head does
// not fit).
uint64_t entriesThatFit(uint64_t maxBytes, std::size_t headBytes, std::size_t entryBytes) {
    // Example: budget 100, head 20 and entries of 16 give (100 - 20) / 16 = 5 entries.
    if (maxBytes < headBytes)
        return 0;
    return (maxBytes - headBytes) / entryBytes;
}

template <class T>
uint64_t unsentCount(const Node<T>& node) {
    const uint64_t size = node.pending.size();
    // A sentIndex at or past the end gives 0 instead of wrapping the unsigned subtraction.
    return node.sentIndex < size ? size - node.sentIndex : 0;
}

// Sample types whose memory layout is their client entry; sent as one block copy.
template <class T>
struct CopiedAsIs : std::false_type {};
// Each specialization is backed by the offset checks below, so a layout change stops compilation
// instead of sending shifted bytes.
template <>
struct CopiedAsIs<SingleDemodDeviceVorn> : std::true_type {};
template <>
struct CopiedAsIs<ImpedanceDeviceAll> : std::true_type {};
template <>
struct CopiedAsIs<CntDeviceAll> : std::true_type {};

static_assert(offsetof(SingleDemodDeviceVorn, statusA) == 40 &&
                  offsetof(SingleDemodDeviceVorn, auxIn1) == 56,
              "demodulator sample laid out as its client entry");
static_assert(offsetof(ImpedanceDeviceAll, flags) == 40 && offsetof(ImpedanceDeviceAll, bias) == 72,
              "impedance sample laid out as its client entry");
static_assert(offsetof(CntDeviceAll, extra) == 12, "counter sample laid out as its client entry");

// The entry writer of the CopiedAsIs types: they need none.
constexpr std::nullptr_t kCopiedAsIs = nullptr;

}  // namespace

APINodeVisitor::APINodeVisitor(NodeBase& node, std::vector<uint8_t>& packet, uint64_t maxBytes,
                               bool singleValue, bool withTimestamps)
    : packet(&packet),
      maxBytes(maxBytes),
      singleValue(singleValue),
      withTimestamps(withTimestamps) {
    // Visiting happens during construction, so creating the visitor is what appends the record;
    // lastTimestamp can be read afterwards.
    node.acceptVisitor(*this);
}

APINodeVisitor::~APINodeVisitor() = default;

AbstractNodeVisitor::~AbstractNodeVisitor() = default;

// Records of fixed-size entries: numbers and the sample codes 3, 5, 6, 46, 68. `write` puts one
// entry and returns the byte after it; the types copied as they are need none.
template <class T, class Write>
void APINodeVisitor::writeFixed(Node<T>& node, uint16_t code, std::size_t entryBytes, Write write) {
    // In single-value mode exactly one entry is written from the current sample; the budget is not
    // checked and sentIndex is not touched.
    const T* samples = &node.current;
    uint64_t n = 1;
    const std::size_t head = cr::headBytes(node.path);
    if (!singleValue) {
        // Example: 10 unsent samples with room for 4 send 4, advance sentIndex by 4 and leave 6
        // for the next call; with none or no room, no record is written at all.
        n = std::min(unsentCount(node), entriesThatFit(maxBytes, head, entryBytes));
        if (n == 0)
            return;
        samples = node.pending.data() + node.sentIndex;
        node.sentIndex += n;
    }
    // grow extends the packet by the record's full size, and putHead fills the head and returns
    // where the entries start.
    char* p = cr::putHead(cr::grow(*packet, head + n * entryBytes), code, static_cast<uint32_t>(n),
                          node.path);
    if constexpr (CopiedAsIs<T>::value) {
        // Holds each copied type's size at 64, 80 or 16 bytes, so that n * sizeof(T) bytes is
        // exactly the space grown for n entries.
        static_assert(sizeof(T) == std::is_same<T, SingleDemodDeviceVorn>::value * 64 +
                                       std::is_same<T, ImpedanceDeviceAll>::value * 80 +
                                       std::is_same<T, CntDeviceAll>::value * 16,
                      "entry size");
        std::memcpy(p, samples, n * sizeof(T));
    } else {
        for (uint64_t i = 0; i < n; ++i)
            p = write(p, samples[i]);
    }
    if (!singleValue)
        lastTimestamp = samples[n - 1].timestamp;
}

// Numbers: codes 1 / 2, or 32 / 33 with time stamps.
template <class T, class Value>
void APINodeVisitor::writeNumbers(Node<T>& node, bool isInteger, Value value) {
    const uint16_t code = isInteger ? (withTimestamps ? APIVALUE_INTEGER_TS : APIVALUE_INTEGER)
                                    : (withTimestamps ? APIVALUE_DOUBLE_TS : APIVALUE_DOUBLE);
    const std::size_t entryBytes = withTimestamps ? cr::kNumberTsEntryBytes : cr::kNumberEntryBytes;
    const bool ts = withTimestamps;
    // ts is captured by copy, and value by reference, since it lives until writeFixed returns.
    writeFixed(node, code, entryBytes, [ts, &value](char* p, const T& sample) {
        if (ts)
            p = cr::put<uint64_t>(p, sample.timestamp);
        return cr::put(p, value(sample));
    });
}

// Texts: code 7, or 38 with time stamps. The pending samples decide, not singleValue: with none
// the record carries the current value. Entries are taken while they fit the budget, but at
// least one, so a text larger than the budget goes out in a record of its own size.
template <class T, class Text>
void APINodeVisitor::writeTexts(Node<T>& node, Text text) {
    const uint16_t code = withTimestamps ? APIVALUE_BYTE_ARRAY_TS : APIVALUE_BYTE_ARRAY;
    const std::size_t head = cr::headBytes(node.path);
    // With no pending samples the current value is sent, in either mode, and sentIndex is left as
    // it is.
    if (node.pending.empty()) {
        const std::string& value = text(node.current);
        char* p = cr::putHead(cr::grow(*packet, head + cr::textEntryBytes(withTimestamps, value)),
                              code, 1, node.path);
        cr::putText(p, withTimestamps, node.current.timestamp, value);
        lastTimestamp = node.current.timestamp;
        return;
    }
    const uint64_t size = node.pending.size();
    // Single-value mode scans from the first pending sample rather than from sentIndex. Example:
    // head 30 and entries of 40 and 50 with budget 100: the first brings the total to 70, the
    // second would reach 120, so count is 1.
    const uint64_t first = singleValue ? 0 : std::min<uint64_t>(node.sentIndex, size);
    uint64_t total = head;
    uint64_t count = 0;
    for (uint64_t i = first; i < size; ++i) {
        const uint64_t entry = cr::textEntryBytes(withTimestamps, text(node.pending[i]));
        if (count > 0 && total + entry > maxBytes)
            break;
        total += entry;
        ++count;
    }
    // Since the first entry is always taken, count is 0 only when nothing lies at or after first.
    if (count == 0)
        return;
    char* p = cr::putHead(cr::grow(*packet, total), code, static_cast<uint32_t>(count), node.path);
    for (uint64_t i = first; i < first + count; ++i) {
        const T& sample = node.pending[i];
        p = cr::putText(p, withTimestamps, sample.timestamp, text(sample));
    }
    node.sentIndex += count;
    lastTimestamp = node.pending[first + count - 1].timestamp;
}

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {
auto asDouble = [](const auto& s) { return static_cast<double>(s.value); };
}

void APINodeVisitor::visit(Node<doubleDeviceAll>& node) {
    writeNumbers(node, false, asDouble);
}
void APINodeVisitor::visit(Node<AuDeviceVorn>& node) {
    writeNumbers(node, false, asDouble);
}
void APINodeVisitor::visit(Node<StreamPIDDeviceVorn>& node) {
    writeNumbers(node, false, asDouble);
}
void APINodeVisitor::visit(Node<StreamPIDValueDeviceVorn>& node) {
    writeNumbers(node, false, asDouble);
}
void APINodeVisitor::visit(Node<StreamPIDErrorDeviceVorn>& node) {
    writeNumbers(node, false, asDouble);
}
void APINodeVisitor::visit(Node<StreamPIDShiftDeviceVorn>& node) {
    writeNumbers(node, false, asDouble);
}
void APINodeVisitor::visit(Node<BoxcarDeviceVorn>& node) {
    writeNumbers(node, false, asDouble);
}
void APINodeVisitor::visit(Node<floatDeviceAll>& node) {
    writeNumbers(node, false, asDouble);
}
void APINodeVisitor::visit(Node<FreqNodeDeviceVorn>& node) {
    writeNumbers(node, false, [](const FreqNodeDeviceVorn& s) { return s.frequency; });
}
void APINodeVisitor::visit(Node<int32DeviceAll>& node) {
    writeNumbers(node, true, [](const int32DeviceAll& s) { return static_cast<int64_t>(s.value); });
}
void APINodeVisitor::visit(Node<uint32DeviceAll>& node) {
    writeNumbers(node, true,
                 [](const uint32DeviceAll& s) { return static_cast<int64_t>(s.value); });
}
void APINodeVisitor::visit(Node<uint64DeviceAll>& node) {
    // The 64 bits go out unchanged.
    writeNumbers(node, true, [](const uint64DeviceAll& s) { return s.value; });
}

// ---------------------------------------------------------------------------------------------
// Fixed-size samples

void APINodeVisitor::visit(Node<SingleDemodDeviceVorn>& node) {
    writeFixed(node, APIVALUE_DEMOD_SAMPLE, cr::kDemodEntryBytes, kCopiedAsIs);
}

void APINodeVisitor::visit(Node<ImpedanceDeviceAll>& node) {
    writeFixed(node, APIVALUE_IMPEDANCE_SAMPLE, cr::kImpedanceEntryBytes, kCopiedAsIs);
}

void APINodeVisitor::visit(Node<CntDeviceAll>& node) {
    writeFixed(node, APIVALUE_COUNTER_SAMPLE, cr::kCounterEntryBytes, kCopiedAsIs);
}

void APINodeVisitor::visit(Node<AuxInNodeDeviceVorn>& node) {
    writeFixed(node, APIVALUE_AUXIN_SAMPLE, cr::kAuxInEntryBytes,
               [](char* p, const AuxInNodeDeviceVorn& s) {
                   return cr::putAuxIn(p, s.timestamp, s.ch0, s.ch1);
               });
}

void APINodeVisitor::visit(Node<DioNodeDeviceVorn>& node) {
    writeFixed(
        node, APIVALUE_DIO_SAMPLE, cr::kDioEntryBytes,
        [](char* p, const DioNodeDeviceVorn& s) { return cr::putDio(p, s.timestamp, s.bits); });
}

// ---------------------------------------------------------------------------------------------
// Texts

namespace {
auto textValue = [](const StringDeviceAll& s) -> const std::string& { return s.value; };
}

void APINodeVisitor::visit(Node<StringDeviceAll>& node) {
    writeTexts(node, textValue);
}
void APINodeVisitor::visit(Node<Ip4DeviceAll>& node) {
    writeTexts(node, textValue);
}
void APINodeVisitor::visit(Node<MacDeviceAll>& node) {
    writeTexts(node, textValue);
}
void APINodeVisitor::visit(Node<OptionDeviceVorn>& node) {
    writeTexts(node, textValue);
}
void APINodeVisitor::visit(Node<OptionDevicePellon>& node) {
    writeTexts(node, textValue);
}
void APINodeVisitor::visit(Node<SweepNodeDeviceAll>& node) {
    writeTexts(node, textValue);
}
void APINodeVisitor::visit(Node<FwLogDeviceVorn>& node) {
    writeTexts(node, [](const FwLogDeviceVorn& s) -> const std::string& { return s.text; });
}
void APINodeVisitor::visit(Node<PresetLabelDeviceAll>& node) {
    writeTexts(node, [](const PresetLabelDeviceAll& s) -> const std::string& { return s.label; });
}
void APINodeVisitor::visit(Node<BoardVersionDeviceAll>& node) {
    writeTexts(node, [](const BoardVersionDeviceAll& s) -> const std::string& { return s.text; });
}

// ---------------------------------------------------------------------------------------------
// Vector blocks, PWA waves, scope waves

// One block per record, without a budget check; a get writes nothing.
void APINodeVisitor::visit(Node<VectorDeviceAll>& node) {
    // Only the block at sentIndex is sent; its length is capped at the block's data size and
    // carried as 16 bits.
    if (singleValue || node.sentIndex >= node.pending.size())
        return;
    const VectorDeviceAll& block = node.pending[node.sentIndex];
    const uint16_t n =
        static_cast<uint16_t>(std::min<std::size_t>(block.blockLength, block.block.size()));
    char* p =
        cr::putHead(cr::grow(*packet, cr::headBytes(node.path) + cr::kVectorEntryHeadBytes + n),
                    APIVALUE_VECTOR_BLOCK, 1, node.path);
    cr::putVectorBlock(p, block.timestamp, block.block.data(), n);
    node.sentIndex += 1;
    lastTimestamp = block.timestamp;
}

namespace {

void writePwaWave(std::vector<uint8_t>& packet, const std::string& path,
                  const PwaDeviceVorn& wave) {
    // Header fields are read at fixed byte offsets, multi-byte ones little-endian; the bin count
    // comes from the bins actually held.
    const auto& h = wave.header;
    cr::PwaEntry e;
    e.timestamp = wave.timestamp;
    e.countB = loadLE<uint64_t>(h.data() + 24);
    e.headerByte6 = h[6];
    e.headerByte5 = h[5];
    e.harmonic = loadLE<uint16_t>(h.data() + 12);
    e.binCount = static_cast<uint32_t>(wave.bins.size());
    e.frequency = wave.completionValue;
    e.binFormat = h[3];
    // modeBit2 is bit 2 of header byte 4.
    e.modeBit2 = (h[4] >> 2) & 1;
    e.flags = wave.flags;
    e.countSpread = wave.completionByte;
    char* p = cr::putHead(cr::grow(packet, cr::headBytes(path) + cr::kPwaEntryBytes +
                                               cr::kPwaBinBytes * wave.bins.size()),
                          APIVALUE_PWA_WAVE, 1, path);
    p = cr::putPwa(p, e);
    for (const PwaBin& bin : wave.bins) {
        p = cr::putPwaBin(p, bin.axis, bin.value1, bin.value2, bin.count);
    }
}

}  // namespace

// One wave per record. A wave larger than the budget is still sent, in a record of its own size.
void APINodeVisitor::visit(Node<PwaDeviceVorn>& node) {
    // Single-value mode writes the current wave and leaves sentIndex and lastTimestamp alone.
    if (singleValue) {
        writePwaWave(*packet, node.path, node.current);
        return;
    }
    if (node.sentIndex >= node.pending.size())
        return;
    const PwaDeviceVorn& wave = node.pending[node.sentIndex];
    writePwaWave(*packet, node.path, wave);
    node.sentIndex += 1;
    lastTimestamp = wave.timestamp;
}

// Consecutive segments of one wave in one record, within the budget (the first segment always).
void APINodeVisitor::visit(Node<ScopeDeviceAll>& node) {
    if (singleValue || node.sentIndex >= node.pending.size())
        return;
    const std::vector<ScopeDeviceAll>& pending = node.pending;
    const ScopeDeviceAll& p = pending[node.sentIndex];
    // Every segment of the record has the first one's length (at most the sample's data area).
    const uint16_t length = static_cast<uint16_t>(std::min<std::size_t>(p.length, p.data.size()));
    const std::size_t pathBytes = node.path.size();
    uint64_t total = pathBytes + 10;
    uint32_t expected = p.segmentIndex;
    bool last = false;
    uint64_t n = 0;
    // Segments join the record while they share the first segment's length, format and wave id and
    // carry consecutive segment indices. The run stops at the budget (the first segment is always
    // taken) or after a wave's last segment. Example: first index 3 with a segmentCount of 5 takes
    // 3 and 4, then stops.
    for (uint64_t i = node.sentIndex; i < pending.size(); ++i) {
        const ScopeDeviceAll& s = pending[i];
        if (s.length != p.length || s.scopeFormat != p.scopeFormat || s.waveId != p.waveId ||
            s.segmentIndex != expected) {
            break;
        }
        if (n > 0 && total + s.length > maxBytes)
            break;
        total += s.length;
        ++expected;
        ++n;
        last = s.segmentCount != 0 && s.segmentIndex >= s.segmentCount - 1;
        if (last)
            break;
    }
    const uint64_t first = node.sentIndex;
    // When pending bytes, estimated as the pending count times the first length, exceed 50 times
    // the budget, the run ended its wave and the newest pending sample belongs to another wave,
    // every pending sample is marked sent. The record still carries only the n segments taken.
    // Example: 200 × 1000 / 2000 = 100 > 50.
    if (maxBytes > 0 && (pending.size() * p.length) / maxBytes > 50 && last &&
        pending.back().waveId != p.waveId) {
        QV_LOG(warning) << "Too many scope frames per poll, dropping. Reduce scope data rate.";
        node.sentIndex = pending.size();
    } else {
        node.sentIndex += n;
    }
    char* out = cr::putHead(
        cr::grow(*packet, cr::headBytes(node.path) + cr::kScopeEntryHeadBytes + n * length),
        APIVALUE_SCOPE_WAVE, static_cast<uint32_t>(n), node.path);
    out = cr::putScopeHead(out, static_cast<uint16_t>(p.scopeFormat), p.clockBase, length);
    for (uint64_t i = first; i < first + n; ++i) {
        std::memcpy(out, pending[i].data.data(), length);
        out += length;
    }
    // The timestamp of the record's last segment.
    lastTimestamp = pending[first + n - 1].timestamp;
}

// ---------------------------------------------------------------------------------------------
// Types that clients never receive

void APINodeVisitor::visit(Node<FeaturesDeviceVorn>&) {
    // Only this type is logged; the types below write nothing and log nothing.
    QV_LOG(warning) << "Warning: No API conversion available for node type FeaturesDeviceVorn.";
}
void APINodeVisitor::visit(Node<DemodNodeDeviceVorn>&) {}
void APINodeVisitor::visit(Node<scalingAuxInDeviceVorn>&) {}
void APINodeVisitor::visit(Node<scalingPIDDeviceVorn>&) {}
void APINodeVisitor::visit(Node<scalingBoxcarDeviceVorn>&) {}
void APINodeVisitor::visit(Node<scalingDemodDeviceVorn>&) {}
void APINodeVisitor::visit(Node<UpdateLengthDevicePellon>&) {}
void APINodeVisitor::visit(Node<UpdateResourceDevicePellon>&) {}

}  // namespace talvo
