#pragma once
// The synthetic update images the device tests embed in place of real ones: deterministic
// bytes, sizes with and without a multiple of 4 and of the 4096-byte inflate step. The build
// writes them with tests/devices/images/make_synthetic_image and embeds them with the trailers
// and key below (tests/devices/CMakeLists.txt passes the same values).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvo::test {

struct SyntheticImage {
    const char* name;
    uint64_t size;
    uint16_t trailer;
    uint32_t seed;
};

// In table order.
constexpr SyntheticImage kSyntheticImages[] = {
    {"pellon_bitstream", 300000, 0xB17A, 1},
    {"pellon_firmware", 10, 0xF1E0, 2},
    {"vorn_bitstream", 12289, 0x0B17, 3},
    {"vorn_firmware", 8192, 0x0F1E, 4},
};

constexpr const char* kSyntheticImageKey = "Tk4Wq9Zr2Lm7Xs5Bv8Nc3Hd6Jf1Pg0Ye";

// Byte i of an image: runs of 16 equal pseudo-random bytes, so the image compresses somewhat.
inline uint8_t syntheticImageByte(uint32_t seed, uint64_t i) {
    uint32_t h = static_cast<uint32_t>(i / 16) * 2654435761u ^ seed * 0x9E3779B9u;
    h ^= h >> 13;
    h *= 0x85EBCA6Bu;
    return static_cast<uint8_t>(h >> 24);
}

inline std::vector<uint8_t> syntheticImage(const SyntheticImage& image) {
    std::vector<uint8_t> bytes(image.size);
    for (uint64_t i = 0; i < image.size; ++i) {
        bytes[i] = syntheticImageByte(image.seed, i);
    }
    return bytes;
}

}  // namespace talvo::test
