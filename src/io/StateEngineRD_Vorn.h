#pragma once
// Receive-side decoder of the device wire format (io/DeviceWire.h). It is fed the bytes of one
// completed read at a time, in the order the reads were started, and turns every block into a
// Seq_t without copying a payload that lies wholly inside one read; blocks that span reads are
// gathered once into an assembly store. It finds and checks sync words, keeps headers cut by a
// read boundary, counts bytes, packages and lost packages per stream, logs framing errors with a
// hex dump, and holds its stream back while it runs ahead of the instrument's other stream.
//
// One engine per received stream (one on USB and PCIe, two on the network transport), used only
// on its instrument's device thread. It never touches a socket: any buffer type with data(),
// size() (end of the valid bytes), storageSize() (bytes of storage behind data()), position(),
// setPosition() and clear() can be processed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/DeviceWire.h"
#include "io/IOStatistics.h"
#include "nodes/Seq.h"

namespace talvo {

// A package header whose time stamp went back by at most this many ticks is taken for a
// fragment of an older package and rejected.
constexpr int64_t kFragmentAssemblyLimit = 108000000000LL;
// A package header whose time stamp jumps further ahead than this of the last one accepted on
// its stream is taken for a header inside corrupt data (the sync search runs through payloads
// after a framing error) and refused, unless its package counter continues the stream.
// Instrument clocks tick at up to 1.8 GHz, which makes this 20 s (10 min at 60 MHz). A live
// network stream is never that quiet: 10 s of TCP or 15 s of UDP silence end the connection.
// A longer quiet spell (a USB command stream without requests) ends with the stream's next
// package counter, which vouches for the time stamp however far it moved.
constexpr int64_t kTimeStampJumpLimit = 36000000000LL;
// How far the other stream may lag before this stream's data is dropped, or warned about.
constexpr int64_t kInterleaveDropLimit = 36000000000LL;
constexpr int64_t kInterleaveWarnLimit = 18000000000LL;

// Hex dump of a read around its read position (network and USB engines): up to 100 bytes on
// each side, lines of 20 labelled with their offset from the start of the storage.
std::string hexDumpAround(const uint8_t* data, std::size_t storageSize, std::size_t position);
// Hex dump of up to 200 bytes from the read position (PCIe engine), labelled the same way.
std::string hexDumpFrom(const uint8_t* data, std::size_t storageSize, std::size_t position);

// "Package length: <bytes>, time stamp: <t>, count <c>, orthogonal count <o>, flags <f>,
// version <v>".
std::string packageHeaderText(const PackageHeader& header);
// "Block request length: <bytes>, address: 0x%08x, id: 0x%04x, flags: 0x%04x".
std::string blockHeaderText(const BlockHeader& block);

class StateEngineRD_Vorn {
  public:
    enum class HexDump { aroundPosition, fromPosition };

    explicit StateEngineRD_Vorn(HexDump hexDump = HexDump::aroundPosition);

    StateEngineRD_Vorn(const StateEngineRD_Vorn&) = delete;
    StateEngineRD_Vorn& operator=(const StateEngineRD_Vorn&) = delete;

    // Decodes the buffer's bytes from its position to its size, appending one record per block
    // handed on. Returns with the buffer cleared once every byte is used; returns early, the
    // position at the first unused byte, after an assembled block (whose record points into the
    // assembly store until the next call) or while the other stream lags. The caller consumes
    // the records, then calls again with the same buffer before any later one of this stream.
    // Throws QVIOInternalException for a block running past its package inside one read.
    template <typename ReadBuffer>
    void process(ReadBuffer& buffer, std::vector<Seq_t>& out, uint64_t /*bufferIndex*/) {
        std::size_t position = buffer.position();
        const std::size_t end = buffer.size();
        if (position < end && run(buffer.data(), buffer.storageSize(), end, position, out)) {
            buffer.setPosition(position);
            return;
        }
        buffer.clear();
    }

    // 1: the command stream's counters, 2: the data stream's; else QVIOException
    // "Illegal protocol for statistics.".
    IOStatistics getStatistics(IOProtoType_enum which) const;

    // The other stream of the same instrument, as its owner last saw it.
    void setOtherStream(bool seen, int64_t timeStamp, uint16_t counter) {
        otherSeen_ = seen;
        otherTimeStamp_ = timeStamp;
        otherCounter_ = counter;
    }
    // Header of the package last accepted on `stream` (0 command, 1 data); all zero before
    // the first.
    const PackageHeader& accepted(unsigned stream) const { return accepted_[stream]; }
    // Stream of the package decoded last: 0 command, 1 data.
    unsigned stream() const { return stream_; }
    // Stores the transport's read-queue state into the counters of the current stream.
    void setReadQueue(uint32_t pending, uint32_t processing) {
        statistics_[stream_].pending = pending;
        statistics_[stream_].processing = processing;
    }
    uint32_t state() const { return state_; }
    // Where the records of blocks that spanned reads point.
    const std::vector<uint8_t>& assemblyStore() const { return assembly_; }

  private:
    // Runs the states over [position, end); returns true when it stopped early (position at
    // the first unused byte), false when the bytes are used up or the rest is dropped.
    bool run(const uint8_t* data, std::size_t storageSize, std::size_t end, std::size_t& position,
             std::vector<Seq_t>& out);
    // States 2 and 3 after the header is complete; false when it is refused.
    bool acceptHeader();
    // How the current header's time stamp, `delta` ticks after its stream's last accepted
    // one, is taken.
    enum class Jump { plausible, continuesRefused, tooFar };
    Jump classifyJump(int64_t delta) const;
    void refuseJump();
    void checkPackageCounter(const PackageHeader& header);
    // After a pass through state 2 or 3: 0 go on, 1 hold back, 2 drop the rest of the read.
    int checkInterleave();
    void handOn(const uint8_t* payload, std::vector<Seq_t>& out) const;
    void logHexDump(const uint8_t* data, std::size_t storageSize, std::size_t position) const;
    void logIllegalAddress() const;

    uint32_t state_ = 0;
    IOStatistics statistics_[2];
    unsigned stream_ = 0;
    uint64_t packagePosition_ = 0;
    uint64_t blockPosition_ = 0;
    uint64_t syncMatched_ = 0;
    bool discard_ = false;
    std::vector<uint8_t> assembly_;
    std::vector<uint8_t> fragment_;
    int64_t lastTimeStamp_[2] = {0, 0};
    uint16_t lastCounter_[2] = {0, 0};
    bool counterSeen_[2] = {false, false};
    PackageHeader accepted_[2];
    bool headerAccepted_ = false;  // the last complete package header was accepted
    // A header refused for its jump since the stream's last accepted one: the next header may
    // continue it (the clock really moved on); one log line per run of refusals.
    bool jumpRefused_[2] = {false, false};
    PackageHeader refusedJump_[2];
    bool otherSeen_ = false;
    int64_t otherTimeStamp_ = 0;
    uint16_t otherCounter_ = 0;
    PackageHeader header_;
    BlockHeader blockHeader_;
    HexDump hexDump_;
};

}  // namespace talvo
