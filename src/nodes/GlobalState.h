#pragma once
// Per-device decoding state: what every node append, every device write of a node value and every
// server module of one instrument read in common. Plain records; the device implementation owns
// one GlobalState, its own node map and each client session own one TimeStampGatingState.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

namespace talvo {

class PredecoderBase;
class ServerModuleBase;
struct SingleDemodDeviceVorn;

// The demodulator predecoder's samples of the last demodulator record, one list per demodulator.
using DemodSampleLists = std::vector<std::vector<SingleDemodDeviceVorn>>;

// One device node as the sweep nodes see it.
struct NodeIndexEntry {
    std::string path;
    uint32_t address = 0;
    int32_t valueTypeCode = -1;
};

// Every device node by path and by address, filled once at connect. Each path and each address
// appears at most once; the first registration of either wins.
class NodeIndex {
  public:
    struct ByAddress {};
    struct ByPath {};

  private:
    using Table = boost::multi_index_container<
        NodeIndexEntry,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByAddress>,
                boost::multi_index::member<NodeIndexEntry, uint32_t, &NodeIndexEntry::address>>,
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByPath>,
                boost::multi_index::member<NodeIndexEntry, std::string, &NodeIndexEntry::path>>>>;

  public:
    using const_iterator = Table::index<ByAddress>::type::const_iterator;

    // Returns false (and changes nothing) when the path or the address is already present.
    bool add(const std::string& path, uint32_t address, int32_t valueTypeCode) {
        return table_.insert(NodeIndexEntry{path, address, valueTypeCode}).second;
    }

    // Exact, case-sensitive path match; null when absent.
    const NodeIndexEntry* findByPath(const std::string& path) const {
        const auto& byPath = table_.get<ByPath>();
        auto it = byPath.find(path);
        return it == byPath.end() ? nullptr : &*it;
    }

    const NodeIndexEntry* findByAddress(uint32_t address) const {
        const auto& byAddress = table_.get<ByAddress>();
        auto it = byAddress.find(address);
        return it == byAddress.end() ? nullptr : &*it;
    }

    // Entries in unsigned address order.
    const_iterator begin() const { return table_.get<ByAddress>().begin(); }
    const_iterator end() const { return table_.get<ByAddress>().end(); }
    std::size_t size() const { return table_.size(); }
    bool empty() const { return table_.empty(); }
    void clear() { table_.clear(); }

  private:
    Table table_;
};

// Scaling, platform constants and shared helpers of one instrument. Written by the device thread
// (scaling node appends, connect) and the module enable callbacks; no lock guards it.
struct GlobalState {
    double minFrequency = 0.0;    // lowest oscillator frequency
    double maxFrequency = 6.0e7;  // highest oscillator frequency; bound of frequency quantisation
    std::vector<double> demodScale = std::vector<double>(8, 1.0);      // per demodulator
    std::vector<double> boxcarScale = std::vector<double>(2, 1.0);     // per boxcar
    std::vector<int64_t> boxcarOffset = std::vector<int64_t>(2, 0);    // added to the raw value
    std::vector<double> pidValueScale = std::vector<double>(4, 1.0);   // value and shift streams
    std::vector<double> pidErrorScale = std::vector<double>(4, 1.0);   // error stream
    std::vector<int64_t> pidShiftOffset = std::vector<int64_t>(4, 0);  // subtracted from raw shift
    std::vector<double> auxInScale = std::vector<double>(2, 10.0);     // auxiliary input full scale

    // The device's demodulator predecoder, set by the device implementation.
    std::shared_ptr<PredecoderBase> predecoder;
    // Its per-demodulator sample lists, for the demodulator sample nodes; null without a
    // predecoder. Set together with `predecoder`, which owns the lists.
    const DemodSampleLists* predecodedDemodSamples = nullptr;

    NodeIndex nodeIndex;  // every device node, filled at connect

    std::vector<std::shared_ptr<ServerModuleBase>> modules;  // in creation order
    // At least one module is enabled: written by the enable callback on a client's thread, read
    // by the device thread before it hands samples to the modules.
    std::atomic<bool> modulesActive{false};

    double clockBase = 1.8e9;          // sample clock in Hz (scope clock base)
    uint32_t scopeFormat = 1;          // layout version of scope data blocks
    double frequencyResolution = 1.0;  // Hz per oscillator frequency step
    double phaseResolution = 1.0;      // phase per step
};

// Index of a gating entry, by stream kind.
enum GatingStream_enum : std::size_t {
    GATE_BOXCAR = 0,
    GATE_PID_VALUE = 1,
    GATE_PID_ERROR = 2,
    GATE_PID_SHIFT = 3,
    GATE_PWA = 4,
    GATE_AU = 5,
    GATE_SCOPE = 6,
    GATE_DEMOD = 7,
    GATE_AUXIN = 8,
    GATE_DIO = 9,
    GATE_COUNTER = 10,
};

// While an entry is active, the appends of its stream kind drop records whose time stamp is not
// newer than gateTimestamp; the first newer record clears it. A sync reply arms all entries.
struct TimeStampGatingEntry {
    bool active = false;
    uint64_t gateTimestamp = 0;
};

// True when the entry holds the time stamp back; the first newer time stamp clears it.
inline bool gated(TimeStampGatingEntry& gate, uint64_t ts) {
    if (!gate.active)
        return false;
    if (ts <= gate.gateTimestamp)
        return true;
    gate.active = false;
    return false;
}

struct TimeStampGatingState {
    static constexpr std::size_t kEntryCount = 11;

    std::array<TimeStampGatingEntry, kEntryCount> entries{};

    TimeStampGatingEntry& operator[](std::size_t kind) { return entries[kind]; }
    const TimeStampGatingEntry& operator[](std::size_t kind) const { return entries[kind]; }
};

}  // namespace talvo
