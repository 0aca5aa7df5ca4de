// link: talvo_server
// Decoding speed of the session framing engine alone (no sockets), fed in reads of 1 MiB as
// the read pool feeds it, with every message released after each read:
// - small set requests (a path and an 8-byte value), in messages per second;
// - vector-write blocks of 3 MiB, each cut by reads and collected once, in bytes per second,
//   next to a plain memcpy of the same bytes in the same reads.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/SessionFrame.h"
#include "server/SessionFraming.h"
#include "server/SessionRequestQueue.h"

namespace {

using namespace talvo;

constexpr std::size_t kRead = 0x100000;

void appendFrame(std::vector<uint8_t>& out, uint16_t type, uint16_t reference,
                 const std::string& path, std::size_t blockLength, uint8_t fill) {
    const std::size_t total = kSessionPathHeaderSize + path.size() + blockLength;
    uint8_t header[kSessionHeaderSize];
    encodeSessionHeader(header, type, static_cast<uint32_t>(total), reference);
    out.insert(out.end(), header, header + kSessionHeaderSize);
    out.push_back(static_cast<uint8_t>(path.size()));
    out.push_back(static_cast<uint8_t>(path.size() >> 8));
    out.insert(out.end(), path.begin(), path.end());
    out.insert(out.end(), blockLength, fill);
}

std::vector<uint8_t> smallSetStream(std::size_t count) {
    std::vector<uint8_t> stream;
    for (std::size_t i = 0; i < count; ++i) {
        appendFrame(stream, 8, static_cast<uint16_t>(i), "/dev1234/demods/0/timeconstant", 8,
                    static_cast<uint8_t>(i));
    }
    return stream;
}

std::vector<uint8_t> largeBlockStream(std::size_t count, std::size_t blockLength) {
    std::vector<uint8_t> stream;
    for (std::size_t i = 0; i < count; ++i) {
        appendFrame(stream, 31, static_cast<uint16_t>(i), "/dev1234/awgs/0/waveform/waves/0",
                    blockLength, static_cast<uint8_t>(i));
    }
    return stream;
}

// Feeds the stream in reads of kRead bytes and releases every message after each read.
// Returns the number of messages decoded.
std::size_t decodeAll(StateEngineRD_SessionRaw& engine, SessionRequestQueue& queue,
                      const std::vector<uint8_t>& stream) {
    std::size_t messages = 0;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
        const std::size_t length = std::min(kRead, stream.size() - at);
        engine.process(stream.data() + at, length, 0, queue);
        messages += queue.size();
        while (!queue.empty()) {
            const SessionRawSeqRD_t& message = queue.front();
            benchmark::DoNotOptimize(message.data);
            if (message.bufferIndex >= kTemporaryBufferBase) {
                engine.temporaryBuffers().release(message.bufferIndex);
            }
            queue.pop_front();
        }
    }
    return messages;
}

void BM_DecodeSmallSetRequests(benchmark::State& state) {
    const std::vector<uint8_t> stream = smallSetStream(static_cast<std::size_t>(state.range(0)));
    StateEngineRD_SessionRaw engine;
    SessionRequestQueue queue;
    std::size_t messages = 0;
    for (auto _ : state) {
        messages += decodeAll(engine, queue, stream);
    }
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeSmallSetRequests)->Arg(1 << 16);

void BM_DecodeLargeBlocks(benchmark::State& state) {
    const std::vector<uint8_t> stream =
        largeBlockStream(16, static_cast<std::size_t>(state.range(0)));
    StateEngineRD_SessionRaw engine;
    SessionRequestQueue queue;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeAll(engine, queue, stream));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeLargeBlocks)->Arg(3 << 20);

// The same bytes copied with memcpy, read by read, into a block-sized destination.
void BM_MemcpyLargeBlocks(benchmark::State& state) {
    const std::size_t blockLength = static_cast<std::size_t>(state.range(0));
    const std::vector<uint8_t> stream = largeBlockStream(16, blockLength);
    std::vector<uint8_t> destination(blockLength + kRead);
    for (auto _ : state) {
        std::size_t filled = 0;
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            const std::size_t length = std::min(kRead, stream.size() - at);
            if (filled + length > destination.size()) {
                filled = 0;
            }
            std::memcpy(destination.data() + filled, stream.data() + at, length);
            filled += length;
        }
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyLargeBlocks)->Arg(3 << 20);

}  // namespace
