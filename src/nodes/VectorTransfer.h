#pragma once
// Block-wise vector transfers: the checks of a client's vector write, the cutting of a whole
// vector into device blocks and the bookkeeping of blocks appended to a vector node.
//
// Vector block, as the device and the server exchange it (little-endian 32-bit words):
//
//   offset  width  field
//   0       u32    number of blocks of the whole transfer
//   4       u32    index of this block, from 0
//   8       u32    vector element type (vectorElementSize)
//   12      u32    total bytes of the whole vector, low 32 bits
//   16      u32    total bytes of the whole vector, high 32 bits
//   20      u32    offset of this block's payload in the whole vector, in 32-bit words, low
//   24      u32    the same offset, high 32 bits
//   28      u32    0
//   32      n      payload, at most 1024 bytes
//   32 + n  0..3   zero bytes up to the next multiple of 4
#include <cstdint>
#include <vector>

#include "nodes/RecordValues.h"

namespace talvo {

constexpr uint32_t kVectorBlockHeaderBytes = 32;
constexpr uint32_t kVectorBlockPayloadBytes = 1024;
// Largest block: header, payload and no padding (1024 is a multiple of 4).
constexpr uint32_t kVectorBlockMaxBytes = kVectorBlockHeaderBytes + kVectorBlockPayloadBytes;

// Largest vector a client write may make the server gather for one node (server-held and
// server-vector nodes): a first block announcing more is refused before anything is reserved.
// Blocks appended from the device reserve at most this much ahead and grow as they arrive.
constexpr uint64_t kMaxServerVectorBytes = uint64_t{64} << 20;

// Bytes of one element of a vector element type (0 to 6); 0 for an invalid type.
uint32_t vectorElementSize(uint32_t vectorElementType);

// Writes the 32-byte block header at `out`.
void writeVectorBlockHeader(uint8_t* out, uint32_t numBlocks, uint32_t blockIndex,
                            uint32_t elementType, uint64_t totalBytes, uint64_t offsetWords);

// Checks the blocks of one client vector write against each other. One per vector node,
// created on first use and owned by the node.
struct VectorWriteState {
    uint64_t totalElements = 0;
    uint64_t nextElementToWrite = 0;  // first element of the next block
    uint32_t blockElements = 1;       // fixed by the first block; lowered by a shorter last one
    uint32_t numBlocks = 0;
    uint32_t blockIndex = 0;
    uint64_t offsetWords = 0;  // payload offset of the current block in 32-bit words
    uint64_t frameBytes = 0;   // payload bytes of the current block
    uint32_t vectorElementType = 0;
    bool partialWord = false;           // the current block needs padding
    bool lastBlock = false;             // the current block completes the transfer
    std::vector<uint8_t> accumulation;  // the vector being collected on server-held nodes
    bool complete = true;               // the last appended block completed its vector
    // Index the next appended block must have for its vector to be whole; kAppendBroken once a
    // block went missing, until the next block 0.
    uint32_t nextAppendIndex = 0;

    static constexpr uint32_t kAppendBroken = 0xFFFFFFFF;

    // Checks one client block (totalElements, index of its first element, its element count,
    // element type) against the transfer and advances it. An inconsistency throws QVIOException
    // "Inconsistency during vector write: ..."; the transfer must then restart with a first block.
    void update(uint64_t totalElements, uint64_t blockOffset, uint32_t blockElements,
                uint32_t vectorElementType);

    // Forgets the transfer under way: every later block is refused until a first block comes.
    void abandonTransfer();

    // Bookkeeping of one block appended to the node (device data, module transfers): sets and
    // returns `complete`, which is true only for the last block of a vector whose every earlier
    // block was appended in order since its block 0.
    bool noteAppendedBlock(uint32_t blockIndex, uint32_t numBlocks);
};

// Cuts a whole vector (element type and bytes, as elementType and data of a VectorDeviceAll)
// into device blocks of at most 1024 payload bytes. The vector must outlive the cursor.
struct VectorBlockCursor {
    // Not pending, no source.
    VectorBlockCursor() = default;
    // Over `data`, from its first block; an empty vector still gives one block (a header alone).
    VectorBlockCursor(uint32_t elementType, const std::vector<uint8_t>& data);
    explicit VectorBlockCursor(const VectorDeviceAll& value)
        : VectorBlockCursor(value.elementType, value.data) {}

    uint32_t elementType = 0;
    const std::vector<uint8_t>* source = nullptr;
    bool more = false;       // blocks remain
    uint64_t remaining = 0;  // payload bytes not yet written
    uint32_t numBlocks = 1;
    uint32_t blockIndex = 0;   // index of the next block
    uint64_t offsetWords = 0;  // offset of the next payload in 32-bit words

    // Writes the next block into `out` (room for kVectorBlockMaxBytes) and returns its size, or
    // 0 when every block is written.
    uint32_t writeNextBlock(uint8_t* out);
};

}  // namespace talvo
