#pragma once
// The session framing decoder: a state machine fed byte ranges (one read buffer at a time) that
// cuts the incoming stream into messages (layout in SessionFrame.h). It knows nothing of
// sockets. A message lying whole inside one read buffer is handed out in place; one cut by the
// end of a read is collected once into a temporary buffer. A malformed frame is a fatal protocol
// error: the stream is out of step, so the engine stops and decodes nothing more.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/SessionFrame.h"
#include "server/SessionRequestQueue.h"

namespace talvo {

// Storage for the messages that a read boundary cut: index 0x8000 + slot; an empty vector is a
// free slot. Released slots keep their storage for the next cut message.
class TemporaryBuffers {
  public:
    // Slots kept even when free; beyond them trailing free slots give their storage back.
    static constexpr std::size_t kKeptSlots = 4;

    // Takes over `block` (exchanged with the first free slot, so the caller gets that slot's
    // empty storage back) and returns its index.
    uint16_t swapIn(std::vector<uint8_t>& block);
    // Empties the slot of `index`.
    void release(uint16_t index);

    const std::vector<uint8_t>& slot(uint16_t index) const {
        return slots_[index - kTemporaryBufferBase];
    }
    std::size_t slotCount() const { return slots_.size(); }

  private:
    std::vector<std::vector<uint8_t>> slots_;
    std::size_t freeSlots_ = 0;  // empty slots, so a full list is not searched
};

class StateEngineRD_SessionRaw {
  public:
    enum State : uint8_t {
        kHeader = 0,
        kHeaderContinued = 1,
        kPathLengthLow = 2,
        kPathLengthHigh = 3,
        kPath = 4,
        kBlock = 5,
        kFailed = 6,  // a fatal protocol error was found; nothing more is decoded
    };

    struct Result {
        // A message points into the bytes just decoded: the buffer must stay untouched until
        // those messages are released. Otherwise the buffer may be emptied at once.
        bool keepBuffer = false;
        // The stream broke the protocol (see failure()); the owner closes the connection.
        bool protocolError = false;
    };

    // Decodes `size` bytes at `data`, the received bytes of buffer `bufferIndex`, appending each
    // complete message to `out`.
    Result process(const uint8_t* data, std::size_t size, uint16_t bufferIndex,
                   SessionRequestQueue& out);

    State state() const { return state_; }
    bool failed() const { return state_ == kFailed; }
    // Text of the protocol error, once failed() is true.
    const std::string& failure() const { return failure_; }
    uint64_t nextSequence() const { return sequence_; }
    TemporaryBuffers& temporaryBuffers() { return temporaries_; }
    const TemporaryBuffers& temporaryBuffers() const { return temporaries_; }

  private:
    bool takeHeader(const uint8_t* header, uint16_t bufferIndex, SessionRequestQueue& out,
                    bool& emitted);
    bool takePathLength(uint16_t bufferIndex, SessionRequestQueue& out, bool& emitted);
    void finishMessage(const uint8_t* block, uint16_t bufferIndex, SessionRequestQueue& out,
                       bool& emitted);
    void startCollecting();
    void collect(const uint8_t* bytes, std::size_t count);
    SessionRawSeqRD_t& emit(SessionRequestQueue& out);
    void fail(std::string text);

    State state_ = kHeader;
    // Current header.
    uint16_t type_ = 0;
    uint32_t totalLength_ = 0;
    uint16_t reference_ = 0;
    // A header cut by the end of a read.
    uint8_t headerCollector_[kSessionHeaderSize] = {};
    std::size_t headerFill_ = 0;
    // Path and block of the current message.
    uint16_t pathLength_ = 0;
    uint32_t pathTaken_ = 0;
    const uint8_t* pathInBuffer_ = nullptr;  // the whole path inside the current read buffer
    uint32_t blockLength_ = 0;
    uint32_t blockTaken_ = 0;
    // Path and block bytes of a message cut by the end of a read; grows only with bytes that
    // arrived, so a declared length alone allocates nothing.
    std::vector<uint8_t> collector_;
    bool collecting_ = false;
    uint64_t sequence_ = 0;
    TemporaryBuffers temporaries_;
    std::string failure_;
};

}  // namespace talvo
