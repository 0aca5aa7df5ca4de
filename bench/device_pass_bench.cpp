// link: talvo_devices
// sources: tests/support/TestPlatform.cpp tests/support/SimWire.cpp
// One whole pass of an instrument's data loop (qvAsyncDeviceImpl::run) over a poll of
// demodulator records on the data stream, delivered to 1 and 16 sessions subscribed to the
// sample nodes of every demodulator: predecoding once, the per-session fan-out, the end of the
// list, the pacing and session housekeeping of the pass. Reported per record and per delivered
// sample (session x demodulator x record); allocations per record in steady state.
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "BenchInstrument.h"
#include "DemodRecords.h"
#include "devices/qvAsyncDevice.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "io/ServerOptions.h"
#include "support/TestPlatform.h"

namespace {

using namespace talvo;

constexpr int kDemods = 4;

// Serves the feature list while connecting, then the same records on every poll.
class ReplayIO : public talvo::bench::BenchIO {
  public:
    ReplayIO() : BenchIO(kDemods) {}
    void poll(std::vector<Seq_t>& first, std::vector<Seq_t>& second) override {
        if (!serveFeatures(first)) {
            second.insert(second.end(), records.begin(), records.end());
        }
    }
    std::vector<Seq_t> records;
};

using ReplayID = talvo::bench::BenchDeviceID<ReplayIO>;

void BM_DataLoopPass(benchmark::State& bench) {
    const std::size_t sessionCount = static_cast<std::size_t>(bench.range(0));
    const std::size_t recordsPerPoll = static_cast<std::size_t>(bench.range(1));
    const auto bytes = talvo::bench::makeDemodRecords(recordsPerPoll, kDemods);
    auto id = std::make_shared<ReplayID>();
    for (const auto& record : bytes) {
        Seq_t seq;
        seq.data = record.data();
        seq.length = record.size();
        seq.address = impl::kDemodRecordAddress;
        id->io->records.push_back(seq);
    }
    ServerOptions options;
    DeviceTiming timing;
    timing.sleep = [](int64_t) {};
    auto device = std::make_shared<impl::qvAsyncDeviceImpl>("Device", nullptr, options, id,
                                                            test::testPlatformFactory(), timing);
    // The facade gives the implementation its (not started) thread object.
    const auto facade = std::make_shared<qvAsyncDevice>(device);
    device->pre();
    std::vector<std::shared_ptr<SessionDataImpl>> sessions;
    for (std::size_t s = 0; s < sessionCount; ++s) {
        device->serveSessionRequests();
        sessions.push_back(device->sessions.back());
        device->subscribe("/dev1234/demods/*/sample", *sessions.back());
    }
    for (int warm = 0; warm < 3; ++warm) {
        device->run();
        talvo::bench::emptyCollected(sessions);
    }
    const uint64_t allocationsBefore = talvo::bench::heapAllocations();
    for (auto _ : bench) {
        device->run();
        talvo::bench::emptyCollected(sessions);
    }
    talvo::bench::reportPassCounters(bench, recordsPerPoll, sessionCount, kDemods,
                                     talvo::bench::heapAllocations() - allocationsBefore);
    device->sessions.clear();
}

BENCHMARK(BM_DataLoopPass)->Args({1, 256})->Args({16, 256});

}  // namespace
