#pragma once
// One outgoing batch of a client session: framed messages gathered as entries (a 12-byte header
// and the payload taken over by exchange) and sent with one gathered write. A session keeps two:
// one fills while the other is on the wire.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "foundation/QVException.h"
#include "io/HandleTCPIP.h"
#include "io/IOBuffer_TCPIP.h"
#include "server/SessionFrame.h"

namespace talvo {

// The transport of a client session: its handle and its write buffer.
struct TCPIPSessionRaw {
    using Handle = HandleTCPIP;
    using WriteBuffer = WriteBuffer_TCPIP<ProtocolSessionRaw, HardwareTCPIP>;
};

template <typename Transport>
class GatherBufferSessionRaw {
  public:
    static constexpr std::size_t kMaxEntries = 64;
    // The owner flushes before adding to a batch that holds this many entries or bytes.
    static constexpr std::size_t kFlushEntries = kMaxEntries - 1;
    static constexpr uint64_t kFlushThreshold = 0x20000;

    explicit GatherBufferSessionRaw(std::shared_ptr<typename Transport::Handle> handle)
        : entries_(kMaxEntries) {
        writer_.setHandle(std::move(handle));
        buffers_.reserve(kMaxEntries);
    }

    GatherBufferSessionRaw(const GatherBufferSessionRaw&) = delete;
    GatherBufferSessionRaw& operator=(const GatherBufferSessionRaw&) = delete;

    bool busy() const { return busy_; }
    std::size_t entryCount() const { return count_; }
    uint64_t byteCount() const { return bytes_; }
    bool isFull() const { return count_ >= kFlushEntries || bytes_ >= kFlushThreshold; }

    // Adds one framed message. The payload vector is taken over by exchange and comes back
    // empty (holding the storage of an earlier entry for reuse).
    void transfer(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) {
        const std::size_t needed = payload.empty() ? 1 : 2;
        if (count_ + needed > kMaxEntries) {
            throwFull();
        }
        if (payload.size() > UINT32_MAX - kSessionHeaderSize) {
            QV_THROW(QVIOException("Message too long for the session frame."));
        }
        std::vector<uint8_t>& header = entries_[count_++];
        header.resize(kSessionHeaderSize);
        encodeSessionHeader(header.data(), type,
                            static_cast<uint32_t>(payload.size() + kSessionHeaderSize), reference);
        bytes_ += kSessionHeaderSize + payload.size();
        if (!payload.empty()) {
            entries_[count_++].swap(payload);
            payload.clear();
        }
    }

    // Adds bytes without a frame (the greeting text), as a copy.
    void transferRaw(const uint8_t* bytes, std::size_t length) {
        if (count_ + 1 > kMaxEntries) {
            throwFull();
        }
        entries_[count_++].assign(bytes, bytes + length);
        bytes_ += length;
    }

    // Puts the batch on the wire; it must stay untouched until waitWrite has returned.
    void startWrite() {
        busy_ = true;
        buffers_.clear();
        for (std::size_t i = 0; i < count_; ++i) {
            buffers_.emplace_back(entries_[i].data(), entries_[i].size());
        }
        writer_.writeAsync(buffers_);
    }

    // Waits until the batch's write has finished (at once when none was started).
    void waitWrite() { writer_.waitAsync(); }

    // Empties the batch for reuse; the entries keep their storage.
    void reset() {
        count_ = 0;
        bytes_ = 0;
        busy_ = false;
    }

    const typename Transport::WriteBuffer& writeBuffer() const { return writer_; }

  private:
    [[noreturn]] static void throwFull() {
        QV_THROW(
            QVIOException("Transfer buffer is full. Check capacity before transferring data."));
    }

    bool busy_ = false;
    std::size_t count_ = 0;
    std::vector<std::vector<uint8_t>> entries_;
    uint64_t bytes_ = 0;
    typename Transport::WriteBuffer writer_;
    std::vector<boost::asio::mutable_buffer> buffers_;
};

}  // namespace talvo
