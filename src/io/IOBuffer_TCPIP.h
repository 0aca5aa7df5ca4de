#pragma once
// Timed stream buffers: every stream socket transfer of the server (instrument TCP, client
// sessions) is one ReadBuffer_TCPIP (one receive into a byte vector) or one WriteBuffer_TCPIP
// (one gathered send). A transfer is started by readAsync / writeAsync and collected by
// waitAsync, which drives the handle's event loop itself, logs a wait that passes the deadline,
// gives the transfer up after the give-up limit, and turns errors into QVIOException's family.
//
// Error values are the platform's numbers (platform/ErrorCodes.h): end of stream 2, connection
// reset 10054, time-out 121, datagram too long 10040.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "io/HandleTCPIP.h"
#include "io/HandlerMemory.h"
#include "io/IOBufferErrors.h"
#include "io/ProtocolTags.h"
#include "io/ReadCursor.h"

namespace talvo {

// Socket tags: they select the handle type.
struct HardwareTCPIP {
    using Handle = HandleTCPIP;
};

// Completion record of one buffer, shared by the buffer and the handlers of its transfers and
// reused for each transfer. A handler may run on another thread than the waiter (an instrument's
// handle is driven by two threads): bytes and error are stored before finished (release) and read
// after finished is seen (acquire).
struct EventHandleTCPIP {
    std::atomic<bool> finished{true};  // true at creation: a buffer that never transferred is done
    std::atomic<uint64_t> bytesTransferred{0};
    std::atomic<int64_t> error{0};  // platform error number of the completion, 0 = success
    std::atomic<bool> timedOut{false};
    // Counts transfers, so that a deadline armed for an earlier transfer never marks a later one.
    std::atomic<uint32_t> generation{0};
    // Memory of the transfer's operations in the event loop.
    HandlerMemory transferMemory;

    // Prepares the record for a new transfer.
    void reset();
    // Completion handler of a receive or send.
    void onComplete(const boost::system::error_code& ec, std::size_t bytes);
    // Handler of a wait deadline armed for the transfer `forGeneration`.
    void onTimeout(const boost::system::error_code& ec, uint32_t forGeneration);
};

namespace impl {

// The bytes of a receive buffer: a vector of bytes whose growth leaves the new bytes as they
// are instead of zero-filling them. A receive buffer is only read where a transfer wrote, and the
// pages of a large buffer that no bytes reached stay untouched, so they cost no resident memory
// (an idle client session keeps 13 MiB of receives queued).
class ReceiveStorage {
  public:
    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

    // Room for n bytes; the bytes held so far are kept.
    void reserve(std::size_t n) {
        if (n <= capacity_) {
            return;
        }
        std::unique_ptr<uint8_t[]> grown(new uint8_t[n]);
        if (size_ > 0) {
            std::memcpy(grown.get(), bytes_.get(), size_);
        }
        bytes_ = std::move(grown);
        capacity_ = n;
    }

    // Holds n bytes; bytes beyond the old size are left unwritten.
    void resize(std::size_t n) {
        reserve(n);
        size_ = n;
    }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

enum class TransferDirection { read, write };

// Waits for the transfer recorded in `event` (see waitAsync).
template <typename Handle>
void waitTransfer(Handle& handle, const std::shared_ptr<EventHandleTCPIP>& event,
                  bool& timeoutLogged, TransferDirection direction);

// Waits without a deadline until the transfer has finished; after the give-up limit the socket's
// transfers are cancelled so that the wait ends.
template <typename Handle>
void drainTransfer(Handle& handle, EventHandleTCPIP& event);

void startReceive(HandleTCPIP& handle, uint8_t* data, std::size_t size,
                  const std::shared_ptr<EventHandleTCPIP>& event);
// Sends every byte of the `count` buffers from `first`; the list must outlive the transfer.
void startSend(HandleTCPIP& handle, const boost::asio::mutable_buffer* first, std::size_t count,
               const std::shared_ptr<EventHandleTCPIP>& event);

// Throw the exception of a failed read / write for a non-zero error value; return for 0.
void checkReadResult(int64_t error);
void checkWriteResult(int64_t error);

// What a read and a write buffer share: the handle, the completion record and the pending flag.
template <typename Handle>
class TimedTransfer {
  public:
    void setHandle(std::shared_ptr<Handle> handle) { handle_ = std::move(handle); }

    bool isPending() const { return pending_; }
    // The completion handler of the last transfer has run.
    bool isFinished() const { return event_->finished.load(std::memory_order_acquire); }
    const std::shared_ptr<Handle>& handle() const { return handle_; }
    const EventHandleTCPIP& event() const { return *event_; }

  protected:
    TimedTransfer() : event_(std::make_shared<EventHandleTCPIP>()) {}

    // Collects the transfer started last (without a pending transfer: the last one again) and
    // returns its error value, 0 for success.
    int64_t collect(TransferDirection direction) {
        if (pending_) {
            pending_ = false;
            waitTransfer(*handle_, event_, timeoutLogged_, direction);
        }
        return event_->error.load(std::memory_order_relaxed);
    }

    bool pending_ = false;
    bool timeoutLogged_ = false;
    std::shared_ptr<Handle> handle_;
    std::shared_ptr<EventHandleTCPIP> event_;
};

}  // namespace impl

// One asynchronous receive into a byte vector that only grows. The owner sets the handle and
// the capacity, starts reads with readAsync, drives the handle's loop and collects each read with
// waitAsync; the consumer then decodes from position() to size() and clears the buffer.
template <typename Protocol, typename Hardware>
class ReadBuffer_TCPIP : public std::enable_shared_from_this<ReadBuffer_TCPIP<Protocol, Hardware>>,
                         public impl::TimedTransfer<typename Hardware::Handle>,
                         public ReadCursor {
  public:
    using Handle = typename Hardware::Handle;

    ReadBuffer_TCPIP() = default;

    // A receive still in flight writes into `data`: wait for it before releasing the memory.
    ~ReadBuffer_TCPIP() {
        try {
            drainPending();
        } catch (...) {
            // A failing event loop at teardown leaves nothing to wait for.
        }
    }

    ReadBuffer_TCPIP(const ReadBuffer_TCPIP&) = delete;
    ReadBuffer_TCPIP& operator=(const ReadBuffer_TCPIP&) = delete;

    // Largest read this buffer accepts; reserves that much.
    void setCapacity(uint64_t n) {
        capacity_ = n;
        data_.reserve(n);
        position_ = 0;
    }

    // Starts one receive of at most n bytes; the result is never ready on return.
    bool readAsync(uint64_t n) {
        if (pending_) {
            impl::throwTransferPending();
        }
        if (n > capacity_) {
            impl::throwTooLarge();
        }
        if (!handle_) {
            impl::throwNoHandle();
        }
        size_ = n;
        if (data_.size() < n) {
            data_.resize(n);
        }
        position_ = 0;
        event_->reset();
        impl::startReceive(*handle_, data_.data(), n, event_);
        pending_ = true;
        return false;
    }

    // Collects the transfer started last (without a pending transfer: its result again).
    void waitAsync() {
        const int64_t error = this->collect(impl::TransferDirection::read);
        position_ = 0;
        if (error == 0) {
            size_ = event_->bytesTransferred.load(std::memory_order_relaxed);
            if (data_.size() < size_) {
                data_.resize(size_);
            }
            return;
        }
        size_ = 0;
        impl::checkReadResult(error);
    }

    // Waits until a started transfer has finished; pending stays as it is.
    void drainPending() {
        if (pending_ && handle_) {
            impl::drainTransfer(*handle_, *event_);
        }
    }

    // size(): while pending the bytes asked for, after a wait the bytes received.
    uint8_t* data() { return data_.data(); }
    const uint8_t* data() const { return data_.data(); }
    // Bytes of storage behind data(): at least the largest read started so far.
    std::size_t storageSize() const { return data_.size(); }
    uint64_t capacity() const { return capacity_; }

  private:
    using impl::TimedTransfer<Handle>::pending_;
    using impl::TimedTransfer<Handle>::handle_;
    using impl::TimedTransfer<Handle>::event_;

    impl::ReceiveStorage data_;
    uint64_t capacity_ = 0;
};

// One asynchronous gathered send. Its own byte vector is for owners that copy into it; the
// gathered sends of this system pass their own buffer list, which (with the memory it points to)
// must stay untouched until waitAsync has returned.
template <typename Protocol, typename Hardware>
class WriteBuffer_TCPIP
    : public std::enable_shared_from_this<WriteBuffer_TCPIP<Protocol, Hardware>>,
      public impl::TimedTransfer<typename Hardware::Handle> {
  public:
    using Handle = typename Hardware::Handle;

    explicit WriteBuffer_TCPIP(uint64_t capacity = 0) : capacity_(capacity) {
        if (capacity_ > 0) {
            data_.reserve(capacity_);
        }
    }

    // A send in flight is neither waited for nor cancelled: its owner keeps the memory alive.
    ~WriteBuffer_TCPIP() = default;

    WriteBuffer_TCPIP(const WriteBuffer_TCPIP&) = delete;
    WriteBuffer_TCPIP& operator=(const WriteBuffer_TCPIP&) = delete;

    // Starts one send of every byte of the list; the result is never ready on return.
    bool writeAsync(const std::vector<boost::asio::mutable_buffer>& buffers) {
        if (pending_) {
            impl::throwTransferPending();
        }
        if (!handle_) {
            impl::throwNoHandle();
        }
        event_->reset();
        impl::startSend(*handle_, buffers.data(), buffers.size(), event_);
        pending_ = true;
        return false;
    }

    // Collects the send started last (without a pending send: its result again).
    void waitAsync() {
        const int64_t error = this->collect(impl::TransferDirection::write);
        if (error == 0) {
            data_.clear();
            return;
        }
        impl::checkWriteResult(error);
    }

    std::vector<uint8_t>& data() { return data_; }
    uint64_t capacity() const { return capacity_; }

  private:
    using impl::TimedTransfer<Handle>::pending_;
    using impl::TimedTransfer<Handle>::handle_;
    using impl::TimedTransfer<Handle>::event_;

    std::vector<uint8_t> data_;
    uint64_t capacity_ = 0;
};

}  // namespace talvo
