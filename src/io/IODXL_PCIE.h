#pragma once
// The I/O object of a Pell instrument on a PCIe link: packs every request into the device wire
// format (long writes cut into packages of at most 960 payload bytes), hands packed buffers to
// the driver in turn, reads through two buffers in turn decoded by its own packet engine, and
// takes a device time that stops advancing for eight keep-alive calls for a dead link. Writers
// (under the device's I/O lock) touch only the write side; the device thread only the read side.

#include <cstdint>
#include <memory>
#include <vector>

#include "io/DeviceID.h"
#include "io/IODeviceBase.h"
#include "io/IOStatistics.h"
#include "io/Interface_DXLPCIE.h"
#include "io/StateEngineRD_Vorn.h"
#include "nodes/Seq.h"

namespace talvo {

// Payload bytes of one package of a long write.
constexpr std::size_t kPcieLongWriteChunk = 960;
// Keep-alive calls without a new time stamp that end the connection.
constexpr uint32_t kPcieUnchangedLimit = 8;

class IODXL_PCIE : public IODeviceBase {
  public:
    // Opens the instrument of the identity by its device path; on this system that always
    // throws (no PCIe driver).
    explicit IODXL_PCIE(std::weak_ptr<DeviceID> id,
                        std::shared_ptr<PcieDriverPort> port = defaultPcieDriverPort());
    ~IODXL_PCIE() override;
    IODXL_PCIE(const IODXL_PCIE&) = delete;
    IODXL_PCIE& operator=(const IODXL_PCIE&) = delete;

    void poll(std::vector<Seq_t>& out, std::vector<Seq_t>& second) override;
    IOStatistics getStatistics(IOProtoType_enum kind) const override;
    // Packs one request. A plain write of data that is not whole words is refused
    // (QVIOInternalException) and a package larger than the write buffer is refused
    // ("Write buffer overflow."), each with nothing queued. A long write (mode 0x100) pads the
    // caller's data to whole words with a warning and goes out in 960-byte packages, flushed
    // between them.
    void write(uint32_t address, RequestMode_enum mode, uint32_t count, std::vector<uint8_t>& data,
               uint16_t id) override;
    void flushWrites() override;
    bool isReadIdle() override;
    uint32_t getSerial() const override { return serial_; }
    // Throws QVException after the eighth call in a row that brings no new time stamp.
    void keepAlive(bool keep, uint64_t timestamp) override;

  private:
    // Appends one package of `payloadBytes` (the block length word is payloadBytes / 4, or
    // `count` for a read) after deciding that it fits.
    void appendPackage(uint32_t addressWord, uint32_t lengthWord, const uint8_t* payload,
                       std::size_t payloadBytes, uint16_t id);

    uint64_t packageCounter_ = 0;
    Interface_DXLPCIE pcie_;
    std::shared_ptr<DeviceID> device_;
    uint32_t serial_ = 0;
    uint64_t readIndex_ = 0;
    StateEngineRD_Vorn engine_{StateEngineRD_Vorn::HexDump::fromPosition};
    uint64_t lastTimestamp_ = 0;
    uint32_t unchangedCount_ = 0;
};

}  // namespace talvo
