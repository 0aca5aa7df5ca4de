#pragma once
// Request gathering for the TCP connection of a network instrument: up to seven requests go
// into one package of the device wire format (io/DeviceWire.h), sent by one gathered socket send
// without copying a payload. The instrument transport owns two gatherers and alternates between
// them, so that one package can be in flight while the next one fills.
//
// A gathered package on the wire: sync word, package header (length 3 per request plus the
// payload words of the writes, flags 0, time stamp 0, the transport's package counter,
// orthogonal count 0), then per request its 12-byte header (block flags 1) and its payload.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "foundation/QVException.h"
#include "io/DeviceWire.h"
#include "io/HandleTCPIP.h"
#include "io/IOBuffer_TCPIP.h"

namespace talvo {

// Tag of the network instrument gatherer.
struct TCPVorn {};

// Requests per package: two entries (header, payload) each.
constexpr std::size_t kGatherMaxEntries = 14;

template <typename Transport>
class GatherBufferVorn {
  public:
    GatherBufferVorn() : writer_(0) {}

    GatherBufferVorn(const GatherBufferVorn&) = delete;
    GatherBufferVorn& operator=(const GatherBufferVorn&) = delete;

    void setHandle(std::shared_ptr<HandleTCPIP> handle) { writer_.setHandle(std::move(handle)); }

    // Adds one request. A write's payload moves into the gatherer: `data` gets the entry's
    // previous buffer back. Throws QVIOException when full, QVIOInternalException (nothing
    // queued) for write data that is not a whole number of 32-bit words.
    void transfer(uint32_t address, uint32_t mode, uint32_t count, std::vector<uint8_t>& data,
                  uint16_t id) {
        if (entryCount_ + 1 >= kGatherMaxEntries + 1) {
            QV_THROW(QVIOException(
                "Transfer buffer is full. Check for capacity before transferring data."));
        }
        if (!isReadRequest(mode) && data.size() % 4 != 0) {
            QV_THROW(QVIOInternalException("Write data of " + std::to_string(data.size()) +
                                           " bytes is not a whole number of 32-bit words."));
        }
        addRequestHeader(address, mode, count, data.size(), id);
        ++entryCount_;
        if (entries_.size() <= entryCount_) {
            entries_.emplace_back();
        }
        if (isReadRequest(mode)) {
            entries_[entryCount_].clear();
        } else {
            entries_[entryCount_].swap(data);
        }
        ++entryCount_;
    }

    // Sends the gathered package; `counter` goes into its header and then advances.
    bool send(uint16_t& counter, uint16_t orthogonal, uint64_t timeStamp, uint8_t flags) {
        writePackageHeader(counter, orthogonal, timeStamp, flags);
        sendList_.emplace_back(packageHeader_.data(), packageHeader_.size());
        for (std::size_t i = 0; i < entryCount_; ++i) {
            sendList_.emplace_back(entries_[i].data(), entries_[i].size());
        }
        const bool done = writer_.writeAsync(sendList_);
        ++counter;
        return done;
    }

    // Waits for the package sent last; its exceptions pass through.
    void waitSent() { writer_.waitAsync(); }

    // Empties the gatherer after its package has gone out; entries keep their allocations.
    void reset() {
        sendList_.clear();
        entryCount_ = 0;
        payloadWords_ = 0;
    }

    std::size_t entryCount() const { return entryCount_; }
    // The sync word and package header of the package sent last.
    const std::array<uint8_t, kSyncSize + kPackageHeaderSize>& packageHeader() const {
        return packageHeader_;
    }

  private:
    void addRequestHeader(uint32_t address, uint32_t mode, uint32_t count, uint64_t byteCount,
                          uint16_t id) {
        if (entries_.size() <= entryCount_) {
            entries_.emplace_back();
        }
        std::vector<uint8_t>& entry = entries_[entryCount_];
        entry.resize(kBlockHeaderSize);
        encodeRequestHeader(entry.data(), address, mode, count, byteCount, id, kRequestFlagsTCP);
        payloadWords_ += requestWords(mode, byteCount) - 3;
    }

    void writePackageHeader(uint16_t counter, uint16_t orthogonal, uint64_t timeStamp,
                            uint8_t flags) {
        const uint64_t words = 3 * (entryCount_ / 2) + payloadWords_;
        encodePackageHeader(packageHeader_.data(), static_cast<uint32_t>(words), counter,
                            orthogonal, timeStamp, flags);
    }

    std::size_t entryCount_ = 0;
    std::array<uint8_t, kSyncSize + kPackageHeaderSize> packageHeader_{};
    WriteBuffer_TCPIP<ProtocolVorn, HardwareTCPIP> writer_;
    std::vector<std::vector<uint8_t>> entries_;
    std::vector<boost::asio::mutable_buffer> sendList_;
    uint64_t payloadWords_ = 0;
};

}  // namespace talvo
