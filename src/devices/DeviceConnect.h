#pragma once
// The instrument-side steps of connecting and disconnecting a device: the host-state and
// host-time register writes and the feature-list readout that follows the connect.
//
// Registers (32-bit little-endian words):
//   0x1000  write  host connection state: 1 at connect, 0 at disconnect (and, on family 4,
//                  once before connecting)
//   0x1010  write  host time: u32 seconds since 1970-01-01 00:00:00 UTC
//   0       read   feature list: 800 words, answered in blocks at address 0; block flag 0x1
//                  marks the last block
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/SteadyClock.h"
#include "nodes/Seq.h"

namespace talvo {
class IODeviceBase;
}

namespace talvo::impl {

constexpr uint32_t kHostStateAddress = 0x1000;
constexpr uint32_t kHostTimeAddress = 0x1010;
constexpr uint32_t kFeatureListAddress = 0;
constexpr uint32_t kFeatureListWords = 800;
constexpr std::size_t kFeatureListBytes = kFeatureListWords * 4;
// The family that is told the host left before it is told the host connects.
constexpr uint16_t kFamilyResetsHostState = 4;

// One 32-bit write (REQUEST_WRITE, reference 0) and its flush, under ioMutex.
void writeRegisterWord(IODeviceBase& io, std::mutex& ioMutex, uint32_t address, uint32_t value);

// Whole seconds since 1970-01-01 00:00:00 UTC of the calendar time; std::runtime_error "could
// not convert calendar time to UTC time" when the conversion fails.
uint32_t utcSecondsOf(std::time_t calendarTime);

// The writes before the feature list: (family 4 only) 0x1000 <- 0, 0x1010 <- utcSeconds,
// 0x1000 <- 1, each flushed; then the read request of the feature list, flushed.
void sendConnectRequests(IODeviceBase& io, std::mutex& ioMutex, uint16_t family,
                         uint32_t utcSeconds);

// Collects the feature-list blocks of the command stream after the read request: every
// record at address 0 is appended until 3200 bytes are held. Throws
// QVIOConnectionResetException "Missing end marker in the last feature list package. Seems to
// be buffer garbage." (3200 bytes without end marker), "Device features readout timeout" (no
// block for more than `timeoutNs`) and QVIOException "Device connect stopped." when `stopped`
// answers true (shutdown does not wait for a chatty instrument). An end marker before 3200
// bytes logs a warning and starts over.
struct FeatureListCollector {
    SteadyClock monotonicNs;                  // defaults to steadyNowNs
    std::function<void(int64_t ns)> sleepNs;  // defaults to a thread sleep
    std::function<bool()> stopped;            // defaults to never
    int64_t timeoutNs = 5'000'000'000;        // silence after the last block
    int64_t pollIntervalNs = 10'000'000;      // sleep before each poll

    // `records`/`streamRecords` are the caller's poll vectors; currentTimestamp takes the time
    // stamp of every command-stream record.
    std::vector<uint8_t> collect(IODeviceBase& io, std::vector<Seq_t>& records,
                                 std::vector<Seq_t>& streamRecords,
                                 std::atomic<uint64_t>& currentTimestamp) const;
};

}  // namespace talvo::impl
