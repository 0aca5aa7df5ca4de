#pragma once
// Transfer counters of one received instrument stream, kept by the stream's packet engine and
// read out by the device thread for its statistics nodes.

#include <cstdint>

namespace talvo {

// Selects a stream for getStatistics: the command stream (package header bit 24 clear; TCP,
// USB, PCIe) or the data stream (bit 24 set; the UDP stream of a network instrument).
enum IOProtoType_enum : uint32_t {
    IOPROTO_TCP = 1,
    IOPROTO_UDP = 2,
};

struct IOStatistics {
    uint64_t bytesReceived = 0;       // 20 per package, 12 per block header, payload bytes
    uint64_t packagesReceived = 0;    // accepted package headers
    uint64_t packageLossCounter = 0;  // packages missing by the package counter
    // Read-queue state the transport stores after each harvest; the engine never writes them.
    uint32_t pending = 0;     // reads still outstanding
    uint32_t processing = 0;  // completed reads waiting to be decoded
};

}  // namespace talvo
