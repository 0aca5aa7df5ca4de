#pragma once
// Builds instrument-to-host packages of the device wire format for engine and pool tests,
// written out field by field so that the tests do not lean on the encoders they check.
#include <cstdint>
#include <string>
#include <vector>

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

// Bytes from hexadecimal pairs; blanks between them are ignored.
inline std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace talvo::test
