#pragma once
// The USB layer under the WinUSB access of Vorn instruments: a narrow interface that the bulk
// buffers (IOBuffer_USB.h) and Interface_WinUSB drive, implemented over libusb-1.0
// (UsbBackendLibusb.cpp) and, in the tests, by a scripted fake. It has no thread: completions are
// handled by whoever waits for them (waitEvent, handleReadyEvents). Every error it returns is a
// Windows number of platform/ErrorCodes.h (0 = success, 997 = started and still running).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/DeviceInterfaceSet.h"
#include "platform/ErrorCodes.h"

namespace talvo {

// A device interface GUID, fields as in its text form {data1-data2-data3-data4[0..1]-data4[2..7]}.
struct UsbGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    bool operator==(const UsbGuid& other) const {
        return data1 == other.data1 && data2 == other.data2 && data3 == other.data3 &&
               data4 == other.data4;
    }
    bool operator!=(const UsbGuid& other) const { return !(*this == other); }
};

// Pipe description of WinUsb_QueryPipe; the type is the USB transfer type (2 bulk).
struct UsbPipeInfo {
    uint8_t pipeType = 0;
    uint8_t pipeId = 0;
    uint16_t maximumPacketSize = 0;
    uint8_t interval = 0;
};

// Setup packet of a control transfer; `length` is the size of the data stage.
struct UsbSetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

// One opened USB interface (the device file and the WinUSB interface made from it). Destroying
// it releases the interface; the device itself stays open while a transfer still runs.
class UsbDevice : public OverlappedFile {
  public:
    // Bus speed: 0 unknown, 1 low, 2 full, 3 high; faster buses give higher values (libusb's
    // numbering: 4 SuperSpeed, 5 SuperSpeedPlus).
    virtual int querySpeed(uint8_t& speed) = 0;
    // Pipe policies.
    virtual int setRawIo(uint8_t pipe) = 0;
    virtual int maximumTransferSize(uint8_t pipe, uint32_t& bytes) = 0;
    virtual int setAutoClearStall(uint8_t pipe) = 0;
    // Number of endpoints of the claimed interface in the alternate setting.
    virtual int queryInterfaceSettings(uint8_t alternateSetting, uint8_t& endpointCount) = 0;
    virtual int queryPipe(uint8_t alternateSetting, uint8_t endpointIndex, UsbPipeInfo& pipe) = 0;
    // Synchronous control transfer whose data stage is the setup.length bytes at `data`.
    virtual int controlTransfer(const UsbSetupPacket& setup, uint8_t* data,
                                uint32_t& transferred) = 0;
    // Starts a bulk transfer of `length` bytes on `pipe` (device to host when bit 7 is set);
    // `data` must stay valid until `event` has completed. Returns 0 when it completed at once
    // (`transferred` set), 997 when it runs on, or the error of a transfer that did not start.
    virtual int startBulk(uint8_t pipe, uint8_t* data, uint32_t length,
                          const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) = 0;
    // Aborts every transfer running on the pipe; they complete with 995.
    virtual int abortPipe(uint8_t pipe) = 0;
    // Handles the completions that are ready, without waiting.
    virtual void handleReadyEvents() = 0;
};

// One snapshot of the present interfaces that carry a device interface GUID; an interface that
// opens but whose USB interface cannot be claimed throws QVIOInternalException.
using UsbDeviceSet = DeviceInterfaceSet<UsbDevice>;

// Entry to the USB layer.
class UsbBackend {
  public:
    virtual ~UsbBackend() = default;
    // A snapshot of the present interfaces whose device names `guid` as a device interface
    // GUID. Throws QVIOInternalException when no snapshot can be made.
    virtual std::unique_ptr<UsbDeviceSet> presentInterfaces(const UsbGuid& guid) = 0;
};

// The libusb-1.0 layer of this process, made at the first call and shared. Throws
// QVIOInternalException when libusb cannot start.
std::shared_ptr<UsbBackend> defaultUsbBackend();

}  // namespace talvo
