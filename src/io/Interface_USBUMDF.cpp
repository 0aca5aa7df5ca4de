/*
 * Drives the Kesta vendor driver through a port. The constructor sizes the two read buffers, makes
 * two write buffers and takes a first snapshot of the present device interfaces, which openDevice
 * then searches for the path. Opening is followed by two control requests that set the driver's
 * time-outs. Every control request goes through transferIOCTL, which uses one shared overlapped
 * event and waits for the reply. kestaRequest and readKestaRegisters build on it and check the
 * driver's failure byte.
 */
#include "io/Interface_USBUMDF.h"

#include <algorithm>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace winerror = platform::winerror;

namespace {

// A control request waits in rounds of 10 ms and cancels the device's I/O at every round once
// it is overdue; the wait's own result is not used.
constexpr impl::UsbWaitPolicy kIoctlPolicy{
    std::chrono::milliseconds(10), impl::OverdueAction::cancelIo, "0ms) during IOCTL.", nullptr};

// A semaphore time-out becomes a QVIOTimeoutException. Every other code becomes a
// QVIOInternalException carrying that code.
[[noreturn]] void throwTransferError(int error) {
    if (error == winerror::kSemaphoreTimeout) {
        QV_THROW(QVIOTimeoutException(static_cast<uint32_t>(error)));
    }
    QV_THROW(QVIOInternalException(static_cast<uint32_t>(error)));
}

}  // namespace

Interface_USBUMDF::Interface_USBUMDF(std::shared_ptr<KestaDriverPort> port)
    : port_(std::move(port)), ioctlEvent_(std::make_shared<OverlappedEvent>()) {
    for (auto& buffer : writeBuffers_) {
        buffer = std::make_unique<WriteBuffer>();
    }
    // Every slot starts at the default; openDevice sends slots 3 and 4 to the driver.
    timeouts_.fill(kKestaDefaultTimeoutMs);
    deviceInfo_ = port_->presentInterfaces();
    for (auto& buffer : readBuffers_) {
        buffer.setCapacity(kKestaReadCapacity);
    }
}

Interface_USBUMDF::~Interface_USBUMDF() {
    closeDevice();
}

std::vector<std::u16string> Interface_USBUMDF::getDeviceList() {
    deviceInfo_ = port_->presentInterfaces();
    return impl::deviceInterfacePaths(*deviceInfo_);
}

void Interface_USBUMDF::openDevice(std::u16string path) {
    // The path is looked up in the last snapshot, so the constructor or getDeviceList must have
    // seen the instrument.
    handle_ = std::make_shared<Handle_USBUMDF>(impl::openDeviceInterface(*deviceInfo_, path));
    // Both requests need the handle just set; if one fails, openDevice throws with handle_ already
    // holding the device.
    setDriverTimeout1(timeouts_[3]);
    setDriverTimeout2(timeouts_[4]);
}

void Interface_USBUMDF::closeDevice() {
    try {
        for (auto& buffer : readBuffers_) {
            buffer.clear();
        }
        for (auto& buffer : writeBuffers_) {
            buffer.reset();
        }
        // cancelReads does nothing without a handle, so it runs here while handle_ is still set.
        cancelReads();
    } catch (const QVIOException& e) {
        impl::logCancelException(e.what());
    }
    handle_.reset();
}

void Interface_USBUMDF::cancelReads() {
    if (!handle_) {
        return;
    }
    // A failed cancel is only logged, so closing goes on.
    const int error = handle_->file().cancelIo(nullptr);
    if (error != winerror::kSuccess) {
        QV_LOG(error) << impl::errorText("Error %d during read cancel.", error);
    }
}

void Interface_USBUMDF::attachHandle() {
    for (auto& buffer : writeBuffers_) {
        if (buffer) {
            buffer->setHandle(handle_);
        }
    }
    for (auto& buffer : readBuffers_) {
        buffer.setHandle(handle_);
    }
}

void Interface_USBUMDF::setDriverTimeout(uint32_t code, uint32_t milliseconds) {
    const uint32_t units = milliseconds * 10000;  // units of 100 ns
    // Sent as four bytes, low byte first; 2000 ms gives 20,000,000 units.
    std::vector<uint8_t> input{static_cast<uint8_t>(units), static_cast<uint8_t>(units >> 8),
                               static_cast<uint8_t>(units >> 16),
                               static_cast<uint8_t>(units >> 24)};
    std::vector<uint8_t> reply(kKestaReplySize, 0);
    transferIOCTL(code, input, reply);
}

void Interface_USBUMDF::setDriverTimeout1(uint32_t milliseconds) {
    setDriverTimeout(kIoctlDriverTimeout1, milliseconds);
}

void Interface_USBUMDF::setDriverTimeout2(uint32_t milliseconds) {
    setDriverTimeout(kIoctlDriverTimeout2, milliseconds);
}

void Interface_USBUMDF::transferIOCTL(uint32_t code, const std::vector<uint8_t>& input,
                                      std::vector<uint8_t>& reply) {
    // With no open device the call fails as an invalid handle, through the same path as a driver
    // error.
    if (!handle_) {
        throwTransferError(winerror::kInvalidHandle);
    }
    // The driver may use both areas until the request has ended: they are our own, so that a
    // request that does not end can keep them.
    std::vector<uint8_t> in = input;
    std::vector<uint8_t> out = reply;
    // The shared event is reset before each request, which may complete at once or pend.
    ioctlEvent_->prepare();
    uint32_t returned = 0;
    const int started = handle_->driver().deviceIoControl(
        code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
        out.empty() ? nullptr : out.data(), static_cast<uint32_t>(out.size()), ioctlEvent_,
        returned);
    if (started == winerror::kSuccess) {
        // A request that finished at once must fill the whole reply area, so a short reply throws.
        if (returned != out.size()) {
            QV_THROW(QVIOSizeException("Register read with IOCTL returned not enough data."));
        }
        reply = std::move(out);
        return;
    }
    if (started != winerror::kIoPending) {
        throwTransferError(started);
    }
    // Waits in 10 ms rounds, cancelling the device's I/O once overdue; afterwards the event tells
    // whether the request really ended.
    const int error = impl::waitOverlapped(handle_->file(), nullptr, 0, *ioctlEvent_, kIoctlPolicy);
    // Still pending after the wait: the driver may yet write into both areas. They go to the
    // event, which is abandoned and replaced, and the call fails; a wait that reported success
    // counts as aborted.
    if (ioctlEvent_->isPending()) {
        ioctlEvent_->keepMemory(std::move(in));
        ioctlEvent_->keepMemory(std::move(out));
        ioctlEvent_ = std::make_shared<OverlappedEvent>();
        throwTransferError(error == winerror::kSuccess ? winerror::kOperationAborted : error);
    }
    if (error != winerror::kSuccess) {
        throwTransferError(error);
    }
    // The reply is replaced only on success, so after any throw the caller's reply keeps what it
    // held on entry.
    reply = std::move(out);
}

std::vector<uint8_t> kestaRequest(Interface_USBUMDF& usb, uint32_t code, std::vector<uint8_t> input,
                                  const char* failure) {
    std::vector<uint8_t> reply(kKestaReplySize, 0);
    usb.transferIOCTL(code, input, reply);
    // Byte 1 of the reply is the driver's failure flag.
    if (reply[1] != 0) {
        if (failure == nullptr) {
            QV_THROW(QVIOInternalException());
        }
        QV_THROW(QVIOInternalException(failure));
    }
    return reply;
}

void readKestaRegisters(Interface_USBUMDF& usb, uint8_t address, std::vector<uint8_t>& out) {
    // At most 255 bytes are read; bytes of out beyond that stay as they were.
    const std::size_t size = std::min<std::size_t>(out.size(), 255);
    for (std::size_t offset = 0; offset < size; offset += 4) {
        // The last request may be shorter: for 10 bytes the counts are 4, 4 and 2 at offsets 0, 4
        // and 8. The address is cast to 8 bits, so it wraps.
        const auto count = static_cast<uint8_t>(std::min<std::size_t>(4, size - offset));
        const std::vector<uint8_t> reply =
            kestaRequest(usb, kIoctlReadRegister, {count, static_cast<uint8_t>(address + offset)},
                         "The IOCTL for reading device registers failed.");
        // Register bytes start at reply byte 4, so with at most 4 of them they fit the 8-byte
        // reply.
        std::copy(reply.begin() + 4, reply.begin() + 4 + count, out.begin() + offset);
    }
}

}  // namespace talvo
