#pragma once
// Access to one Vorn instrument on USB at a time: finds the instruments by their device
// interface GUID, opens one by its device path, sets the pipe policies and reports the bus speed
// and pipes, exchanges the two vendor control requests, and closes it again. It owns the bulk
// buffers the instrument I/O reads and writes through: a ring of 256 read buffers (pipe 0x86) and
// two write buffers (pipe 0x02), 16,384 bytes each. Users: the Vorn USB device list (one for its
// life, opened briefly per probe) and each connected instrument's I/O (open for its life).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/IOBuffer_USB.h"
#include "io/UsbBackend.h"

namespace talvo {

// Device interface GUID of Vorn instruments {461498B6-D2FB-40C5-95DD-6E377F19F50E}.
constexpr UsbGuid kVornInterfaceGuid{
    0x461498B6, 0xD2FB, 0x40C5, {0x95, 0xDD, 0x6E, 0x37, 0x7F, 0x19, 0xF5, 0x0E}};

constexpr uint8_t kVornReadPipe = HardwareVornUSB::kReadPipe;
constexpr uint8_t kVornWritePipe = HardwareVornUSB::kWritePipe;
// Vendor requests of the instrument.
constexpr uint8_t kVendorRequestDeviceInfo = 0xC0;
constexpr uint8_t kVendorRequestAcquire = 0xC3;
constexpr std::size_t kWinUsbReadBuffers = 256;
constexpr std::size_t kWinUsbWriteBuffers = 2;
constexpr uint64_t kWinUsbBufferCapacity = 16384;

// Reply of the device-information request 0xC0, 52 bytes, little-endian:
//
//    0 unused   1 error code (0 = success)   2 information level   3 available interfaces
//    4 active interfaces   5 unused   6..11 identifier bytes   12 u32 serial
//   16 u32 hardware revision (bit 31 factory)   20 u32 firmware revision (bit 31 factory)
//   24 device IPv4, first octet first   28 host IPv4, first octet first
//   32 u64 option bits (SFC)   40 u32 device type   44 u32 minimum server revision
//   48 u32 feature-list length in bytes
//
// Fields from offset 16 on are valid from level 2, 32 from 3, 40 from 4, 44 from 5, 48 from 6.
struct _vendor_cmd_device_info_t {
    std::array<uint8_t, 52> bytes{};

    uint8_t errorCode() const { return bytes[1]; }
    uint8_t level() const { return bytes[2]; }
    uint8_t availableInterfaces() const { return bytes[3]; }
    uint8_t activeInterfaces() const { return bytes[4]; }
    uint8_t identifier(std::size_t i) const { return bytes[6 + i]; }
    uint32_t serial() const { return word(12); }
    uint32_t hardwareRevision() const { return word(16); }
    uint32_t firmwareRevision() const { return word(20); }
    const uint8_t* deviceAddress() const { return &bytes[24]; }
    const uint8_t* hostAddress() const { return &bytes[28]; }
    uint64_t optionBits() const { return uint64_t(word(32)) | (uint64_t(word(36)) << 32); }
    uint32_t deviceType() const { return word(40); }
    uint32_t minimumServerRevision() const { return word(44); }
    uint32_t featureListBytes() const { return word(48); }

  private:
    uint32_t word(std::size_t offset) const {
        return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
               uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
    }
};

// Reply of the acquire request 0xC3, 5 bytes:
//
//   0 unused   1 error code (0 = success)   2..3 unused
//   4 acquired: non-zero while the instrument keeps the connection for this host
struct _vendor_cmd_acquire_device_t {
    std::array<uint8_t, 5> bytes{};

    uint8_t errorCode() const { return bytes[1]; }
    uint8_t acquired() const { return bytes[4]; }
};

class Interface_WinUSB {
  public:
    using ReadBuffer = ReadBuffer_WinUSB<ProtocolVorn, HardwareVornUSB>;
    using WriteBuffer = WriteBuffer_WinUSB<ProtocolVorn, HardwareVornUSB>;

    // Makes the buffers and the first snapshot of the present instruments; a snapshot that
    // cannot be made throws QVIOInternalException.
    explicit Interface_WinUSB(std::shared_ptr<UsbBackend> backend = defaultUsbBackend());
    // Closes the device; the read buffers then cancel their pending reads.
    ~Interface_WinUSB();

    Interface_WinUSB(const Interface_WinUSB&) = delete;
    Interface_WinUSB& operator=(const Interface_WinUSB&) = delete;

    // Device paths of the present instruments, in enumeration order (a fresh snapshot).
    std::vector<std::u16string> getDeviceList();
    // Opens the instrument with exactly this path among the last snapshot's.
    void openDevice(std::u16string path);
    // Releases the write buffers and the device; read buffers are emptied.
    void closeDevice();
    // On the open device: bus speed, pipe policies, pipe list.
    void log();
    // Gives every buffer the current device handle.
    void attachHandle();

    // One vendor control transfer whose data stage is the record T (its `bytes`): request type
    // 0x40 when `out`, else 0xC0. The record is cleared first, so a short reply leaves zeros.
    template <typename T>
    void transferIOCTL(bool out, uint8_t request, uint16_t value, uint16_t index, T& data) {
        if (!out) {
            data = T();
        }
        controlTransfer(out, request, value, index, data.bytes.data(),
                        static_cast<uint16_t>(data.bytes.size()));
    }

    bool isOpen() const { return handle_ != nullptr; }
    ReadBuffer& readBuffer(std::size_t i) { return readBuffers_[i]; }
    const ReadBuffer& readBuffer(std::size_t i) const { return readBuffers_[i]; }
    // The write buffer of slot i; null once the device has been closed.
    WriteBuffer* writeBuffer(std::size_t i) { return writeBuffers_[i].get(); }
    // Exchanges the two write-buffer slots.
    void swapWriteBuffers() { std::swap(writeBuffers_[0], writeBuffers_[1]); }
    // The open device, for the completion handling of the instrument I/O; null while closed.
    UsbDevice* device() const { return handle_ ? &handle_->device() : nullptr; }

  private:
    void controlTransfer(bool out, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                         uint16_t length);

    std::shared_ptr<Handle_WinUSB> handle_;
    const UsbGuid* guid_ = &kVornInterfaceGuid;
    std::shared_ptr<UsbBackend> backend_;
    std::unique_ptr<UsbDeviceSet> deviceSet_;
    std::array<std::unique_ptr<WriteBuffer>, kWinUsbWriteBuffers> writeBuffers_;
    std::array<ReadBuffer, kWinUsbReadBuffers> readBuffers_;
};

}  // namespace talvo
