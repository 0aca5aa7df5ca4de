// link: talvo_nodes
// The demodulator path per sample: predecode the device's demodulator records, append the
// samples into one client session's demodulator-sample nodes, and write them as client data
// records (the time-stamped protocol form). Reported per demodulator sample; the allocation
// counter shows heap allocations per sample in steady state.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "DemodRecords.h"
#include "nodes/APINodeVisitor.h"
#include "nodes/Node.h"
#include "nodes/PredecoderDemodSample.h"

namespace {

using namespace talvo;

void BM_DemodPath(benchmark::State& bench) {
    const int demods = static_cast<int>(bench.range(0));
    const std::size_t recordsPerPass = static_cast<std::size_t>(bench.range(1));
    const auto records = talvo::bench::makeDemodRecords(recordsPerPass, demods);

    GlobalState state;
    auto predecoder = installDemodPredecoder(state);
    TimeStampGatingState gating;
    std::vector<std::unique_ptr<Node<SingleDemodDeviceVorn>>> nodes;
    for (int k = 0; k < demods; ++k) {
        nodes.push_back(std::make_unique<Node<SingleDemodDeviceVorn>>(
            "/DEV1234/DEMODS/" + std::to_string(k) + "/SAMPLE", 0xF0000000u + k, k, 0, 0xD));
    }
    std::vector<uint8_t> packet;
    packet.reserve(0x10000 + 256);
    uint64_t bytes = 0;

    auto pass = [&] {
        for (const auto& b : records) {
            Seq_t seq;
            seq.data = b.data();
            seq.length = b.size();
            seq.address = 0xC000;
            predecoder->clear();
            predecoder->decode(seq, state);
            for (int k = 0; k < demods; ++k)
                nodes[k]->appendPredecoded(seq, k, state, gating);
        }
        for (auto& n : nodes)
            n->commitLastSample();
        // The session's push: one record per call within the budget, until all is sent.
        for (auto& n : nodes) {
            while (!n->allPendingSent()) {
                packet.clear();
                APINodeVisitor visitor(*n, packet, 0x10000, false, true);
                bytes += packet.size();
            }
            // The hand-over leaves the node empty with its storage kept.
            n->clearPending();
            n->sentIndex = 0;
        }
    };

    pass();  // warm up: reserve storage
    const uint64_t allocationsBefore = talvo::bench::heapAllocations();
    for (auto _ : bench) {
        pass();
        benchmark::DoNotOptimize(bytes);
    }
    const uint64_t samples = static_cast<uint64_t>(bench.iterations()) * recordsPerPass * demods;
    bench.SetItemsProcessed(static_cast<int64_t>(samples));
    bench.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench.counters["allocs_per_sample"] =
        static_cast<double>(talvo::bench::heapAllocations() - allocationsBefore) /
        static_cast<double>(samples);
}

BENCHMARK(BM_DemodPath)->Args({8, 1000})->Args({4, 1000})->Args({1, 1000})->Args({8, 100});

}  // namespace
