#include "io/IOVorn_USB.h"

#include <cstring>
#include <string>

#include "foundation/QVException.h"
#include "io/DeviceWire.h"

namespace talvo {

namespace {

// Bytes a request adds to a write buffer besides its payload: sync word and both headers.
constexpr std::size_t kRequestOverhead = kSyncSize + kPackageHeaderSize + kBlockHeaderSize;

void checkVendorError(uint8_t error) {
    if (error != 0) {
        QV_THROW(QVException("Error " + std::to_string(error) + " during vendor command."));
    }
}

}  // namespace

IOVorn_USB::IOVorn_USB(std::weak_ptr<DeviceID> id, std::shared_ptr<UsbBackend> backend)
    : usb_(std::move(backend)) {
    const std::shared_ptr<DeviceID> device = id.lock();
    usb_.openDevice(device ? device->getPath() : std::u16string());
    if (!isReady()) {
        QV_THROW(QVIOException("Device is not ready."));
    }
    usb_.attachHandle();
    usb_.log();
    serial_ = device->getSerial();
}

IOVorn_USB::~IOVorn_USB() = default;

bool IOVorn_USB::isReady() {
    _vendor_cmd_device_info_t info;
    usb_.transferIOCTL(false, kVendorRequestDeviceInfo, 0, 0, info);
    checkVendorError(info.errorCode());
    return info.level() > 1;
}

void IOVorn_USB::keepAlive(bool keep, uint64_t /*timestamp*/) {
    _vendor_cmd_acquire_device_t reply;
    usb_.transferIOCTL(false, kVendorRequestAcquire, keep ? 1 : 0, 0, reply);
    checkVendorError(reply.errorCode());
    if (acquired_ && reply.acquired() == 0) {
        QV_THROW(QVException("USB connection was terminated by the device."));
    }
    acquired_ = reply.acquired() != 0;
}

void IOVorn_USB::write(uint32_t address, RequestMode_enum mode, uint32_t count,
                       std::vector<uint8_t>& data, uint16_t id) {
    const bool read = isReadRequest(mode);
    const std::size_t payload = read ? 0 : data.size();
    // Decided before anything is queued: bytes beyond the last whole word would follow the
    // package unannounced and put the stream out of step.
    if (payload % 4 != 0) {
        QV_THROW(QVIOInternalException("Write data of " + std::to_string(payload) +
                                       " bytes is not a whole number of 32-bit words."));
    }
    // The limit counts both headers but not the sync word, as the instrument's buffer does.
    if (payload + kPackageHeaderSize + kBlockHeaderSize > kWinUsbBufferCapacity) {
        QV_THROW(QVIOException("Write buffer overflow."));
    }
    if (usb_.writeBuffer(0)->data().size() >= kWinUsbBufferCapacity) {
        flushWrites();
    }
    std::vector<uint8_t>& bytes = usb_.writeBuffer(0)->data();
    const std::size_t at = bytes.size();
    bytes.resize(at + kRequestOverhead + payload);
    encodePackageHeader(&bytes[at], requestWords(mode, payload),
                        static_cast<uint16_t>(packageCounter_));
    ++packageCounter_;
    encodeRequestHeader(&bytes[at + kSyncSize + kPackageHeaderSize], address, mode, count, payload,
                        id, 0);
    if (payload > 0) {
        std::memcpy(&bytes[at + kRequestOverhead], data.data(), payload);
    }
}

void IOVorn_USB::flushWrites() {
    if (usb_.writeBuffer(0)->data().empty()) {
        return;
    }
    usb_.writeBuffer(1)->waitAsync();
    usb_.swapWriteBuffers();
    Interface_WinUSB::WriteBuffer* filled = usb_.writeBuffer(1);
    if (!filled->writeAsync()) {
        filled->waitAsync();
    }
}

bool IOVorn_USB::isReadIdle() {
    return usb_.readBuffer(index_).size() == 0;
}

void IOVorn_USB::poll(std::vector<Seq_t>& out, std::vector<Seq_t>& /*second*/) {
    // Completions are handled here, on the polling thread: the layer has no thread of its own.
    usb_.device()->handleReadyEvents();
    if (isReadIdle()) {
        const uint64_t next = (index_ + 1) % kWinUsbReadBuffers;
        if (!usb_.readBuffer(next).isRunning()) {
            index_ = next;
            usb_.readBuffer(index_).waitAsync();
            uint32_t inFlight = 0;
            uint32_t ready = 0;
            for (uint64_t k = 1; k < kWinUsbReadBuffers; ++k) {
                Interface_WinUSB::ReadBuffer& entry =
                    usb_.readBuffer((index_ + k) % kWinUsbReadBuffers);
                if (entry.isRunning()) {
                    ++inFlight;
                } else if (entry.isPending() || entry.size() != 0) {
                    // Completed and not yet collected, or completed at once: its bytes wait.
                    ++ready;
                } else {
                    entry.readAsync(kWinUsbBufferCapacity);
                    ++inFlight;
                }
            }
            engine_.setReadQueue(inFlight, ready + 1);
        }
    }
    engine_.process(usb_.readBuffer(index_), out, index_);
}

IOStatistics IOVorn_USB::getStatistics(IOProtoType_enum kind) const {
    return engine_.getStatistics(kind);
}

}  // namespace talvo
