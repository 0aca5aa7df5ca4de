// link: talvo_io
// Decoding speed of the device packet engine alone (no sockets) on data-stream packages of
// demodulator blocks, next to a plain memcpy of the same bytes in the same reads:
// - datagram-sized reads, one package of eight demodulator blocks each;
// - 8 KiB reads of the same stream, cutting packages and blocks.
// Records are consumed (cleared) after every read, as the device thread does. Heap
// allocations inside the timed loop are counted and reported per package.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "io/DeviceWire.h"
#include "io/StateEngineRD_Vorn.h"
#include "support/DevicePackets.h"
#include "support/MemoryReadBuffer.h"

namespace {

using namespace talvo;

constexpr std::size_t kBlocksPerPackage = 8;
constexpr std::size_t kDemodWords = 40;  // one demodulator block's payload
constexpr std::size_t kPackages = 2000;
constexpr std::size_t kRead = 8192;

// One data-stream package per datagram.
std::vector<std::vector<uint8_t>> datagrams() {
    std::vector<std::vector<uint8_t>> out;
    for (std::size_t p = 0; p < kPackages; ++p) {
        std::vector<test::BlockSpec> blocks(kBlocksPerPackage);
        for (std::size_t b = 0; b < kBlocksPerPackage; ++b) {
            test::RecordBytes payload;
            for (std::size_t w = 0; w < kDemodWords; ++w) {
                payload.u32(static_cast<uint32_t>(p * 977 + w * 13 + b));
            }
            blocks[b] = {0, static_cast<uint16_t>(b), 0xC000 + static_cast<uint32_t>(b) * 0x100,
                         payload.bytes};
        }
        // Far enough apart that the replayed stream's first package, once more, went back by
        // more than the fragment limit and is taken as a new start, so one engine runs on.
        out.push_back(test::devicePackage(kPackageFlagDataStream >> 24, 1000 + p * 60000000ull,
                                          static_cast<uint16_t>(p), blocks));
    }
    return out;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// The reads, each in a buffer of its own, as the read pool holds them.
std::vector<test::MemoryReadBuffer> buffers(const std::vector<std::vector<uint8_t>>& reads) {
    std::vector<test::MemoryReadBuffer> out(reads.size());
    const std::vector<uint8_t> room(kRead);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        out[i].fill(room);
        out[i].fill(reads[i]);
    }
    return out;
}

std::vector<std::vector<uint8_t>> cutInto(const std::vector<uint8_t>& all, std::size_t n) {
    std::vector<std::vector<uint8_t>> reads;
    for (std::size_t at = 0; at < all.size(); at += n) {
        reads.emplace_back(all.begin() + at, all.begin() + std::min(all.size(), at + n));
    }
    return reads;
}

void runDecode(benchmark::State& state, const std::vector<std::vector<uint8_t>>& reads) {
    std::vector<test::MemoryReadBuffer> pool = buffers(reads);
    StateEngineRD_Vorn engine;
    std::vector<Seq_t> out;
    out.reserve(64);
    uint64_t bytes = 0;
    uint64_t records = 0;
    for (const auto& r : reads) {
        bytes += r.size();
    }
    const uint64_t before = talvo::bench::heapAllocations();
    for (auto _ : state) {
        for (std::size_t i = 0; i < pool.size(); ++i) {
            pool[i].refill(reads[i].size());
            while (pool[i].size() != 0) {
                engine.process(pool[i], out, i);
                records += out.size();
                out.clear();
            }
        }
        benchmark::DoNotOptimize(records);
    }
    const double packages = static_cast<double>(state.iterations()) * kPackages;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["allocs_per_package"] =
        static_cast<double>(talvo::bench::heapAllocations() - before) / packages;
    state.counters["records"] = static_cast<double>(records) / state.iterations();
}

void runMemcpy(benchmark::State& state, const std::vector<std::vector<uint8_t>>& reads) {
    std::vector<test::MemoryReadBuffer> pool = buffers(reads);
    std::vector<uint8_t> sink(kRead);
    uint64_t bytes = 0;
    for (const auto& r : reads) {
        bytes += r.size();
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < pool.size(); ++i) {
            std::memcpy(sink.data(), pool[i].data(), reads[i].size());
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(sink.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_DecodeDatagrams(benchmark::State& state) {
    runDecode(state, datagrams());
}
void BM_MemcpyDatagrams(benchmark::State& state) {
    runMemcpy(state, datagrams());
}
void BM_Decode8KiBReads(benchmark::State& state) {
    runDecode(state, cutInto(joined(datagrams()), kRead));
}
void BM_Memcpy8KiBReads(benchmark::State& state) {
    runMemcpy(state, cutInto(joined(datagrams()), kRead));
}

BENCHMARK(BM_DecodeDatagrams);
BENCHMARK(BM_MemcpyDatagrams);
BENCHMARK(BM_Decode8KiBReads);
BENCHMARK(BM_Memcpy8KiBReads);

}  // namespace
