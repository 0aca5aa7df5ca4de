#pragma once
// The I/O object of one connected instrument, made by its DeviceID: the device thread polls it
// for decoded records, and every thread writes requests to it under the device's I/O lock.
#include <cstdint>
#include <vector>

#include "io/IOStatistics.h"
#include "nodes/Seq.h"

namespace talvo {

class IODeviceBase {
  public:
    virtual ~IODeviceBase() = default;

    // Appends the records decoded since the last call: the first stream (TCP) into `first`,
    // the second (UDP) into `second`. Never blocks for long. Records point into read buffers
    // and stay valid until the next poll.
    virtual void poll(std::vector<Seq_t>& first, std::vector<Seq_t>& second) = 0;
    virtual IOStatistics getStatistics(IOProtoType_enum stream) = 0;
    // Queues one request; the reference comes back as the block id of the answer.
    virtual void write(uint32_t address, RequestMode_enum mode, uint32_t count,
                       const std::vector<uint8_t>& data, uint16_t reference) = 0;
    // Sends what write has queued.
    virtual void flushWrites() = 0;
    virtual bool isReadIdle() = 0;
    virtual uint32_t getSerial() = 0;
    // The transport's keep-alive, once per second from the data loop.
    virtual void keepAlive(bool enable, uint64_t deviceTimestamp) = 0;

    // Host-to-device package counter; a transport writes its low 16 bits into each package.
    uint64_t packageCounter = 0;
};

}  // namespace talvo
