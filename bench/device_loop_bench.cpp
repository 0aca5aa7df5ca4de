// link: talvo_devices
// The device loop's part of a poll of demodulator records: the device side predecodes each
// record once, then the records reach the subscribed demodulator-sample nodes of 1 or 16
// sessions through the per-list slot table, and each filled node takes its newest sample.
// Reported per record and per delivered sample (session x demodulator x record); the allocation
// counter shows heap allocations per record in steady state.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "DemodRecords.h"
#include "devices/DemodSampleFanOut.h"
#include "devices/SessionDataImpl.h"
#include "nodes/PredecoderDemodSample.h"

namespace {

using namespace talvo;

constexpr int kDemods = 4;

void BM_DemodRecordsToSessions(benchmark::State& bench) {
    const std::size_t sessionCount = static_cast<std::size_t>(bench.range(0));
    const std::size_t recordsPerPoll = static_cast<std::size_t>(bench.range(1));
    const auto bytes = talvo::bench::makeDemodRecords(recordsPerPoll, kDemods);
    std::vector<Seq_t> records(recordsPerPoll);
    for (std::size_t r = 0; r < recordsPerPoll; ++r) {
        records[r].data = bytes[r].data();
        records[r].length = bytes[r].size();
        records[r].address = impl::kDemodRecordAddress;
    }

    GlobalState state;
    auto predecoder = installDemodPredecoder(state);
    // Each session subscribed to the sample nodes of every demodulator, plus unrelated nodes.
    std::vector<std::shared_ptr<SessionDataImpl>> sessions;
    for (std::size_t s = 0; s < sessionCount; ++s) {
        auto session = std::make_shared<SessionDataImpl>(NodeMap{}, 0);
        for (int d = 0; d < kDemods; ++d) {
            session->collecting[impl::kDemodSampleNodeBase + d] =
                std::make_shared<Node<SingleDemodDeviceVorn>>(
                    "/DEV1234/DEMODS/" + std::to_string(d) + "/SAMPLE",
                    impl::kDemodSampleNodeBase + d, d, 0, 0xD);
        }
        sessions.push_back(session);
    }
    impl::DemodSampleFanOut fanOut;

    auto pass = [&] {
        fanOut.begin(sessions.size(), kDemods);
        for (const Seq_t& record : records) {
            predecoder->clear();
            predecoder->decode(record, state);
            for (std::size_t k = 0; k < sessions.size(); ++k) {
                fanOut.append(k, sessions[k]->collecting, record, state, sessions[k]->gatingState);
            }
            fanOut.resolve();
        }
        fanOut.finish();
        talvo::bench::emptyCollected(sessions);
    };

    pass();  // warm up: reserve storage
    const uint64_t allocationsBefore = talvo::bench::heapAllocations();
    for (auto _ : bench) {
        pass();
    }
    talvo::bench::reportPassCounters(bench, recordsPerPoll, sessionCount, kDemods,
                                     talvo::bench::heapAllocations() - allocationsBefore);
}

BENCHMARK(BM_DemodRecordsToSessions)->Args({1, 256})->Args({16, 256});

}  // namespace
