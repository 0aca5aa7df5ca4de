/*
 * Checks a client's block-wise vector write, tracks the blocks appended to a vector node, and cuts
 * a whole vector into device blocks in the layout given in the header. VectorWriteState::update
 * fixes the transfer on a first block (blockOffset 0) and checks each later block against it. Any
 * failed check resets the state through abandonTransfer and rethrows. noteAppendedBlock follows
 * in-order arrival through nextAppendIndex. VectorBlockCursor hands out one block per
 * writeNextBlock call, advancing offsetWords and blockIndex until numBlocks blocks are written.
 */
#include "nodes/VectorTransfer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"

namespace talvo {

namespace {

// Every check in update throws through here, so each message carries the prefix documented for
// update and lands in update's catch.
[[noreturn]] void inconsistency(const char* what) {
    QV_THROW(QVIOException(std::string("Inconsistency during vector write: ") + what));
}

}  // namespace

uint32_t vectorElementSize(uint32_t vectorElementType) {
    // Types 0 to 6 index this table; any type from 7 up gives 0, which update refuses as a bad
    // element type.
    static constexpr uint32_t kSizes[] = {1, 2, 4, 8, 4, 8, 1};
    return vectorElementType < 7 ? kSizes[vectorElementType] : 0;
}

// The two 64-bit fields each fill two 32-bit words (12 and 20), and the last word is always
// written as 0.
void writeVectorBlockHeader(uint8_t* out, uint32_t numBlocks, uint32_t blockIndex,
                            uint32_t elementType, uint64_t totalBytes, uint64_t offsetWords) {
    storeLE<uint32_t>(out, numBlocks);
    storeLE<uint32_t>(out + 4, blockIndex);
    storeLE<uint32_t>(out + 8, elementType);
    storeLE<uint64_t>(out + 12, totalBytes);
    storeLE<uint64_t>(out + 20, offsetWords);
    storeLE<uint32_t>(out + 28, 0);
}

void VectorWriteState::update(uint64_t total, uint64_t blockOffset, uint32_t elements,
                              uint32_t elementType) {
    // A refused block ends the transfer: its later blocks could no longer be checked against a
    // consistent state, so the client has to start again with a first block.
    try {
        const uint64_t size = vectorElementSize(elementType);
        if (blockOffset == 0) {
            // A first block abandons whatever transfer was under way.
            if ((total == 0) != (elements == 0)) {
                inconsistency("either totalElements or blockElements is 0, but not both");
            }
            vectorElementType = elementType;
            if (size == 0)
                inconsistency("bad vectorElementType");
            const uint64_t frame = elements * size;
            // Example: 8-byte elements, 129 per block gives 1032 bytes, more than the 1024-byte
            // payload, so it is refused.
            if (frame > kVectorBlockPayloadBytes) {
                inconsistency("blockElements doesn't fit into the frame size");
            }
            bool last = true;
            if (elements < total) {
                // Later blocks are placed by a whole-word offset, so a first block that is not the
                // whole vector must fill whole 32-bit words; 3 one-byte elements out of 10 give 3
                // bytes and are refused.
                if (frame % 4 != 0)
                    inconsistency("frame size is not multiple of 32bit");
                last = false;
            } else if (elements != total) {
                inconsistency("blockElements doesn't match totalElements for single block write");
            }
            // Rounds up. Total 600 with 256 per block gives 2 + 1 = 3 blocks, and total 0 gives 1
            // header-only block.
            const uint64_t blocks = total == 0 ? 1 : total / elements + (total % elements != 0);
            // The block header counts blocks in 32 bits.
            if (blocks > std::numeric_limits<uint32_t>::max())
                inconsistency("totalElements");
            lastBlock = last;
            partialWord = frame % 4 != 0;
            totalElements = total;
            nextElementToWrite = elements;
            blockElements = elements;
            numBlocks = static_cast<uint32_t>(blocks);
            blockIndex = 0;
            offsetWords = 0;
            frameBytes = frame;
            return;
        }

        if (total != totalElements)
            inconsistency("totalElements");
        if (elementType != vectorElementType)
            inconsistency("vectorElementType");
        const uint64_t next = nextElementToWrite;
        bool unusableLast = false;
        // Example with 4-byte elements, total 600 and 256 per block: the block at 256 must have
        // 256 elements. The block at 512 may have 88, since it reaches the end. That lowers
        // blockElements to 88 and frameBytes to 352.
        if (next + elements < totalElements) {
            if (elements != blockElements)
                inconsistency("blockElements");
            lastBlock = false;
        } else {
            if (next + elements != totalElements) {
                inconsistency("sum of blockElements doesn't match totalElements");
            }
            // A last block larger than the announced blocks would be cut to their size, and an
            // empty one after the end would complete the transfer a second time.
            unusableLast = elements > blockElements || elements == 0;
            partialWord = elements < blockElements;
            if (partialWord) {
                blockElements = elements;
                frameBytes = elements * size;
            }
            lastBlock = true;
        }
        if (blockOffset != next)
            inconsistency("nextElementToWrite vs blockOffset");
        // Checked last, so that a block that is also wrong otherwise reports that first.
        if (unusableLast)
            inconsistency("blockElements");
        // All earlier blocks had the first block's word-aligned frame size, so next × size divides
        // by 4 exactly; in the example, 512 × 4 / 4 = 512.
        offsetWords = next * size / 4;
        nextElementToWrite = next + elements;
        blockIndex += 1;
    } catch (...) {
        // After the reset totalElements and nextElementToWrite are 0, so any later block with a
        // nonzero offset fails the offset or sum checks until a new first block comes.
        abandonTransfer();
        throw;
    }
}

void VectorWriteState::abandonTransfer() {
    totalElements = 0;
    nextElementToWrite = 0;
    blockElements = 1;
    numBlocks = 0;
    blockIndex = 0;
    offsetWords = 0;
    frameBytes = 0;
    vectorElementType = 0;
    partialWord = false;
    lastBlock = false;
    // Swapping with an empty vector releases the gathered bytes' storage, not only their contents.
    std::vector<uint8_t>().swap(accumulation);
}

// Example with 3 blocks: indices 0, 1, 2 raise nextAppendIndex to 3 and mark index 2 complete.
// Indices 0, 2 break the run, and nothing completes until another index 0 arrives. A one-block
// vector is complete at index 0.
bool VectorWriteState::noteAppendedBlock(uint32_t index, uint32_t count) {
    if (index == 0) {
        nextAppendIndex = 1;
    } else if (nextAppendIndex != kAppendBroken && index == nextAppendIndex) {
        ++nextAppendIndex;
    } else {
        // A block went missing (or came twice): this vector can only be incomplete.
        nextAppendIndex = kAppendBroken;
    }
    // The 64-bit sum keeps index 0xFFFFFFFF from wrapping to 0.
    complete = uint64_t{index} + 1 >= count && nextAppendIndex != kAppendBroken;
    return complete;
}

// Block count rounds up. 2500 bytes give 3 blocks with payloads 1024, 1024 and 452 at word offsets
// 0, 256 and 512.
VectorBlockCursor::VectorBlockCursor(uint32_t type, const std::vector<uint8_t>& data)
    : elementType(type),
      source(&data),
      more(true),
      remaining(data.size()),
      numBlocks(data.empty() ? 1
                             : static_cast<uint32_t>((data.size() + kVectorBlockPayloadBytes - 1) /
                                                     kVectorBlockPayloadBytes)) {}

uint32_t VectorBlockCursor::writeNextBlock(uint8_t* out) {
    if (source == nullptr || blockIndex >= numBlocks)
        return 0;
    const uint64_t offset = offsetWords * 4;
    // Never past the source, even when it shrank under the cursor.
    const uint64_t available = source->size() > offset ? source->size() - offset : 0;
    const uint32_t n = static_cast<uint32_t>(
        std::min<uint64_t>({remaining, available, uint64_t{kVectorBlockPayloadBytes}}));
    // The header takes the source's current size and this block's offset, before both advance.
    writeVectorBlockHeader(out, numBlocks, blockIndex, elementType, source->size(), offsetWords);
    if (n > 0)
        std::memcpy(out + kVectorBlockHeaderBytes, source->data() + offset, n);
    // Example: a 3-byte payload gets 1 zero byte and 452 bytes get none, so the third block of
    // 2500 bytes returns 32 + 452 = 484.
    const uint32_t padding = (4 - n % 4) % 4;
    std::memset(out + kVectorBlockHeaderBytes + n, 0, padding);
    blockIndex += 1;
    remaining -= std::min<uint64_t>(remaining, n);
    // Only payloads that are whole words keep the next offset exact; every full 1024-byte block
    // is.
    offsetWords += n / 4;
    if (blockIndex >= numBlocks)
        more = false;
    return kVectorBlockHeaderBytes + n + padding;
}

}  // namespace talvo
