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
#include "io/StateEngineRD_Vorn.h"

namespace {

using namespace talvo;

constexpr std::size_t kBlocksPerPackage = 8;
constexpr std::size_t kDemodWords = 40;  // one demodulator block's payload
constexpr std::size_t kPackages = 2000;
constexpr std::size_t kRead = 8192;

struct Buffer {
    std::vector<uint8_t> storage;
    uint64_t valid = 0;
    uint64_t pos = 0;
    uint8_t* data() { return storage.data(); }
    uint64_t size() const { return valid; }
    std::size_t storageSize() const { return storage.size(); }
    uint64_t position() const { return pos; }
    void setPosition(uint64_t p) { pos = p; }
    void clear() { valid = pos = 0; }
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// One data-stream package per datagram.
std::vector<std::vector<uint8_t>> datagrams() {
    std::vector<std::vector<uint8_t>> out;
    for (std::size_t p = 0; p < kPackages; ++p) {
        std::vector<uint8_t> d;
        put32(d, kSyncWord);
        put32(d, kPackageFlagDataStream | (kBlocksPerPackage * (3 + kDemodWords)));
        // Far enough apart that the replayed stream's first package, once more, went back by
        // more than the fragment limit and is taken as a new start, so one engine runs on.
        const uint64_t ts = 1000 + p * 60000000ull;
        put32(d, static_cast<uint32_t>(ts));
        put32(d, static_cast<uint32_t>(ts >> 32));
        put32(d, static_cast<uint32_t>(p & 0xFFFF));
        for (std::size_t b = 0; b < kBlocksPerPackage; ++b) {
            put32(d, static_cast<uint32_t>(b) << 16);
            put32(d, kDemodWords);
            put32(d, 0xC000 + static_cast<uint32_t>(b) * 0x100);
            for (std::size_t w = 0; w < kDemodWords; ++w) {
                put32(d, static_cast<uint32_t>(p * 977 + w * 13 + b));
            }
        }
        out.push_back(d);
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
std::vector<Buffer> buffers(const std::vector<std::vector<uint8_t>>& reads) {
    std::vector<Buffer> out(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        out[i].storage = reads[i];
        out[i].storage.resize(kRead);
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
    std::vector<Buffer> pool = buffers(reads);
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
            pool[i].valid = reads[i].size();
            pool[i].pos = 0;
            while (pool[i].valid != 0) {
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
    std::vector<Buffer> pool = buffers(reads);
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
