#pragma once
// The I/O object of a Kesta instrument on USB. It has no data path: construction opens the
// instrument through its driver and runs the start-up sequence that brings the FPGA into a
// defined state (resets, identification, draining of stale packages, programming of an empty
// bitstream); afterwards it only answers its serial.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/DeviceID.h"
#include "io/IODeviceBase.h"
#include "io/Interface_USBUMDF.h"

namespace talvo {

// Reply of the versions request: bytes 2..5, and bytes 6 (high) and 7 (low).
struct Version {
    std::array<uint8_t, 4> bytes{};
    uint16_t number = 0;
};

// The Version of a versions reply.
Version versionFromReply(const std::vector<uint8_t>& reply);

// Reply of the configuration-status request.
struct ConfigStatus {
    uint16_t count = 0;  // further bytes the FPGA asks for (bytes 3 low, 4 high)
    uint8_t flags = 0;   // byte 2
    uint8_t state = 0;   // byte 7
};

constexpr uint8_t kConfigStatusDone = 0x80;
constexpr uint8_t CONFIG_STATUS_BIT_INIT = 0x08;
constexpr uint8_t kConfigStateBusy = 0x02;

// Reply of the statistics request.
struct DeviceStats {
    uint8_t raw = 0;      // byte 2
    uint8_t pending = 0;  // data packages waiting in the instrument: bits 4-6 of byte 2
    uint16_t value = 0;   // bytes 3 (high) and 4 (low)
};

// Bytes to load into the FPGA; the flag and the value travel with it unread.
struct Bitstream {
    std::vector<uint8_t> data;
    uint8_t flag = 1;
    uint32_t value = 0;
};

// Programming attempts after a configuration that lost its INIT bit (the retry loop's bound).
constexpr int kProgramRetries = 3;
// Zero bytes the status loop sends at most per round.
constexpr std::size_t kProgramFillChunk = 1024;
// Size of one drain read.
constexpr uint64_t kDrainReadSize = 512;

class IOKesta_USB : public IODeviceBase {
  public:
    // Opens the instrument of the identity (by its device path) and runs the start-up sequence;
    // any failure leaves the constructor and the interface closes the instrument.
    explicit IOKesta_USB(std::weak_ptr<DeviceID> id,
                         std::shared_ptr<KestaDriverPort> port = defaultKestaDriverPort());

    IOKesta_USB(const IOKesta_USB&) = delete;
    IOKesta_USB& operator=(const IOKesta_USB&) = delete;

    // No data path: nothing is polled, written or kept alive.
    void poll(std::vector<Seq_t>&, std::vector<Seq_t>&) override {}
    // Four zero counters for any stream.
    IOStatistics getStatistics(IOProtoType_enum) const override { return IOStatistics(); }
    void write(uint32_t, RequestMode_enum, uint32_t, std::vector<uint8_t>&, uint16_t) override {}
    void flushWrites() override {}
    bool isReadIdle() override { return true; }
    void keepAlive(bool, uint64_t) override {}

    uint32_t getSerial() const override { return serial_; }
    uint32_t partNumber() const { return partNumber_; }
    // The version bytes in the order third, fourth, first, second.
    const std::array<uint8_t, 4>& versions() const { return versions_; }
    const std::array<uint8_t, 4>& register40() const { return register40_; }

    // The driver's control requests; a refusal throws QVIOInternalException.
    Version getVersions();
    void reset(uint8_t value);
    void startProgram(uint64_t length, uint8_t mode);
    ConfigStatus getConfigStatus();
    DeviceStats getStats(uint8_t selector);
    void dummyRead();
    void lockIn(uint8_t value);
    void readRegister(uint8_t address, std::vector<uint8_t>& out);
    void vendorReset(uint8_t value);

    // Reads and discards the packages the instrument reports waiting; a read time-out ends it.
    void drainReads();
    // Loads a bitstream and polls the configuration status until the FPGA is no longer busy.
    // With retry set, a configuration that is not done is tried again (a bounded number of
    // times); without, it is an error only for a mode other than 1.
    void program(const Bitstream& bitstream, uint8_t mode, uint8_t retry);

  private:
    // One programming pass; returns the final configuration flags.
    uint8_t programOnce(const Bitstream& bitstream, uint8_t mode);
    void writeAll(const uint8_t* bytes, uint64_t count);

    std::shared_ptr<DeviceID> device_;
    Interface_USBUMDF usb_;
    uint64_t readIndex_ = 0;
    uint32_t partNumber_ = 0;
    uint32_t serial_ = 0;
    std::array<uint8_t, 4> versions_{};
    std::array<uint8_t, 4> register40_{};
};

}  // namespace talvo
