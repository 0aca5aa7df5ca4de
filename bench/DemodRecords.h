#pragma once
// Demodulator records of one device-loop pass for the benchmarks: `records` records with
// `demods` demodulators each, time stamps 64 ticks apart.
#include <cstdint>
#include <cstring>
#include <vector>

namespace talvo::bench {

inline std::vector<std::vector<uint8_t>> makeDemodRecords(std::size_t records, int demods) {
    std::vector<std::vector<uint8_t>> out(records);
    const uint16_t mask = static_cast<uint16_t>((1u << demods) - 1);
    for (std::size_t r = 0; r < records; ++r) {
        std::vector<uint8_t>& b = out[r];
        b.resize(24 + 24 * demods);
        const uint64_t ts = 1000 + 64 * r;
        std::memcpy(b.data(), &ts, 8);
        std::memcpy(b.data() + 8, &mask, 2);
        for (int k = 0; k < demods; ++k) {
            const int64_t x = (static_cast<int64_t>(r * 7 + k) << 10) | 3;
            const int64_t y = static_cast<int64_t>(k) << 12;
            const int64_t w = (int64_t{12345} << 16) | 0x4000;
            std::memcpy(b.data() + 24 + 24 * k, &x, 8);
            std::memcpy(b.data() + 32 + 24 * k, &y, 8);
            std::memcpy(b.data() + 40 + 24 * k, &w, 8);
        }
    }
    return out;
}

}  // namespace talvo::bench
