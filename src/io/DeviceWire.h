#pragma once
// The wire format between the server and its Vorn and Pell instruments, the same on TCP, UDP,
// USB and PCIe, and the pure encoders of what the host sends. Everything is little-endian.
//
// Package:
//
//   offset  width  field
//   0       u32    sync word 0x00005A47 (bytes 47 5A 00 00)
//   4       u32    header word: bits 0-23 package length in 32-bit words after the 16-byte
//                  header; bits 24-27 flags (24 data stream, 25 discard with 24); bits 28-31
//                  version
//   8       u64    time stamp (instrument ticks; 0 from the host)
//   16      u16    package counter (+1 per package of one stream and direction, wraps)
//   18      u16    orthogonal count (counter last sent on the other stream; 0 from the host)
//   20      4 x length bytes of blocks, back to back
//
// Block:
//
//   offset  width  field
//   0       u16    block id      request id; the answer carries it back
//   2       u16    block flags   bit 3 from the instrument: illegal address space accessed;
//                                requests: 1 on TCP, 0 elsewhere
//   4       u32    block length  payload words; in a read request the words asked for
//   8       u32    address word  address in bits 2-31, request mode / answer flags in bits 0-1
//   12      4 x length bytes of payload (none in a read request)
//
// The package header is the 16 bytes at offset 4; a whole package takes 20 + 4 x length bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/ByteOrder.h"
#include "nodes/Seq.h"

namespace talvo {

constexpr uint32_t kSyncWord = 0x00005A47;
constexpr std::array<uint8_t, 4> kSyncBytes{0x47, 0x5A, 0x00, 0x00};
constexpr std::size_t kSyncSize = 4;
constexpr std::size_t kPackageHeaderSize = 16;
constexpr std::size_t kBlockHeaderSize = 12;

// Header word fields.
constexpr uint32_t kPackageLengthMask = 0x00FFFFFF;
constexpr uint32_t kPackageFlagDataStream = 1u << 24;
constexpr uint32_t kPackageFlagDiscard = 1u << 25;
// A longer package is a framing error.
constexpr uint32_t kMaxPackageWords = 0x10000;

// Block flag set by the instrument on an access to an illegal address space.
constexpr uint16_t kBlockFlagIllegalAddress = 0x8;
// Block flags of the requests the TCP gatherer sends; every other writer sends 0.
constexpr uint16_t kRequestFlagsTCP = 1;

// Mode bits that travel in a request's address word; bit 0 marks a read.
constexpr uint32_t kRequestModeAddressBits = 0x3;
inline bool isReadRequest(uint32_t mode) {
    return (mode & 1u) != 0;
}

// The streams of PackageHeader::stream(): the command stream (everything on TCP, USB and PCIe)
// and the data stream (the UDP stream of a network instrument).
constexpr unsigned kCommandStream = 0;
constexpr unsigned kDataStream = 1;

// The 16 bytes after the sync word.
struct PackageHeader {
    uint32_t word0 = 0;
    uint64_t timeStamp = 0;
    uint16_t counter = 0;
    uint16_t orthogonal = 0;

    uint32_t lengthWords() const { return word0 & kPackageLengthMask; }
    uint32_t flags() const { return (word0 >> 24) & 0xF; }
    uint32_t version() const { return word0 >> 28; }
    // 0 command stream, 1 data stream (header bit 24).
    unsigned stream() const { return (word0 & kPackageFlagDataStream) ? 1 : 0; }
    // A data-stream package whose blocks are counted but not handed on.
    bool isDiscard() const {
        return (word0 & (kPackageFlagDataStream | kPackageFlagDiscard)) ==
               (kPackageFlagDataStream | kPackageFlagDiscard);
    }

    static PackageHeader decode(const uint8_t* p) {
        PackageHeader h;
        h.word0 = loadLE<uint32_t>(p);
        h.timeStamp = loadLE<uint64_t>(p + 4);
        h.counter = loadLE<uint16_t>(p + 12);
        h.orthogonal = loadLE<uint16_t>(p + 14);
        return h;
    }
};

// The 12 bytes in front of a block's payload.
struct BlockHeader {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint32_t lengthWords = 0;
    uint32_t address = 0;

    uint64_t payloadBytes() const { return static_cast<uint64_t>(lengthWords) * 4; }

    static BlockHeader decode(const uint8_t* p) {
        BlockHeader b;
        b.id = loadLE<uint16_t>(p);
        b.flags = loadLE<uint16_t>(p + 2);
        b.lengthWords = loadLE<uint32_t>(p + 4);
        b.address = loadLE<uint32_t>(p + 8);
        return b;
    }
};

// Writes the 12-byte header of one request: id, flags, the length word (a read's `count`, else
// byteCount / 4) and address | (mode & 3).
void encodeRequestHeader(uint8_t* out, uint32_t address, uint32_t mode, uint32_t count,
                         uint64_t byteCount, uint16_t id, uint16_t flags);

// Words a request adds to its package: 3 for its header, plus byteCount / 4 for a write.
uint32_t requestWords(uint32_t mode, uint64_t byteCount);

// Writes the sync word and package header of a host package (time stamp and orthogonal count
// as given; the host sends 0) into 20 bytes.
void encodePackageHeader(uint8_t* out, uint32_t lengthWords, uint16_t counter,
                         uint16_t orthogonal = 0, uint64_t timeStamp = 0, uint8_t flags = 0);

// One package carrying one request, as the USB and PCIe transports send it (block flags 0
// unless given). `counter` is written into the header and then advanced (wrapping at 16 bits).
// A write sends every byte of `data`; its length word counts whole words only.
std::vector<uint8_t> encodeRequestPackage(uint16_t& counter, uint32_t address, uint32_t mode,
                                          uint32_t count, const std::vector<uint8_t>& data,
                                          uint16_t id, uint16_t blockFlags = 0);

// The 32-byte instrument discovery request: a read of 50 words at address 0.
constexpr std::size_t kDiscoveryRequestSize = 32;
std::array<uint8_t, kDiscoveryRequestSize> discoveryRequest();

}  // namespace talvo
