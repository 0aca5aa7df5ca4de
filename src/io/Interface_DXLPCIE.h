#pragma once
// Access to one Pell instrument on a PCIe link: the device handle and the page-aligned buffers
// (two write buffers handed over in turn, two read buffers used in turn). What a PCIe driver
// does sits behind PcieDriverPort; this system has no driver, so its port lists nothing and
// opening fails, and the layers above run only over a port a test provides.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/IOBuffer_PCIE.h"

namespace talvo {

// The platform driver of PCIe instruments.
class PcieDriverPort {
  public:
    // What opening sets up: the device handle, the buffers' capacities and the serial.
    struct Opened {
        int32_t handle = -1;
        uint64_t readCapacity = 0;
        uint64_t writeCapacity = 0;
        uint32_t serial = 0;
    };

    virtual ~PcieDriverPort() = default;
    // Whether a driver stands behind the port (false on this system).
    virtual bool hasDriver() const { return true; }
    // Device paths of the present instruments.
    virtual std::vector<std::u16string> deviceList() = 0;
    // Opens the instrument; throws QVIOInternalException when it cannot.
    virtual Opened open(const std::u16string& path) = 0;
    // A read was requested on `buffer`; the driver completes it by filling the bytes and the
    // size and setting `finished`.
    virtual void readRequested(ReadBufferPCIE& buffer) = 0;
    // `buffer` was handed over by a flush: the driver sends its bytes and empties it.
    virtual void send(WriteBufferPCIE& buffer) = 0;
};

// The PCIe driver of this system: none. It lists nothing; opening throws
// QVIOInternalException "The specified device could not be found. Was it disconnected
// meanwhile?"; nothing is read or sent.
std::shared_ptr<PcieDriverPort> defaultPcieDriverPort();

class Interface_DXLPCIE {
  public:
    explicit Interface_DXLPCIE(std::shared_ptr<PcieDriverPort> port = defaultPcieDriverPort());
    ~Interface_DXLPCIE();
    Interface_DXLPCIE(const Interface_DXLPCIE&) = delete;
    Interface_DXLPCIE& operator=(const Interface_DXLPCIE&) = delete;

    std::vector<std::u16string> getDeviceList();
    // Opens the instrument and sizes the buffers; returns what the driver reported.
    PcieDriverPort::Opened openDevice(const std::u16string& path);
    // Empties the read buffers and releases the handle.
    void closeDevice();

    WriteBufferPCIE& writeBuffer() { return *writeBuffer_; }
    // Hands the packed buffer over: it and the standby buffer change places, and the driver
    // sends the handed-over one. An empty write buffer changes nothing.
    void handOver();
    ReadBufferPCIE& readBuffer(uint64_t i) { return readBuffers_[i & readMask_]; }
    const ReadBufferPCIE& readBuffer(uint64_t i) const { return readBuffers_[i & readMask_]; }
    // Requests a read of the buffer's capacity on read buffer i.
    void requestRead(uint64_t i);
    uint64_t readMask() const { return readMask_; }

  private:
    std::shared_ptr<PcieDriverPort> port_;
    std::shared_ptr<HandlePCIE> handle_;
    std::unique_ptr<WriteBufferPCIE> writeBuffer_;
    std::unique_ptr<WriteBufferPCIE> standbyWriteBuffer_;
    std::array<ReadBufferPCIE, 2> readBuffers_;
    uint64_t readMask_ = 1;
};

}  // namespace talvo
