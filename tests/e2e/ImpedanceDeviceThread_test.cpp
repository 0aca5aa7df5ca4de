// The impedance modules of a Selvane instrument inside its running device thread, over the
// instrument simulator on loopback: a client enables a channel and reads the impedance samples
// that the module computes from the streamed demodulator samples, then switches channels off.
#include <algorithm>
#include <chrono>
#include <complex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "devices/DemodSampleFanOut.h"
#include "devices/DeviceConnect.h"
#include "devices/qvAsyncDevice.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "foundation/ThreadExceptionRelay.h"
#include "io/DeviceID_TCP.h"
#include "io/PortMap.h"
#include "io/ServerOptions.h"
#include "nodes/Node.h"
#include "support/FakePlatform.h"
#include "support/FreeUdpPort.h"
#include "support/InstrumentSimulator.h"
#include "support/LogCapture.h"
#include "support/TestDevice.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Complex = std::complex<double>;

constexpr uint64_t kImpedanceOption = 0x8000;
// Four demodulators make two impedance channels: channel n measures its current with
// demodulator n and its voltage with demodulator n + 2.
constexpr unsigned kDemods = 4;
constexpr unsigned kCurrentDemod0 = 0;
constexpr unsigned kVoltageDemod0 = 2;
// Amperes per demodulator unit of a Selvane current input.
constexpr double kCurrentScale = 0.02;
// Where the simulated instrument keeps its demodulator scaling (the DEMODRNG block of the
// reference feature list): one f32 per demodulator, which every new session reads.
constexpr uint32_t kDemodScaling = 0x10000 * (DeviceBase::DEMODRNG + 1);
constexpr uint32_t kUnitScale = 0x3F800000;  // 1.0f

// Demodulator words that vary with the sample: the current demodulators carry (1 - 2j) k, the
// voltage demodulators (n mod 5 + 1) (3 + 1j) k, so the impedance changes from sample to sample.
test::SimDemodWords demodWords(uint64_t sample, unsigned demod) {
    const int64_t k = 1 << 20;
    const int64_t step = static_cast<int64_t>(sample % 5) + 1;
    const bool voltage = demod >= kDemods / 2;
    const int64_t x = voltage ? 3 * step * k : k;
    const int64_t y = voltage ? step * k : -2 * k;
    return test::simDemodWords(x, 1, y, 1000 + demod, static_cast<uint16_t>(sample));
}

test::SimulatorConfig selvaneWithImpedance() {
    std::vector<test::SimFeatureRecord> records =
        test::referenceFeatures(1, kMinFirmwareRevisionSelvane, kImpedanceOption);
    test::setFeature(records, test::simFeaturePayload("DEMOD", 0x220000, 0x400, kDemods));
    std::vector<uint8_t> list = test::simEncodeFeatureList(records);
    list.resize(std::max<std::size_t>(list.size(), impl::kFeatureListBytes), 0);
    test::SimulatorConfig config;
    config.featureList = list;
    config.demodMask = (1u << kDemods) - 1;
    config.demodSample = demodWords;
    return config;
}

// What one session has received.
struct Received {
    std::vector<ImpedanceDeviceAll> imps[2];
    std::map<uint64_t, SingleDemodDeviceVorn> demods[kDemods];
};

struct SelvaneOverSimulator {
    SelvaneOverSimulator() : sim(selvaneWithImpedance()) {
        // An unset register reads 0: a scale of 0 would make every demodulator sample decoded
        // after the session's scaling read zero, and its impedance NaN. The instrument reports
        // unit scaling, so the samples keep their values whenever that read is answered.
        for (uint32_t d = 0; d < 8; ++d)
            sim.setRegister(kDemodScaling + 4 * d, kUnitScale);
        sim.start();
        // The identity holds the map weakly: it lives here so that the stream gets a port of
        // its own rather than the fixed one.
        ports = std::make_shared<PortMap>(test::freeUdpPort());
        auto id = std::make_shared<DeviceID_TCP>(boost::asio::ip::address_v4::loopback(),
                                                 sim.tcpPort(), ports);
        id->info.serial = 1234;
        DeviceTiming timing;
        timing.disconnectWaitNs = 50'000'000;
        impl = std::make_shared<impl::qvAsyncDeviceImpl>("Device", &relay, options, id,
                                                         programPlatformFactory(), timing);
        device = std::make_shared<qvAsyncDevice>(impl);
        device->start();
    }
    ~SelvaneOverSimulator() {
        test::stopAndWait(*device);
        device.reset();
        impl.reset();
        sim.stop();
    }

    // One read of the session, sorted into `received`.
    void readOnce() {
        NodeMap map;
        session->read(map);
        for (const auto& [address, node] : map) {
            if (auto* imps = dynamic_cast<Node<ImpedanceDeviceAll>*>(node.get())) {
                const std::size_t channel = node->path == "/DEV1234/IMPS/1/SAMPLE" ? 1 : 0;
                received.imps[channel].insert(received.imps[channel].end(), imps->pending.begin(),
                                              imps->pending.end());
            } else if (auto* demod = dynamic_cast<Node<SingleDemodDeviceVorn>*>(node.get())) {
                const uint32_t d = address - impl::kDemodSampleNodeBase;
                if (d < kDemods) {
                    for (const SingleDemodDeviceVorn& sample : demod->pending)
                        received.demods[d][sample.timestamp] = sample;
                }
            }
        }
    }
    // Reads until `done` holds (bounded).
    template <class Done>
    bool readUntil(Done done, std::chrono::milliseconds limit = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            readOnce();
            if (done())
                return true;
        }
        return false;
    }
    // Switches a channel, then reads what the records decoded before the switch gave: the
    // first read may return a hand-over made before the switch, the second waits for one made
    // after it, which holds the rest of the pass that was running.
    void enable(unsigned channel, bool on) {
        device->setDouble("/dev1234/imps/" + std::to_string(channel) + "/enable", on ? 1 : 0, true,
                          *session);
        readOnce();
        readOnce();
    }

    test::LogCapture quiet;
    test::InstrumentSimulator sim;
    std::shared_ptr<PortMap> ports;
    ServerOptions options;
    ThreadExceptionRelay relay;
    std::shared_ptr<impl::qvAsyncDeviceImpl> impl;
    std::shared_ptr<qvAsyncDevice> device;
    std::shared_ptr<SessionDataImpl> session;
    Received received;
};

bool strictlyIncreasing(const std::vector<ImpedanceDeviceAll>& samples) {
    return std::adjacent_find(samples.begin(), samples.end(),
                              [](const ImpedanceDeviceAll& a, const ImpedanceDeviceAll& b) {
                                  return a.timestamp >= b.timestamp;
                              }) == samples.end();
}

TEST(ImpedanceDeviceThreadE2ETest, EnabledChannelStreamsImpedanceOfTheDemodulatorSamples) {
    SelvaneOverSimulator s;
    ASSERT_TRUE(test::waitUntil([&] { return s.device->isConnected(); }, 10s));
    ASSERT_EQ(s.impl->platform()->getGlobalState()->modules.size(), 2u);
    s.session = s.device->createSession();
    s.session->setDevice(s.device);
    for (const char* path : {"/dev1234/imps/0/sample", "/dev1234/imps/1/sample",
                             "/dev1234/demods/0/sample", "/dev1234/demods/2/sample"}) {
        s.device->subscribe(path, *s.session);
    }

    // Demodulator samples stream; no impedance sample while every channel is off.
    ASSERT_TRUE(s.readUntil([&] { return s.received.demods[kVoltageDemod0].size() >= 20; }));
    EXPECT_TRUE(s.received.imps[0].empty());

    // Channel 0 on: its samples arrive, in time order, each the impedance of the voltage and
    // current samples of its time stamp.
    s.enable(0, true);
    ASSERT_TRUE(s.readUntil([&] { return s.received.imps[0].size() >= 50; }));
    const std::vector<ImpedanceDeviceAll> first = s.received.imps[0];
    EXPECT_TRUE(strictlyIncreasing(first));
    std::size_t matched = 0;
    for (const ImpedanceDeviceAll& z : first) {
        const auto v = s.received.demods[kVoltageDemod0].find(z.timestamp);
        const auto i = s.received.demods[kCurrentDemod0].find(z.timestamp);
        if (v == s.received.demods[kVoltageDemod0].end() ||
            i == s.received.demods[kCurrentDemod0].end()) {
            continue;
        }
        ++matched;
        const Complex expected =
            Complex(v->second.x, v->second.y) / Complex(i->second.x, i->second.y) / kCurrentScale;
        EXPECT_NEAR(z.realZ, expected.real(), 1e-9 * std::abs(expected)) << z.timestamp;
        EXPECT_NEAR(z.imagZ, expected.imag(), 1e-9 * std::abs(expected)) << z.timestamp;
        EXPECT_EQ(z.frequency, v->second.frequency);
        EXPECT_EQ(z.flags & 0x3u, 0u) << "no calibration is loaded";
    }
    EXPECT_GE(matched, 40u);
    // The impedance follows the voltage: the samples do not all carry one value.
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [&](const ImpedanceDeviceAll& z) {
        return z.realZ != first.front().realZ;
    }));
    EXPECT_TRUE(s.received.imps[1].empty());

    // Channel 1 on as well, then channel 0 off: channel 1 goes on streaming, channel 0 is
    // silent.
    s.enable(1, true);
    ASSERT_TRUE(s.readUntil([&] { return s.received.imps[1].size() >= 10; }));
    s.enable(0, false);
    std::size_t channel0 = s.received.imps[0].size();
    std::size_t channel1 = s.received.imps[1].size();
    ASSERT_TRUE(s.readUntil([&] { return s.received.imps[1].size() >= channel1 + 100; }));
    EXPECT_EQ(s.received.imps[0].size(), channel0);
    EXPECT_TRUE(strictlyIncreasing(s.received.imps[0]));
    EXPECT_TRUE(strictlyIncreasing(s.received.imps[1]));

    // Both off: the demodulator samples go on, no impedance sample follows.
    s.enable(1, false);
    channel0 = s.received.imps[0].size();
    channel1 = s.received.imps[1].size();
    const std::size_t demods = s.received.demods[kVoltageDemod0].size();
    ASSERT_TRUE(
        s.readUntil([&] { return s.received.demods[kVoltageDemod0].size() >= demods + 100; }));
    EXPECT_EQ(s.received.imps[0].size(), channel0);
    EXPECT_EQ(s.received.imps[1].size(), channel1);
}

}  // namespace
}  // namespace talvo
