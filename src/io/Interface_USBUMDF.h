#pragma once
// Access to Kesta instruments through their vendor driver: finds the driver's device interfaces,
// opens one instrument as an overlapped device file and sends it the driver's two time-outs,
// carries out one control request (IOCTL) at a time, and owns the bulk buffers of a connected
// instrument (two read buffers of 131,072 bytes, two write buffers of 16,384 bytes). Owners: the
// Kesta device list (identifies idle instruments) and each connected instrument's I/O object.
//
// Control codes are CTL_CODE(0x4322, function, METHOD_BUFFERED, FILE_READ_ACCESS); every request
// has an 8-byte reply whose byte 1 is non-zero when the driver reports a failure:
//
//   0x43226004 0x801 versions         no input        2..5 version bytes, 6..7 u16 (6 high)
//   0x43226008 0x802 reset            [value]         status only
//   0x4322600C 0x803 start program    [len 0-7, 8-15, 16-23, mode]   status only
//   0x43226010 0x804 config status    no input        2 flags, 3..4 u16 count (3 low), 7 state
//   0x43226014 0x805 statistics       [selector & 0x7F]   2 (bits 4-6 pending), 3..4 u16 (3 high)
//   0x43226018 0x806 dummy read       no input        status only
//   0x4322601C 0x807 lock-in          [value]         status only
//   0x43226020 0x808 read register    [count 1..4, address]   4.. the register bytes
//   0x43226024 0x809 driver time-out 1  u32 ms x 10000  not examined
//   0x43226028 0x80A driver time-out 2  u32 ms x 10000  not examined
//   0x43226030 0x80C vendor reset     [value]         status only

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/IOBuffer_USB.h"
#include "io/KestaDriverPort.h"

namespace talvo {

constexpr uint32_t kestaControlCode(uint32_t function) {
    return (0x4322u << 16) | (1u << 14) | (function << 2);
}

// One control request of the driver: the code is the type, the input bytes the instance.
template <uint32_t Code>
struct IOCTL {
    static constexpr uint32_t code = Code;
    std::vector<uint8_t> input;
};

constexpr uint32_t kIoctlGetVersions = kestaControlCode(0x801);
constexpr uint32_t kIoctlReset = kestaControlCode(0x802);
constexpr uint32_t kIoctlStartProgram = kestaControlCode(0x803);
constexpr uint32_t kIoctlGetConfigStatus = kestaControlCode(0x804);
constexpr uint32_t kIoctlGetStats = kestaControlCode(0x805);
constexpr uint32_t kIoctlDummyRead = kestaControlCode(0x806);
constexpr uint32_t kIoctlLockIn = kestaControlCode(0x807);
constexpr uint32_t kIoctlReadRegister = kestaControlCode(0x808);
constexpr uint32_t kIoctlDriverTimeout1 = kestaControlCode(0x809);
constexpr uint32_t kIoctlDriverTimeout2 = kestaControlCode(0x80A);
constexpr uint32_t kIoctlVendorReset = kestaControlCode(0x80C);

constexpr std::size_t kKestaReplySize = 8;
constexpr uint64_t kKestaReadCapacity = 131072;
constexpr uint32_t kKestaDefaultTimeoutMs = 2000;

class Interface_USBUMDF {
  public:
    using ReadBuffer = ReadBuffer_USBUMDF<ProtocolKesta, HardwareKestaUSB>;
    using WriteBuffer = WriteBuffer_USBUMDF<ProtocolKesta, HardwareKestaUSB>;

    // Makes the buffers and the first snapshot of the present instruments; a snapshot that
    // cannot be made throws QVIOInternalException.
    explicit Interface_USBUMDF(std::shared_ptr<KestaDriverPort> port = defaultKestaDriverPort());
    ~Interface_USBUMDF();

    Interface_USBUMDF(const Interface_USBUMDF&) = delete;
    Interface_USBUMDF& operator=(const Interface_USBUMDF&) = delete;

    // Device paths of the present instruments, in enumeration order (a fresh snapshot).
    std::vector<std::u16string> getDeviceList();
    // Opens the instrument with exactly this path among the last snapshot's, then sends the
    // driver the fourth and the fifth time-out.
    void openDevice(std::u16string path);
    // Empties the read buffers, releases the write buffers, cancels the device's I/O and
    // releases the device.
    void closeDevice();

    // One control request, synchronous for the caller; the reply's size on entry is the
    // output length. Failures: QVIOSizeException for a short reply that came at once,
    // QVIOTimeoutException (121) and QVIOInternalException (other errors) in the status form.
    template <uint32_t Code>
    void transferIOCTL(const IOCTL<Code>& request, std::vector<uint8_t>& reply) {
        transferIOCTL(Code, request.input, reply);
    }
    // The same with the code given at run time.
    void transferIOCTL(uint32_t code, const std::vector<uint8_t>& input,
                       std::vector<uint8_t>& reply);

    void setDriverTimeout1(uint32_t milliseconds);
    void setDriverTimeout2(uint32_t milliseconds);
    // Cancels the open device's pending I/O.
    void cancelReads();
    // Gives the open device to the write and the read buffers.
    void attachHandle();

    bool isOpen() const { return handle_ != nullptr; }
    ReadBuffer& readBuffer(std::size_t i) { return readBuffers_[i]; }
    // Null once the device has been closed.
    WriteBuffer* writeBuffer(std::size_t i) { return writeBuffers_[i].get(); }
    void swapWriteBuffers() { std::swap(writeBuffers_[0], writeBuffers_[1]); }
    // The five time-out values (milliseconds); the fourth and fifth go to the driver.
    uint32_t timeout(std::size_t i) const { return timeouts_[i]; }
    void setTimeout(std::size_t i, uint32_t milliseconds) { timeouts_[i] = milliseconds; }

  private:
    void setDriverTimeout(uint32_t code, uint32_t milliseconds);

    std::shared_ptr<Handle_USBUMDF> handle_;
    const UsbGuid* guid_ = &kKestaInterfaceGuid;
    std::shared_ptr<KestaDriverPort> port_;
    std::unique_ptr<KestaDeviceSet> deviceInfo_;
    std::array<std::unique_ptr<WriteBuffer>, 2> writeBuffers_;
    std::array<ReadBuffer, 2> readBuffers_;
    std::array<uint32_t, 5> timeouts_;
    std::shared_ptr<OverlappedEvent> ioctlEvent_;
};

// Sends one request with an 8-byte reply of zeros and checks reply byte 1: a refusal throws
// QVIOInternalException with `failure` (the class's default text when null). Returns the reply.
std::vector<uint8_t> kestaRequest(Interface_USBUMDF& usb, uint32_t code, std::vector<uint8_t> input,
                                  const char* failure);

template <uint32_t Code>
std::vector<uint8_t> kestaRequest(Interface_USBUMDF& usb, const IOCTL<Code>& request,
                                  const char* failure) {
    return kestaRequest(usb, Code, request.input, failure);
}

// Reads out.size() register bytes (fewer than 256) from `address` on, in requests of at most 4
// bytes: [count, address + offset], the bytes coming back from reply byte 4 on. The address is
// 8 bits wide and wraps.
void readKestaRegisters(Interface_USBUMDF& usb, uint8_t address, std::vector<uint8_t>& out);

}  // namespace talvo
