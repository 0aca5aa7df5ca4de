/*
 * Wraps a USB backend for Vorn instruments. The constructor makes the two write buffers, sizes the
 * 256 read buffers and takes the first snapshot of interfaces with the Vorn GUID; openDevice opens
 * a path from the latest snapshot. After opening, attachHandle passes the shared handle to every
 * buffer, and log sets and reports the pipe policies. Control transfers run on the open device and
 * throw on any backend error. closeDevice empties reads and drops writes before the handle is
 * released.
 */
#include "io/Interface_WinUSB.h"

#include <cstdio>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace winerror = platform::winerror;

Interface_WinUSB::Interface_WinUSB(std::shared_ptr<UsbBackend> backend)
    : backend_(std::move(backend)) {
    for (auto& buffer : writeBuffers_) {
        buffer = std::make_unique<WriteBuffer>();
    }
    for (auto& buffer : readBuffers_) {
        buffer.setCapacity(kWinUsbBufferCapacity);
    }
    // The snapshot is kept so that openDevice can find paths in it.
    deviceSet_ = backend_->presentInterfaces(*guid_);
}

Interface_WinUSB::~Interface_WinUSB() {
    closeDevice();
}

std::vector<std::u16string> Interface_WinUSB::getDeviceList() {
    deviceSet_ = backend_->presentInterfaces(*guid_);
    return impl::deviceInterfacePaths(*deviceSet_);
}

void Interface_WinUSB::openDevice(std::u16string path) {
    handle_ = std::make_shared<Handle_WinUSB>(impl::openDeviceInterface(*deviceSet_, path));
}

void Interface_WinUSB::closeDevice() {
    try {
        for (auto& buffer : readBuffers_) {
            buffer.clear();
        }
        for (auto& buffer : writeBuffers_) {
            // Write slots become null here, which attachHandle and writeBuffer callers must allow
            // for.
            buffer.reset();
        }
    } catch (const QVIOException& e) {
        impl::logCancelException(e.what());
    }
    handle_.reset();
}

void Interface_WinUSB::log() {
    UsbDevice* device = this->device();
    uint8_t speed = 0;
    // A closed device is reported with the same error as a failed speed query.
    if (device == nullptr || device->querySpeed(speed) != winerror::kSuccess) {
        QV_THROW(QVIOInternalException("Error getting device speed."));
    }
    switch (speed) {
        case 1:
            QV_LOG(status) << "USB Low Speed mode detected.";
            break;
        case 2:
            QV_LOG(status) << "USB Full Speed mode detected.";
            break;
        // Zero is treated as an unknown speed and ends the setup with an exception.
        case 0:
            QV_THROW(QVIOInternalException("Unknown USB bus speed."));
        default:
            // High speed and every faster bus (USB 3 SuperSpeed and SuperSpeedPlus), as WinUSB
            // reports them too.
            QV_LOG(status) << "USB High Speed mode detected.";
            break;
    }
    // Raw I/O is set only on the read pipe, while auto-clearing of stalls is set on both pipes.
    if (device->setRawIo(kVornReadPipe) != winerror::kSuccess) {
        QV_THROW(QVIOInternalException("Error setting pipe policy raw_io."));
    }
    uint32_t transferSize = 0;
    if (device->maximumTransferSize(kVornReadPipe, transferSize) != winerror::kSuccess) {
        QV_THROW(QVIOInternalException("Error getting pipe policy."));
    }
    char sizeText[16];
    // Prints eight hex digits, so 2097152 gives 0x00200000, which fits the 16-byte buffer.
    std::snprintf(sizeText, sizeof sizeText, "0x%08x", transferSize);
    QV_LOG(status) << "Transfer size: " << sizeText;
    if (device->setAutoClearStall(kVornReadPipe) != winerror::kSuccess ||
        device->setAutoClearStall(kVornWritePipe) != winerror::kSuccess) {
        QV_THROW(QVIOInternalException("Error setting pipe policy auto_clear_stall."));
    }
    uint8_t endpoints = 0;
    if (device->queryInterfaceSettings(0, endpoints) != winerror::kSuccess) {
        QV_THROW(QVIOInternalException("Error getting interface descriptor."));
    }
    // Endpoints of interface 0 are numbered from 0, and any failing query aborts the report.
    for (uint8_t i = 0; i < endpoints; ++i) {
        UsbPipeInfo pipe;
        if (device->queryPipe(0, i, pipe) != winerror::kSuccess) {
            QV_THROW(QVIOInternalException("Error getting pipe information."));
        }
        QV_LOG(debug) << "Pipe information: id: " << unsigned(pipe.pipeId)
                      << ", type: " << unsigned(pipe.pipeType)
                      << ", maxPacket: " << pipe.maximumPacketSize
                      << ", interval: " << unsigned(pipe.interval);
    }
}

void Interface_WinUSB::attachHandle() {
    for (auto& buffer : writeBuffers_) {
        // Skips slots that closeDevice emptied.
        if (buffer) {
            buffer->setHandle(handle_);
        }
    }
    for (auto& buffer : readBuffers_) {
        buffer.setHandle(handle_);
    }
}

void Interface_WinUSB::controlTransfer(bool out, uint8_t request, uint16_t value, uint16_t index,
                                       uint8_t* data, uint16_t length) {
    UsbSetupPacket setup;
    // These are vendor requests to the device: 0x40 for host-to-device and 0xC0 for
    // device-to-host.
    setup.requestType = out ? 0x40 : 0xC0;
    setup.request = request;
    setup.value = value;
    setup.index = index;
    setup.length = length;
    UsbDevice* device = this->device();
    uint32_t transferred = 0;
    // A closed device fails as an invalid handle, and the transferred count is not examined.
    const int error = device == nullptr ? winerror::kInvalidHandle
                                        : device->controlTransfer(setup, data, transferred);
    if (error != winerror::kSuccess) {
        QV_THROW(QVIOException(static_cast<uint32_t>(error)));
    }
}

}  // namespace talvo
