#pragma once
// The receive side of an instrument's UDP data stream. Each call takes what the kernel holds for
// the socket with batched receives (recvmmsg, many datagrams per system call) into free buffers,
// one datagram per buffer, and hands the buffers to the stream's packet engine in arrival order.
// Datagrams wait in the socket's receive buffer between calls, so nothing needs to stay posted;
// a receive never blocks. It also watches for silence: timedOut() tells that no datagram of the
// instrument came for longer than the receive time-out. Used only on the device thread.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <vector>

#include "io/HandleUDP.h"
#include "io/ReadBufferPool.h"
#include "io/ReadCursor.h"
#include "nodes/Seq.h"

namespace talvo {

// One datagram as the packet engine reads it: its bytes and where decoding goes on.
class DatagramBuffer : public ReadCursor {
  public:
    void setCapacity(uint64_t n) { data_.resize(n); }
    uint8_t* data() { return data_.data(); }
    const uint8_t* data() const { return data_.data(); }
    std::size_t storageSize() const { return data_.size(); }
    // A datagram of `n` bytes has arrived in data().
    void fill(uint64_t n) { setFilled(n); }

  private:
    std::vector<uint8_t> data_;
};

class DatagramIntake {
  public:
    // Datagrams asked for by one receive call.
    static constexpr std::size_t kBatch = 64;

    // `bufferCount` buffers of `bufferSize` bytes: the most datagrams taken in and not yet
    // decoded.
    DatagramIntake(std::size_t bufferCount, uint64_t bufferSize,
                   uint64_t receiveTimeoutMicroseconds, SteadyClock clock = steadyNowNs);

    DatagramIntake(const DatagramIntake&) = delete;
    DatagramIntake& operator=(const DatagramIntake&) = delete;

    // Takes the datagrams waiting on the handle's socket into the free buffers, until the
    // socket is empty or no buffer is free; returns how many arrived. A datagram from another
    // host than the handle's accepted peer is dropped whatever its size (the handle counts it
    // and logs the first) and changes nothing here; one of the peer larger than a buffer, and
    // any receive error, is thrown (QVIOInternalException "Read error N during waitAsync().")
    // after the datagrams before it are queued.
    std::size_t receive(HandleUDP& handle);

    // Decodes the queued datagrams in arrival order with `engine` into `out`; an engine that
    // stops inside a datagram resumes there next time. The records point into the buffers,
    // which are only reused by a later receive. Measures the silence and stores the queue state
    // (free buffers, queued datagrams) into the engine first.
    template <typename Engine>
    void process(Engine& engine, std::vector<Seq_t>& out) {
        const int64_t now = clock_();
        timedOut_ = silenceExceeds(now, lastDataTime_, receiveTimeout_);
        engine.setReadQueue(static_cast<uint32_t>(buffers_.size() - queued_),
                            static_cast<uint32_t>(queued_));
        while (queued_ != 0) {
            DatagramBuffer& buffer = buffers_[head_];
            engine.process(buffer, out, head_);
            if (buffer.size() != 0) {
                return;  // the engine stopped inside this datagram: resume here next time
            }
            head_ = (head_ + 1) % buffers_.size();
            --queued_;
        }
    }

    // No datagram arrived for longer than the receive time-out (as of the last process).
    bool timedOut() const { return timedOut_; }
    // Restarts the silence measurement (the owner calls it when its connection is up).
    void resetDataTime() { lastDataTime_ = clock_(); }
    // Datagrams taken in and not yet decoded.
    std::size_t queued() const { return queued_; }

  private:
    std::vector<DatagramBuffer> buffers_;
    // Queued datagrams are buffers head_ .. head_ + queued_ - 1 (modulo the count).
    std::size_t head_ = 0;
    std::size_t queued_ = 0;
    std::array<mmsghdr, kBatch> messages_{};
    std::array<iovec, kBatch> vectors_{};
    std::array<sockaddr_storage, kBatch> senders_{};
    int64_t lastDataTime_ = 0;
    uint64_t receiveTimeout_;
    bool timedOut_ = false;
    SteadyClock clock_;
};

}  // namespace talvo
