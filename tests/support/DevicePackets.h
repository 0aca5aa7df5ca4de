#pragma once
// Builds instrument-to-host packages of the device wire format for engine and pool tests,
// written out field by field so that the tests do not lean on the encoders they check.
#include <cstdint>
#include <vector>

#include "support/Hex.h"
#include "support/RecordBytes.h"

namespace talvo::test {

struct BlockSpec {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint32_t address = 0;
    std::vector<uint8_t> payload;
};

// Words after the package header that the blocks take.
inline uint32_t blockWords(const std::vector<BlockSpec>& blocks) {
    uint32_t words = 0;
    for (const BlockSpec& b : blocks) {
        words += 3 + static_cast<uint32_t>(b.payload.size() / 4);
    }
    return words;
}

// One package: sync, header (flag bits 24-27 in `flags`, length from the blocks unless
// `lengthWords` is given), then the blocks.
inline std::vector<uint8_t> devicePackage(uint32_t flags, uint64_t timeStamp, uint16_t counter,
                                          const std::vector<BlockSpec>& blocks,
                                          uint16_t orthogonal = 0, int64_t lengthWords = -1) {
    RecordBytes r;
    const uint32_t length =
        lengthWords < 0 ? blockWords(blocks) : static_cast<uint32_t>(lengthWords);
    r.u32(0x00005A47).u32((flags << 24) | length).u64(timeStamp).u16(counter).u16(orthogonal);
    for (const BlockSpec& b : blocks) {
        r.u16(b.id).u16(b.flags).u32(static_cast<uint32_t>(b.payload.size() / 4)).u32(b.address);
        r.raw(b.payload);
    }
    return r.bytes;
}

// n bytes counting up from `first`.
inline std::vector<uint8_t> countingBytes(std::size_t n, uint8_t first = 0) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(first + i);
    }
    return out;
}

// A command-stream package after which an instrument's stream once froze: an answer flagged
// "illegal address space" (0x8), after which the rest of the package is skipped by sync search,
// then a block whose payload holds a sync word and a package header stamped 2^56 (counter 0x1234,
// orthogonal 0) with one empty block at 0x3000. Counter 1, time stamp 1100, orthogonal count 1,
// 14 words.
inline std::vector<uint8_t> illegalAddressAnswerWithJunk() {
    const std::vector<uint8_t> junk = fromHex(
        "47 5A 00 00  03 00 00 00  00 00 00 00 00 00 00 01  34 12  00 00"
        "00 00 00 00 00 00 00 00 00 30 00 00");
    return devicePackage(0, 1100, 1, {{0x21, 0x0008, 0x2000, {}}, {0x22, 0, 0x2004, junk}}, 1);
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace talvo::test
