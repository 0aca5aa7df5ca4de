/*
 * Carries out the connect handshake against an IODeviceBase. sendConnectRequests writes the
 * host-state and host-time registers and then requests the feature list.
 * FeatureListCollector::collect then polls the transport until the whole list has arrived. Every
 * request is written and flushed under the caller's ioMutex, while the polling in collect takes no
 * lock.
 */
#include "devices/DeviceConnect.h"

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/IODeviceBase.h"

namespace talvo::impl {

void writeRegisterWord(IODeviceBase& io, std::mutex& ioMutex, uint32_t address, uint32_t value) {
    // Little-endian byte order: 0x12345678 goes out as the bytes 78 56 34 12.
    std::vector<uint8_t> bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16),
                               static_cast<uint8_t>(value >> 24)};
    std::lock_guard<std::mutex> lock(ioMutex);
    io.write(address, REQUEST_WRITE, 0, bytes, 0);
    io.flushWrites();
}

uint32_t utcSecondsOf(std::time_t calendarTime) {
    std::tm utc{};
    // gmtime_r returns null when the calendar time cannot be represented as broken-down UTC.
    if (gmtime_r(&calendarTime, &utc) == nullptr) {
        throw std::runtime_error("could not convert calendar time to UTC time");
    }
    // timegm inverts gmtime_r exactly; the difference to the epoch is the UTC second count.
    const std::time_t seconds = timegm(&utc);
    // The result is truncated to 32 bits, so counts above 2^32 - 1 seconds wrap.
    return static_cast<uint32_t>(seconds);
}

void sendConnectRequests(IODeviceBase& io, std::mutex& ioMutex, uint16_t family,
                         uint32_t utcSeconds) {
    // Only this family is first told the host is gone, so it starts from state 0 before the time
    // and the connect state arrive.
    if (family == kFamilyResetsHostState) {
        writeRegisterWord(io, ioMutex, kHostStateAddress, 0);
    }
    writeRegisterWord(io, ioMutex, kHostTimeAddress, utcSeconds);
    writeRegisterWord(io, ioMutex, kHostStateAddress, 1);
    std::vector<uint8_t> none;
    // The read request comes last, so the feature list is requested only after both register
    // writes have been flushed.
    std::lock_guard<std::mutex> lock(ioMutex);
    io.write(kFeatureListAddress, REQUEST_READ, kFeatureListWords, none, 0);
    io.flushWrites();
}

std::vector<uint8_t> FeatureListCollector::collect(IODeviceBase& io, std::vector<Seq_t>& records,
                                                   std::vector<Seq_t>& streamRecords,
                                                   std::atomic<uint64_t>& currentTimestamp) const {
    const auto now = [this] { return monotonicNs ? monotonicNs() : steadyNowNs(); };
    std::vector<uint8_t> buffer;
    buffer.reserve(kFeatureListBytes);
    // Silence is measured from the last accepted block, or from entry if none has arrived. With
    // the defaults, about 500 polls of 10 ms without a block lead to the timeout.
    int64_t lastProgress = now();
    while (buffer.size() < kFeatureListBytes) {
        if (stopped && stopped()) {
            QV_THROW(QVIOException("Device connect stopped."));
        }
        // t is read before the sleep, so a block found by this poll counts as progress from the
        // moment the iteration began.
        const int64_t t = now();
        if (sleepNs) {
            sleepNs(pollIntervalNs);
        } else {
            std::this_thread::sleep_for(std::chrono::nanoseconds(pollIntervalNs));
        }
        records.clear();
        streamRecords.clear();
        io.poll(records, streamRecords);
        for (const Seq_t& record : records) {
            // Every command-stream record advances the time stamp, not only the feature-list
            // blocks.
            currentTimestamp = static_cast<uint64_t>(record.timeStamp);
            if (seqNodeAddress(record) != kFeatureListAddress) {
                continue;
            }
            if (record.length > 0) {
                buffer.insert(buffer.end(), record.data, record.data + record.length);
            }
            lastProgress = t;
            const bool endMarker = (record.flags & kSeqFlagLastBlock) != 0;
            // A full buffer must end with a marked block. An earlier marker discards what has been
            // gathered, and collection keeps waiting for a complete list.
            if (buffer.size() >= kFeatureListBytes && !endMarker) {
                QV_THROW(QVIOConnectionResetException(
                    "Missing end marker in the last feature list package. Seems to be buffer "
                    "garbage."));
            }
            if (buffer.size() < kFeatureListBytes && endMarker) {
                QV_LOG(warning) << "Got feature list block with end marker before end of feature "
                                   "list. "
                                << "Will restart parsing.";
                buffer.clear();
            }
        }
        if (t - lastProgress > timeoutNs) {
            QV_THROW(QVIOConnectionResetException("Device features readout timeout"));
        }
    }
    return buffer;
}

}  // namespace talvo::impl
