#pragma once
// Many receives posted on one socket at once. The pool harvests them as they complete and hands
// their bytes to the stream's packet engine strictly in the order the receives were started, so
// the engine sees one continuous stream even when completions are harvested out of order. It
// also watches for silence: timedOut() tells that no receive completed for longer than the
// receive time-out. Used only on the device thread.
//
// Buffer is a read buffer (ReadBuffer_TCPIP or a test double) with setCapacity, readAsync,
// waitAsync, isPending, isFinished, size, clear and what the engine reads; pollOneHandler(buffer)
// runs at most one ready handler of the buffer's event loop without blocking.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/QVLogger.h"
#include "foundation/SteadyClock.h"
#include "io/IOBuffer_TCPIP.h"
#include "nodes/Seq.h"

namespace talvo {

// Bytes of every pool receive.
constexpr uint64_t kPoolBufferSize = 8192;

// Whether the time from `lastDataNs` to `nowNs` is longer than the receive time-out (the
// difference taken modulo 2^64, as the clock may be any origin).
inline bool silenceExceeds(int64_t nowNs, int64_t lastDataNs, uint64_t timeoutMicroseconds) {
    const uint64_t silence = static_cast<uint64_t>(nowNs) - static_cast<uint64_t>(lastDataNs);
    return static_cast<int64_t>(silence) > static_cast<int64_t>(timeoutMicroseconds * 1000);
}

// Runs at most one ready handler of the buffer's socket loop without blocking; returns how many
// ran.
template <typename Protocol, typename Hardware>
std::size_t pollOneHandler(ReadBuffer_TCPIP<Protocol, Hardware>& buffer) {
    auto& io = buffer.handle()->ioService();
    io.restart();
    return io.poll_one();
}

// N buffers (a power of two); at most `HarvestLimit` handler runs per harvest.
template <typename Buffer, std::size_t N, std::size_t HarvestLimit>
class ReadBufferPool {
    static_assert((N & (N - 1)) == 0, "ring slots are sequence numbers modulo N");

  public:
    // More than this many harvested receives waiting behind a missing one give it up.
    static constexpr std::size_t kGapLimit = N / 2;

    ReadBufferPool(uint64_t bufferSize, uint64_t receiveTimeoutMicroseconds,
                   SteadyClock clock = steadyNowNs)
        : receiveTimeout_(receiveTimeoutMicroseconds), clock_(std::move(clock)) {
        for (Buffer& buffer : buffers_) {
            buffer.setCapacity(bufferSize);
        }
        sequence_.fill(0);
        bufferState_.fill(0);
        lastDataTime_ = clock_();
    }

    ReadBufferPool(const ReadBufferPool&) = delete;
    ReadBufferPool& operator=(const ReadBufferPool&) = delete;

    // Starts a receive on every buffer that is neither pending nor holding data.
    void startRead() {
        for (std::size_t i = 0; i < N; ++i) {
            Buffer& buffer = buffers_[i];
            if (buffer.isPending() || buffer.size() != 0) {
                continue;
            }
            if (bufferState_[i] != 0) {
                QV_LOG(warning) << "Starting a read on a buffer with state " << bufferState_[i]
                                << ". This behavior is not expected";
                bufferState_[i] = 0;
            }
            buffer.readAsync(buffer.capacity());
            startedOrder_.pushBack(i);
            sequence_[i] = nextSequence_++;
        }
    }

    // Harvests completed receives, then decodes in start order with `engine` into `out`.
    // Receive errors pass through.
    template <typename Engine>
    void process(Engine& engine, std::vector<Seq_t>& out) {
        const uint32_t ready = watch(engine);
        for (std::size_t k = 0; k < N; ++k) {
            const std::size_t slot = decodeSequence_ % N;
            RingEntry& entry = ring_[slot];
            const std::size_t b = entry.bufferIndex;
            if (entry.filled) {
                engine.process(buffers_[b], out, b);
                if (buffers_[b].size() != 0) {
                    return;  // the engine stopped inside this buffer: resume here next time
                }
                bufferState_[b] = 0;
                entry.filled = false;
            } else {
                if (ready <= kGapLimit || bufferState_[b] != 1) {
                    return;  // wait for the missing receive
                }
                QV_LOG(warning) << "Dropped data: " << slot;
                bufferState_[b] = 0;
                buffers_[b].clear();
            }
            ++decodeSequence_;
        }
    }

    // The first half of process: harvests, measures the silence and stores the read-queue
    // state into the engine, but decodes nothing; for a stream its owner holds back, whose
    // silence counts all the same. Returns the harvested buffers waiting with data.
    template <typename Engine>
    uint32_t watch(Engine& engine) {
        const int64_t now = clock_();
        const uint32_t ready = harvest(now);
        while (startedOrder_.size() != 0 && !buffers_[startedOrder_.front()].isPending()) {
            startedOrder_.popFront();
        }
        timedOut_ = silenceExceeds(now, lastDataTime_, receiveTimeout_);
        engine.setReadQueue(static_cast<uint32_t>(startedOrder_.size()), ready);
        return ready;
    }

    // No receive was harvested for longer than the receive time-out (as of the last process
    // or watch).
    bool timedOut() const { return timedOut_; }
    // The last harvest ran a handler or took over a receive: the socket loop may hold more.
    bool active() const { return active_; }
    // A harvested receive waits to be decoded.
    bool holdsUndecoded() const { return ring_[decodeSequence_ % N].filled; }
    // Measured now, the silence is longer than the receive time-out.
    bool silent() const { return silenceExceeds(clock_(), lastDataTime_, receiveTimeout_); }
    // Restarts the silence measurement (the owner calls it when its connection is up).
    void resetDataTime() { lastDataTime_ = clock_(); }

    // Some buffer is neither pending nor holding data.
    bool anyEmpty() const {
        for (const Buffer& buffer : buffers_) {
            if (!buffer.isPending() && buffer.size() == 0) {
                return true;
            }
        }
        return false;
    }

    // A receive is posted, or a buffer is free for the next: bytes that the socket holds have
    // somewhere to go.
    bool canReceive() const {
        for (const Buffer& buffer : buffers_) {
            if (buffer.isPending() || buffer.size() == 0) {
                return true;
            }
        }
        return false;
    }

    std::array<Buffer, N>& buffers() { return buffers_; }

  private:
    struct RingEntry {
        bool filled = false;
        std::size_t bufferIndex = 0;
    };

    // Walks the started receives from the oldest, taking over the ones that completed, with at
    // most HarvestLimit handler runs; returns the harvested buffers waiting with data.
    uint32_t harvest(int64_t now) {
        std::size_t polls = 0;
        uint32_t ready = 0;
        active_ = false;
        for (std::size_t k = 0; k < startedOrder_.size(); ++k) {
            const std::size_t b = startedOrder_[k];
            Buffer& buffer = buffers_[b];
            if (buffer.isPending()) {
                if (polls == HarvestLimit) {
                    break;
                }
                if (pollOneHandler(buffer) != 0) {
                    active_ = true;
                }
                ++polls;
                if (buffer.isFinished()) {
                    active_ = true;
                    lastDataTime_ = now;
                    buffer.waitAsync();
                    bufferState_[b] = 1;
                    RingEntry& entry = ring_[sequence_[b] % N];
                    if (entry.filled && buffers_[entry.bufferIndex].size() != 0) {
                        buffers_[entry.bufferIndex].clear();
                        QV_LOG(error) << "Got a new UDP package, but buffer is still occupied "
                                         "with another package.";
                    }
                    entry.filled = true;
                    entry.bufferIndex = b;
                }
            }
            if (bufferState_[b] == 1 && buffer.size() != 0) {
                ++ready;
            }
        }
        return ready;
    }

    std::array<Buffer, N> buffers_;
    std::array<uint64_t, N> sequence_;
    std::array<uint32_t, N> bufferState_;
    std::array<RingEntry, N> ring_{};
    uint64_t nextSequence_ = 0;
    uint64_t decodeSequence_ = 0;
    // Buffer indexes in the order their receives were started, from the oldest still pending.
    // Normally at most N; only receives restarted behind a given-up one that never completes
    // can repeat an index, and a fixed ring of 2N keeps even that bounded (the oldest entry
    // goes first).
    class StartedOrder {
      public:
        static constexpr std::size_t kCapacity = 2 * N;
        void pushBack(std::size_t index) {
            if (count_ == kCapacity) {
                popFront();
            }
            slots_[(head_ + count_++) % kCapacity] = index;
        }
        void popFront() {
            head_ = (head_ + 1) % kCapacity;
            --count_;
        }
        std::size_t front() const { return slots_[head_]; }
        std::size_t operator[](std::size_t k) const { return slots_[(head_ + k) % kCapacity]; }
        std::size_t size() const { return count_; }

      private:
        std::array<std::size_t, kCapacity> slots_{};
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    StartedOrder startedOrder_;
    int64_t lastDataTime_ = 0;
    uint64_t receiveTimeout_;
    bool timedOut_ = false;
    bool active_ = true;
    SteadyClock clock_;
};

}  // namespace talvo
