#pragma once
// The read side of a client session: a pool of large receive buffers with many reads queued on
// the socket, decoded in completion order by the framing engine. A buffer whose messages are
// used in place stays held until every one of them has been released.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/exception_ptr.hpp>

#include "io/HandleTCPIP.h"
#include "io/IOBuffer_TCPIP.h"
#include "server/SessionFraming.h"
#include "server/SessionRequestQueue.h"

namespace talvo {

class SessionReadPool {
  public:
    using ReadBuffer = ReadBuffer_TCPIP<ProtocolSessionRaw, HardwareTCPIP>;

    enum BufferState : uint8_t {
        kNew = 1,
        kFree = 2,
        kReadPending = 16,
        kDataReady = 32,
        kHeld = 64,  // messages point into its bytes
    };

    static constexpr std::size_t kBufferSize = 0x100000;
    // Reads are started while this many or fewer are pending.
    static constexpr std::size_t kReadTarget = 12;
    // Beyond this many buffers one free trailing buffer is dropped per call.
    static constexpr std::size_t kShrinkLimit = kReadTarget + 2;

    explicit SessionReadPool(std::shared_ptr<HandleTCPIP> connection);

    SessionReadPool(const SessionReadPool&) = delete;
    SessionReadPool& operator=(const SessionReadPool&) = delete;

    // Gives back the buffers of every run of consecutive unreleased messages on one buffer that
    // the consumer has all marked processed, then drops released messages from the front.
    void release(SessionRequestQueue& queue, TemporaryBuffers& temporaries);

    // Starts reads on free buffers, adding buffers as needed, until kReadTarget + 1 are pending.
    void refill();

    // Runs the connection's ready handlers without waiting, collects the completed reads in the
    // order they were started, and decodes them. A failed read ends collecting: the reads that
    // completed before it are still decoded, and the failure is handed back (null when none).
    // Returns false when the engine found a protocol error.
    bool process(StateEngineRD_SessionRaw& engine, SessionRequestQueue& out,
                 boost::exception_ptr& readFailure);

    // A read has completed (bytes, the end of the stream or an error) and waits for process.
    bool readArrived() const;

    std::size_t bufferCount() const { return buffers_.size(); }
    BufferState state(std::size_t index) const { return states_[index]; }
    std::size_t pendingCount() const { return pending_.size(); }

  private:
    void startRead(std::size_t index);
    std::size_t addBuffer();

    std::shared_ptr<HandleTCPIP> connection_;
    std::vector<std::shared_ptr<ReadBuffer>> buffers_;
    std::vector<BufferState> states_;
    std::deque<uint16_t> pending_;  // buffer indexes in the order their reads were started
    std::deque<uint16_t> ready_;    // buffer indexes in completion order
};

}  // namespace talvo
