#pragma once
// One decoded device data block, as the device packet engine hands it to the device thread, the
// node appends and the predecoders. Records the server builds itself (injected statistics values,
// module vector transfers) leave packageCounter, id and flags at 0.
//
// The block it comes from, on the wire (little-endian):
//
//   offset  width  field
//   0       u16    block id       request id of the request it answers, 0 for unsolicited data
//   2       u16    block flags    copied to `flags`
//   4       u32    length         payload length in 32-bit words
//   8       u32    address word   register address in bits 2-31; bits 0-1 request mode / flags
//   12      4 x length            payload -> `data`, `length` bytes
#include <cstdint>

namespace talvo {

// Modes of a request to an instrument (the mode argument of a device write). Bits 0 and 1
// travel in the request's address word.
enum RequestMode_enum : uint32_t {
    REQUEST_VECTORBLOCK = 0,  // write with no mode bits; used for vector blocks
    REQUEST_WRITE = 2,
    REQUEST_READ = 3,           // bit 0: the count of words to read is sent instead of a payload
    REQUEST_BULKWRITE = 0x100,  // long write; cut into packages by the PCIe transport only
};

struct Seq_t {
    // First payload byte; points into the transport's read buffer (valid until its next poll) or
    // into the packet engine's assembly store.
    const uint8_t* data = nullptr;
    uint64_t length = 0;          // payload bytes (block length word x 4)
    uint32_t address = 0;         // address word as received, low bits included
    uint32_t packageCounter = 0;  // counter of the package that carried the block
    uint16_t id = 0;              // block id: the reference of the request it answers
    uint16_t flags = 0;           // block flags
    int64_t timeStamp = 0;        // time stamp of the carrying package, in device ticks
};

// Address bit 0: the block answers a request.
constexpr uint32_t kSeqAddressAnswer = 0x1;
// The two low address bits are flags; the node address is the word with them cleared.
constexpr uint32_t kSeqAddressFlagMask = 0x3;

// Block flags.
constexpr uint16_t kSeqFlagLastBlock = 0x1;       // last block of a multi-block answer
constexpr uint16_t kSeqFlagNoTimeAdvance = 0x10;  // the block does not advance the device time
constexpr uint16_t kSeqFlagNoDemodData = 0x20;    // no usable demodulator data

inline uint32_t seqNodeAddress(const Seq_t& seq) {
    return seq.address & ~kSeqAddressFlagMask;
}

}  // namespace talvo
