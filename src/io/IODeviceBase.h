#pragma once
// The I/O object of one connected instrument: the one interface through which the server sends
// requests to an instrument and receives its packet stream, whatever the transport. A device
// identity makes it (DeviceID::createIO) when the instrument is connected; the device thread
// holds it by shared pointer for the whole connection and destroys it at disconnect.
//
// Threads: poll, getStatistics and keepAlive run on the device thread without the device's I/O
// lock; write and flushWrites run under that lock, on the device thread while it connects and on
// client session threads when clients set nodes. A transport allows write and flushWrites on
// one thread while poll runs on another. No transport starts a thread of its own.

#include <cstdint>
#include <vector>

#include "io/IOStatistics.h"
#include "nodes/Seq.h"

namespace talvo {

class IODeviceBase {
  public:
    // Closes the transport and releases every buffer; pending transfers are ended first.
    virtual ~IODeviceBase() = default;

    // Harvests completed reads, decodes them and appends one record per block: command-stream
    // records to `first`, data-stream records (network UDP) to `second`. Never clears the
    // vectors. A record's data stays valid until the next poll, so the caller consumes every
    // record before polling again. Transport failures are thrown.
    virtual void poll(std::vector<Seq_t>& first, std::vector<Seq_t>& second) = 0;

    // Counters of one stream; QVIOException "Illegal protocol for statistics." for a value
    // other than IOPROTO_TCP and IOPROTO_UDP on the engine-based transports.
    virtual IOStatistics getStatistics(IOProtoType_enum type) const = 0;

    // Queues one request: a write sends `data` (whole 32-bit words) to `address`, a read asks
    // for `count` words from it. `id` comes back as the block id of the answer. Nothing is sent
    // before flushWrites unless the queue is full. `data` is unspecified afterwards (a
    // transport may exchange it with a buffer of its own).
    virtual void write(uint32_t address, RequestMode_enum mode, uint32_t count,
                       std::vector<uint8_t>& data, uint16_t id) = 0;

    // Sends what write queued; does nothing without queued requests.
    virtual void flushWrites() = 0;

    // A read buffer is empty: no transfer pending on it and no undecoded data in it.
    virtual bool isReadIdle() = 0;

    // Serial number of the instrument, fixed for the life of the object.
    virtual uint32_t getSerial() const = 0;

    // Called periodically by the device thread with the newest device time stamp.
    virtual void keepAlive(bool alive, uint64_t timestamp) = 0;
    // Device thread, after a poll that found nothing: waits until the transport may have
    // something new, `wakeDescriptor` (-1: none) turns readable or `timeoutNs` passes; returns
    // at once when the last poll took in data. False: this transport cannot be waited on, and
    // the caller paces itself.
    virtual bool waitForInput(int /*wakeDescriptor*/, int64_t /*timeoutNs*/) { return false; }
};

}  // namespace talvo
