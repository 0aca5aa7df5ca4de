// link: talvo_devices
// sources: tests/support/TestPlatform.cpp tests/support/SimWire.cpp
// A client's poll of one instrument: the round trip of SessionDataImpl::read on a running device
// thread (the reader asks for the hand-over, the data loop's next pass hands the collected data
// over). The instrument streams slowly, 20 packages a second, so most passes find nothing and
// the loop waits for input, as it does over a real socket: until a package, a client's work or
// its own time-out (the loop's pause, at most until its next tick). Reported: median and 99th
// percentile of the read, in microseconds.
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchInstrument.h"
#include "DemodRecords.h"
#include "devices/qvAsyncDevice.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "io/ServerOptions.h"
#include "support/TestPlatform.h"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

constexpr auto kPackageInterval = std::chrono::milliseconds(50);

// The feature list while connecting, then one demodulator record every 50 ms; a wait for input
// behaves like a wait on a socket that receives those packages.
class SlowStreamIO : public talvo::bench::BenchIO {
  public:
    SlowStreamIO() : BenchIO(4), record_(talvo::bench::makeDemodRecords(1, 4).front()) {}

    void poll(std::vector<Seq_t>& first, std::vector<Seq_t>& second) override {
        if (serveFeatures(first)) {
            next_ = Clock::now() + kPackageInterval;
            return;
        }
        if (Clock::now() >= next_) {
            next_ += kPackageInterval;
            Seq_t seq;
            seq.data = record_.data();
            seq.length = record_.size();
            seq.address = impl::kDemodRecordAddress;
            second.push_back(seq);
        }
    }
    bool waitForInput(int wakeDescriptor, int64_t timeoutNs) override {
        const int64_t untilPackage =
            std::chrono::duration_cast<std::chrono::nanoseconds>(next_ - Clock::now()).count();
        const int64_t ns = std::max<int64_t>(0, std::min(timeoutNs, untilPackage));
        std::array<pollfd, 1> watched{{{wakeDescriptor, POLLIN, 0}}};
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                               static_cast<long>(ns % 1'000'000'000)};
        ::ppoll(watched.data(), wakeDescriptor >= 0 ? 1 : 0, &timeout, nullptr);
        return true;
    }

  private:
    std::vector<uint8_t> record_;
    Clock::time_point next_;
};

using SlowStreamID = talvo::bench::BenchDeviceID<SlowStreamIO>;

void BM_PollHandOver(benchmark::State& bench) {
    ServerOptions options;
    auto id = std::make_shared<SlowStreamID>();
    auto impl = std::make_shared<impl::qvAsyncDeviceImpl>("Device", nullptr, options, id,
                                                          test::testPlatformFactory());
    auto device = std::make_shared<qvAsyncDevice>(impl);
    device->start();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!device->isConnected() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!device->isConnected()) {
        bench.SkipWithError("the device did not connect");
        return;
    }
    std::shared_ptr<SessionDataImpl> session = device->createSession();
    session->setDevice(device);
    device->subscribe("/dev1234/demods/0/sample", *session);
    NodeMap map;
    std::vector<double> took;
    took.reserve(100'000);
    for (auto _ : bench) {
        const auto start = Clock::now();
        session->read(map);
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    bench.counters["median_us"] = took[took.size() / 2];
    bench.counters["p99_us"] = took[took.size() * 99 / 100];
    device->stop();
    while (!device->isFinished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

BENCHMARK(BM_PollHandOver)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
