#pragma once
// The I/O object of a Vorn instrument connected by USB. It embeds its own WinUSB access, whose
// 256 read buffers form a receive ring (up to 255 reads of 16 KiB in flight) and whose two write
// buffers take the outgoing packages, and one packet engine that decodes the received stream.
// The device thread drives poll and keepAlive; writers (device thread or client sessions, taking
// turns under the device's I/O lock) drive write and flushWrites. No lock of its own: reads and
// writes use disjoint buffers, and the USB layer hands each completion to its own record.

#include <cstdint>
#include <memory>
#include <vector>

#include "io/DeviceID.h"
#include "io/IODeviceBase.h"
#include "io/IOStatistics.h"
#include "io/Interface_WinUSB.h"
#include "io/StateEngineRD_Vorn.h"
#include "nodes/Seq.h"

namespace talvo {

class IOVorn_USB : public IODeviceBase {
  public:
    // Opens the instrument of the identity by its device path, checks that it is ready, attaches
    // the device to every buffer and reports speed, policies and pipes. Throws what opening
    // throws, and QVIOException "Device is not ready." for an information level below 2.
    explicit IOVorn_USB(std::weak_ptr<DeviceID> id,
                        std::shared_ptr<UsbBackend> backend = defaultUsbBackend());
    ~IOVorn_USB() override;

    IOVorn_USB(const IOVorn_USB&) = delete;
    IOVorn_USB& operator=(const IOVorn_USB&) = delete;

    // Appends the records decoded from the ring's current entry to `out`; never waits for a read
    // in progress. The second vector is not used by this transport.
    void poll(std::vector<Seq_t>& out, std::vector<Seq_t>& second) override;
    IOStatistics getStatistics(IOProtoType_enum kind) const override;
    // Queues one request as its own package. Refused, with nothing queued: data that is not whole
    // 32-bit words (QVIOInternalException), and a package larger than a write buffer
    // (QVIOException "Write buffer overflow.").
    void write(uint32_t address, RequestMode_enum mode, uint32_t count, std::vector<uint8_t>& data,
               uint16_t id) override;
    // Sends what write queued and returns once the instrument has taken it.
    void flushWrites() override;
    // The current ring entry holds nothing left to decode.
    bool isReadIdle() override;
    uint32_t getSerial() const override { return serial_; }
    // Confirms that the instrument keeps the connection for this host; an instrument that
    // granted it and then withdraws it raises "USB connection was terminated by the device.".
    void keepAlive(bool keep, uint64_t timestamp) override;
    // The instrument reports an information level above 1.
    bool isReady();

  private:
    uint64_t packageCounter_ = 0;
    Interface_WinUSB usb_;
    uint32_t serial_ = 0;
    uint64_t index_ = 0;
    StateEngineRD_Vorn engine_;
    bool acquired_ = false;
};

}  // namespace talvo
