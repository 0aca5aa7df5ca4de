#pragma once
// USB bulk buffers: each carries one overlapped bulk transfer at a time between the host and an
// instrument. A read buffer receives into its own byte vector; a write buffer sends its own bytes
// (WinUSB) or the caller's (UMDF). readAsync / writeAsync start a transfer, waitAsync collects it:
// the wait goes in rounds, handling completions inside each round, and acts on a transfer that
// is overdue after 200 rounds (the pipe is aborted, or the device's I/O cancelled again every
// round). Errors become QVIOException's family with the Windows numbers of ErrorCodes.h.
//
//   instance                          round   overdue action
//   ReadBuffer_WinUSB  (pipe 0x86)    100 ms  abort the pipe once, then collect
//   WriteBuffer_WinUSB (pipe 0x02)     10 ms  abort the pipe once, then collect
//   ReadBuffer_USBUMDF                 10 ms  cancel the device's I/O every further round
//   WriteBuffer_USBUMDF                10 ms  cancel the device's I/O every further round
//
// A transfer's memory is never released while the transfer may still write into it: a transfer
// that does not end when cancelled hands its memory to its completion record, which lives until
// the USB layer has seen the transfer complete.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/IOBufferErrors.h"
#include "io/KestaDriverPort.h"
#include "io/ProtocolTags.h"
#include "io/ReadCursor.h"
#include "io/UsbBackend.h"

namespace talvo {

// The opened WinUSB device of one instrument, shared by its interface and every buffer; the
// device is released with its last holder.
class Handle_WinUSB {
  public:
    explicit Handle_WinUSB(std::unique_ptr<UsbDevice> device) : device_(std::move(device)) {}
    UsbDevice& device() const { return *device_; }
    OverlappedFile& file() const { return *device_; }

  private:
    std::unique_ptr<UsbDevice> device_;
};

// The opened device file of a Kesta instrument, shared like Handle_WinUSB.
class Handle_USBUMDF {
  public:
    explicit Handle_USBUMDF(std::unique_ptr<KestaDriverFile> file) : file_(std::move(file)) {}
    KestaDriverFile& driver() const { return *file_; }
    OverlappedFile& file() const { return *file_; }

  private:
    std::unique_ptr<KestaDriverFile> file_;
};

// The completion records: an OVERLAPPED record and its event, one per buffer.
using EventHandle_WinUSB = OverlappedEvent;
using EventHandle_USBUMDF = OverlappedEvent;

namespace impl {

enum class OverdueAction {
    abortPipe,  // WinUsb_AbortPipe once; when it succeeds the result is collected
    cancelIo,   // CancelIo on the device, repeated every further round
};

// How one buffer instance waits.
struct UsbWaitPolicy {
    std::chrono::milliseconds round;
    OverdueAction overdue;
    const char* overdueSuffix;  // follows the round count in the overdue line
    const char* waitFailure;    // logged and thrown when a wait fails; null: waits are not checked
};

// Rounds after which a transfer is overdue.
constexpr int kOverdueRounds = 200;
// Sleeps of 100 ms after which a cancel is given up.
constexpr int kCancelSleeps = 11;
constexpr std::chrono::milliseconds kCancelSleep{100};

// Waits for the pending transfer of `event` round by round, acts on it when overdue, then
// collects its result: returns the result's error (0 = success). A failed wait is logged and
// thrown as QVIOInternalException with the policy's text.
int waitOverlapped(OverlappedFile& file, UsbDevice* device, uint8_t pipe, OverlappedEvent& event,
                   const UsbWaitPolicy& policy);

// Cancels the pending transfer of `event` and waits (11 sleeps of 100 ms at most) until it has
// ended. Returns false, after the log line, when it did not end.
bool cancelOverlapped(OverlappedFile& file, OverlappedEvent& event);

// Message of a transfer call's error: `format` holds one "%d".
std::string errorText(const char* format, int error);

}  // namespace impl

// Bulk pipes of a Vorn instrument over WinUSB.
struct HardwareVornUSB {
    using Handle = Handle_WinUSB;
    static constexpr uint8_t kReadPipe = 0x86;
    static constexpr uint8_t kWritePipe = 0x02;
    static constexpr bool kUsesPipe = true;
    static constexpr impl::UsbWaitPolicy kReadPolicy{
        std::chrono::milliseconds(100), impl::OverdueAction::abortPipe, "00ms) during bulk read.",
        "WaitForSingleObject failed during read (20s). This should never happen."};
    static constexpr impl::UsbWaitPolicy kWritePolicy{
        std::chrono::milliseconds(10), impl::OverdueAction::abortPipe, "0ms) during bulk write.",
        "WaitForSingleObject failed during write (2s). This should never happen."};

    static UsbDevice* device(const Handle& handle) { return &handle.device(); }
    static int startRead(const Handle& handle, uint8_t pipe, uint8_t* data, uint32_t size,
                         const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) {
        return handle.device().startBulk(pipe, data, size, event, transferred);
    }
    static int startWrite(const Handle& handle, uint8_t pipe, const uint8_t* data, uint32_t size,
                          const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) {
        return handle.device().startBulk(pipe, const_cast<uint8_t*>(data), size, event,
                                         transferred);
    }
};

// Bulk streams of a Kesta instrument through its driver.
struct HardwareKestaUSB {
    using Handle = Handle_USBUMDF;
    static constexpr uint8_t kReadPipe = 0;
    static constexpr uint8_t kWritePipe = 0;
    static constexpr bool kUsesPipe = false;
    static constexpr impl::UsbWaitPolicy kReadPolicy{
        std::chrono::milliseconds(10), impl::OverdueAction::cancelIo, "0ms) during bulk read.",
        "WaitForSingleObject failed during read (2s). This should never happen."};
    static constexpr impl::UsbWaitPolicy kWritePolicy{
        std::chrono::milliseconds(10), impl::OverdueAction::cancelIo, "0ms) during bulk write.",
        "WaitForSingleObject failed during write (2s). This should never happen."};

    static UsbDevice* device(const Handle&) { return nullptr; }
    static int startRead(const Handle& handle, uint8_t, uint8_t* data, uint32_t size,
                         const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) {
        return handle.driver().readFile(data, size, event, transferred);
    }
    static int startWrite(const Handle& handle, uint8_t, const uint8_t* data, uint32_t size,
                          const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) {
        return handle.driver().writeFile(data, size, event, transferred);
    }
};

namespace impl {

// What every USB buffer has: the device handle, the completion record and the pending flag.
template <typename Hardware>
class UsbTransfer {
  public:
    using Handle = typename Hardware::Handle;

    void setHandle(std::shared_ptr<Handle> handle) { handle_ = std::move(handle); }
    const std::shared_ptr<Handle>& handle() const { return handle_; }
    bool isPending() const { return pending_; }
    // A transfer was started and its record still reads pending (the completion has not been
    // handled yet).
    bool isRunning() const { return pending_ && event_->isPending(); }
    const OverlappedEvent& event() const { return *event_; }
    uint8_t pipe() const { return pipe_; }

  protected:
    UsbTransfer(uint8_t pipe, uint64_t capacity)
        : pipe_(pipe), capacity_(capacity), event_(std::make_shared<OverlappedEvent>()) {
        data_.reserve(capacity_);
    }
    ~UsbTransfer() = default;

    void requireHandle() const {
        if (!handle_) {
            throwNoHandle();
        }
    }

    // Waits for the pending transfer. One that has not ended when the wait gives up (a failed
    // wait) keeps its memory and record, as in `cancel`.
    int wait(const UsbWaitPolicy& policy) {
        try {
            const int error =
                waitOverlapped(handle_->file(), Hardware::device(*handle_), pipe_, *event_, policy);
            abandonIfRunning();
            return error;
        } catch (...) {
            abandonIfRunning();
            throw;
        }
    }

    void abandonIfRunning() {
        if (event_->isPending()) {
            abandon(&data_);
        }
    }

    void abandon(std::vector<uint8_t>* transferMemory) {
        if (transferMemory != nullptr) {
            event_->keepMemory(std::move(*transferMemory));
            *transferMemory = std::vector<uint8_t>();
            transferMemory->reserve(capacity_);
        }
        event_ = std::make_shared<OverlappedEvent>();
    }

    // Cancels a pending transfer and forgets it. One that does not end keeps the memory it may
    // still write into, together with its record; the buffer goes on with fresh ones.
    void cancel(std::vector<uint8_t>* transferMemory) {
        if (!pending_) {
            return;
        }
        if (!cancelOverlapped(handle_->file(), *event_)) {
            abandon(transferMemory);
        }
        pending_ = false;
    }

    uint8_t pipe_;
    uint64_t capacity_;
    bool pending_ = false;
    std::vector<uint8_t> data_;
    std::shared_ptr<Handle> handle_;
    std::shared_ptr<OverlappedEvent> event_;
};

// Log lines and exceptions of the buffers, out of line.
struct UsbBufferReport {
    static void timeoutInReadAsync(uint64_t dataSize, uint64_t size);
    [[noreturn]] static void throwReadTimeout(const char* where);
    [[noreturn]] static void throwReadError(const char* format, int error);
    static void logStatusOnSuccess(uint32_t status, uint64_t overlappedSize, uint64_t transferred);
    [[noreturn]] static void throwWriteTimeout(const char* text);
    [[noreturn]] static void throwWriteError(const char* format, int error);
    // Logs an exception caught while a buffer cancelled its transfer on the way out.
    static void logCancelFailure(std::exception_ptr failure) noexcept;
};

}  // namespace impl

// One overlapped bulk read into the buffer's byte vector. The owner hands it the device handle
// and a capacity, starts reads with readAsync and collects each with waitAsync; the consumer then
// decodes from position() to size() and clears the buffer when it has used every byte.
template <typename Protocol, typename Hardware>
class ReadBuffer_USB : public impl::UsbTransfer<Hardware>, public ReadCursor {
    using Base = impl::UsbTransfer<Hardware>;

  public:
    ReadBuffer_USB() : Base(Hardware::kReadPipe, 0) {}

    // Cancels a pending read; its memory is kept while the read may still write into it.
    ~ReadBuffer_USB() {
        try {
            cancelPending();
        } catch (...) {
            impl::UsbBufferReport::logCancelFailure(std::current_exception());
        }
    }

    ReadBuffer_USB(const ReadBuffer_USB&) = delete;
    ReadBuffer_USB& operator=(const ReadBuffer_USB&) = delete;

    // Largest read the buffer accepts; reserves that much and rewinds.
    void setCapacity(uint64_t n) {
        this->capacity_ = n;
        this->data_.reserve(n);
        position_ = 0;
    }

    // size = n, growing the bytes to n (new bytes are zero), and rewinds.
    void setSize(uint64_t n) {
        size_ = n;
        if (this->data_.size() < n) {
            this->data_.resize(n);
        }
        position_ = 0;
    }

    // Starts a read of `n` bytes: true when it completed at once, false while it runs.
    bool readAsync(uint64_t n) {
        if (this->pending_) {
            impl::throwTransferPending();
        }
        if (n > this->capacity_) {
            impl::throwTooLarge();
        }
        this->requireHandle();
        this->event_->prepare();
        setSize(n);
        uint32_t transferred = 0;
        const int error = Hardware::startRead(*this->handle_, this->pipe_, this->data_.data(),
                                              static_cast<uint32_t>(n), this->event_, transferred);
        if (error == platform::winerror::kSuccess) {
            setFilled(transferred);
            return true;
        }
        if (error == platform::winerror::kIoPending) {
            this->pending_ = true;
            return false;
        }
        if (error == platform::winerror::kSemaphoreTimeout) {
            impl::UsbBufferReport::timeoutInReadAsync(this->data_.size(), size_);
            setSize(transferred);
            impl::UsbBufferReport::throwReadTimeout("Read timeout during readAsync().");
        }
        clear();
        impl::UsbBufferReport::throwReadError("Read error %d during readAsync().", error);
    }

    // Collects the pending read (without one: only rewinds).
    void waitAsync() {
        if (!this->pending_) {
            position_ = 0;
            return;
        }
        this->pending_ = false;
        const int error = this->wait(Hardware::kReadPolicy);
        const uint64_t transferred = this->event_->transferred();
        if (error == platform::winerror::kSuccess) {
            if (this->event_->status() != 0) {
                impl::UsbBufferReport::logStatusOnSuccess(this->event_->status(), transferred,
                                                          transferred);
            }
            setSize(transferred);
            return;
        }
        if (error == platform::winerror::kSemaphoreTimeout) {
            setSize(transferred);
            impl::UsbBufferReport::throwReadTimeout("Read timeout during waitAsync().");
        }
        clear();
        impl::UsbBufferReport::throwReadError("Read error %d during waitAsync().", error);
    }

    // Cancels a pending read before the buffer goes away, and empties the buffer.
    void cancelPending() {
        this->cancel(&this->data_);
        clear();
    }

    // size(): while pending the bytes asked for, once collected the bytes received.
    uint8_t* data() { return this->data_.data(); }
    const uint8_t* data() const { return this->data_.data(); }
    // Bytes of storage behind data().
    uint64_t storageSize() const { return this->data_.size(); }
    uint64_t capacity() const { return this->capacity_; }
};

// One overlapped bulk write. The WinUSB instance sends its own byte vector, which the writer fills
// up to the capacity; the UMDF instance sends the caller's bytes.
template <typename Protocol, typename Hardware>
class WriteBuffer_USB : public impl::UsbTransfer<Hardware> {
    using Base = impl::UsbTransfer<Hardware>;

  public:
    static constexpr uint64_t kCapacity = 16384;

    WriteBuffer_USB() : Base(Hardware::kWritePipe, kCapacity) {}

    // Cancels a pending write; its memory is kept while the write may still read from it.
    ~WriteBuffer_USB() {
        try {
            this->cancel(&this->data_);
            this->data_.clear();
        } catch (...) {
            impl::UsbBufferReport::logCancelFailure(std::current_exception());
        }
    }

    WriteBuffer_USB(const WriteBuffer_USB&) = delete;
    WriteBuffer_USB& operator=(const WriteBuffer_USB&) = delete;

    // Sends the whole byte vector (WinUSB): true when it completed at once.
    bool writeAsync() {
        static_assert(Hardware::kUsesPipe, "the UMDF write sends the caller's bytes");
        return start(this->data_.data(), this->data_.size(), "Write timeout during writeAsync().",
                     "Write error %d during writeAsync().");
    }

    // Sends `count` bytes at `bytes` (UMDF), which stay valid until waitAsync has returned.
    bool writeAsync(const uint8_t* bytes, uint64_t count) {
        static_assert(!Hardware::kUsesPipe, "the WinUSB write sends its own bytes");
        return start(bytes, count, "Write timeout during waitAsync()",
                     "Write error %d during waitAsync().");
    }

    // Collects the pending write (without one: nothing).
    void waitAsync() {
        if (!this->pending_) {
            return;
        }
        this->pending_ = false;
        const int error = this->wait(Hardware::kWritePolicy);
        this->data_.clear();
        if (error == platform::winerror::kSuccess) {
            return;
        }
        if (error == platform::winerror::kSemaphoreTimeout) {
            impl::UsbBufferReport::throwWriteTimeout("Write timeout during waitAsync().");
        }
        impl::UsbBufferReport::throwWriteError("Write error %d during waitAsync().", error);
    }

    std::vector<uint8_t>& data() { return this->data_; }
    const std::vector<uint8_t>& data() const { return this->data_; }
    // The byte count of the transfer started last.
    uint64_t size() const { return size_; }
    uint64_t capacity() const { return this->capacity_; }

  private:
    bool start(const uint8_t* bytes, uint64_t count, const char* timeoutText,
               const char* errorFormat) {
        if (this->pending_) {
            impl::throwTransferPending();
        }
        this->requireHandle();
        size_ = count;
        this->event_->prepare();
        uint32_t transferred = 0;
        const int error =
            Hardware::startWrite(*this->handle_, this->pipe_, bytes, static_cast<uint32_t>(count),
                                 this->event_, transferred);
        if (error == platform::winerror::kIoPending) {
            this->pending_ = true;
            return false;
        }
        this->data_.clear();
        if (error == platform::winerror::kSuccess) {
            return true;
        }
        if (error == platform::winerror::kSemaphoreTimeout) {
            impl::UsbBufferReport::throwWriteTimeout(timeoutText);
        }
        impl::UsbBufferReport::throwWriteError(errorFormat, error);
    }

    uint64_t size_ = 0;
};

template <typename Protocol, typename Hardware>
using ReadBuffer_WinUSB = ReadBuffer_USB<Protocol, Hardware>;
template <typename Protocol, typename Hardware>
using WriteBuffer_WinUSB = WriteBuffer_USB<Protocol, Hardware>;
template <typename Protocol, typename Hardware>
using ReadBuffer_USBUMDF = ReadBuffer_USB<Protocol, Hardware>;
template <typename Protocol, typename Hardware>
using WriteBuffer_USBUMDF = WriteBuffer_USB<Protocol, Hardware>;

}  // namespace talvo
