#pragma once
// Demodulator records of one device-loop pass for the benchmarks: `records` records with
// `demods` demodulators each, time stamps 64 ticks apart.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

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

// The clients' hand-over as the pass benchmarks play it: the collected nodes are emptied and
// keep their storage.
template <typename Sessions>
void emptyCollected(const Sessions& sessions) {
    for (const auto& session : sessions) {
        for (auto& entry : session->collecting) {
            entry.second->clearPending();
        }
    }
}

// Time per record and per delivered sample, and heap allocations per record, of a benchmark
// whose every iteration is one pass over `recordsPerPass` records into `sessionCount` sessions.
inline void reportPassCounters(benchmark::State& bench, std::size_t recordsPerPass,
                               std::size_t sessionCount, int demods, uint64_t allocations) {
    const double records = static_cast<double>(bench.iterations() * recordsPerPass);
    const double samples = records * static_cast<double>(sessionCount * demods);
    bench.counters["ns_per_record"] =
        benchmark::Counter(records, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench.counters["ns_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench.counters["allocs_per_record"] = static_cast<double>(allocations) / records;
}

}  // namespace talvo::bench
