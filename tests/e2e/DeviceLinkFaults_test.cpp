// The instrument device thread over the network transport when the link misbehaves: an
// illegal-address answer with a package header hidden in the junk behind it, a TCP side that
// goes silent or stalls while the data stream goes on, and a stray datagram of another host on
// the data port.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "devices/DemodSampleFanOut.h"
#include "foundation/QVException.h"
#include "io/IOVorn_TCP.h"
#include "nodes/Node.h"
#include "support/LogCapture.h"
#include "support/SimulatedInstrument.h"
#include "support/ThreadCpu.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kJunkAnswerAddress = 0x108;  // /dev1234/regs/2
// Receive time-out of the TCP stream here, far above the simulator's push interval.
constexpr uint64_t kTcpTimeoutMicroseconds = 1000000;
constexpr auto kPushInterval = 100ms;
// Receive time-out of the stream that ends a link with the other stream held back: room for
// filling the held stream's buffers and watching the loop before it.
constexpr uint64_t kHeldBackTimeoutMicroseconds = 5000000;
constexpr auto kLoopWatch = 500ms;
// Samples of the data stream a subscriber reads after the TCP side stalled.
constexpr uint16_t kSamplesAfterStall = 500;
// Receives the transport keeps posted on its TCP socket.
constexpr uint64_t kTcpReceives = 32;
// A stray datagram: larger than a receive buffer of the transport.
constexpr std::size_t kStrayBytes = 9000;

// The device thread of an instrument over a watch of kLoopWatch: its CPU time, its passes, and
// the data packages the simulator sent meanwhile.
struct LoopWatch {
    int64_t cpuNs = 0;
    uint64_t passes = 0;
    uint64_t packages = 0;
    int64_t watchedMs = 0;

    // A loop that waits when it has nothing to do passes at most about once per millisecond
    // (its longest wait) and a few times per package it decodes; with no data coming it uses a
    // small share of a CPU (a tenth at most under the sanitizers). A spinning one runs all the
    // time it is given, a hundred passes and more per millisecond.
    void expectWaits(uint64_t passesPerPackage) const {
        const std::string figures = "device thread CPU " + std::to_string(cpuNs / 1000000) +
                                    " ms in " + std::to_string(watchedMs) + " ms, " +
                                    std::to_string(passes) + " passes, " +
                                    std::to_string(packages) + " data packages";
        if (passesPerPackage == 0) {
            EXPECT_LT(cpuNs, watchedMs * 1'000'000 / 2) << figures;
        }
        EXPECT_LT(passes, 3 * static_cast<uint64_t>(watchedMs) + passesPerPackage * packages)
            << figures;
        std::printf("%s\n", figures.c_str());
    }
};

LoopWatch watchLoop(test::SimulatedInstrument& instrument) {
    const std::vector<pid_t> deviceThreads = test::threadsNamed("Device");
    EXPECT_EQ(1u, deviceThreads.size());
    LoopWatch watch;
    if (deviceThreads.size() != 1) {
        return watch;
    }
    const auto start = std::chrono::steady_clock::now();
    const int64_t cpuBefore = test::threadCpuNs(deviceThreads[0]);
    const uint64_t passesBefore = instrument.impl->passes();
    const uint64_t packagesBefore = instrument.sim.stats().data.sent;
    std::this_thread::sleep_for(kLoopWatch);
    watch.cpuNs = test::threadCpuNs(deviceThreads[0]) - cpuBefore;
    watch.passes = instrument.impl->passes() - passesBefore;
    watch.packages = instrument.sim.stats().data.sent - packagesBefore;
    watch.watchedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    EXPECT_GE(cpuBefore, 0);
    return watch;
}

// The instrument over the simulator with a TCP receive time-out of one second.
struct LinkedInstrument : test::SimulatedInstrument {
    LinkedInstrument() : SimulatedInstrument(config(), settings()) {}
    static test::SimulatorConfig config() {
        test::SimulatorConfig c;
        c.pushInterval = kPushInterval;
        return c;
    }
    static IOVornSettings settings() {
        IOVornSettings s;
        s.tcpReceiveTimeout = kTcpTimeoutMicroseconds;
        return s;
    }

    // Asks for a read of the junk-answer register and waits until the device thread has run
    // into the flagged answer. Returns the instrument's time stamp of that answer.
    uint64_t provokeJunk(test::LogCapture& log) {
        sim.answerIllegalAddress(kJunkAnswerAddress);
        impl->requestRead("/dev1234/regs/2", 1);
        EXPECT_TRUE(sim.waitFor(
            [](const test::SimStats& s) { return s.illegalAddressAnswers == 1; }, 10000ms));
        EXPECT_TRUE(log.waitFor("Detected access to illegal address space on FW.", 10s));
        return sim.stats().command.lastTimeStamp;
    }
};

// A map that holds a sample of demodulator 0 stamped after `after`.
bool holdsSampleAfter(const NodeMap& map, uint64_t after) {
    const auto it = map.find(impl::kDemodSampleNodeBase);
    if (it == map.end()) {
        return false;
    }
    const auto* node = dynamic_cast<const Node<SingleDemodDeviceVorn>*>(it->second.get());
    return node != nullptr && !node->pending.empty() && node->pending.back().timestamp > after;
}

// Ended as on any lost link: the thread stops with the failure, which reaches the server's device
// relay with its text.
void expectEndedWith(test::SimulatedInstrument& instrument, const char* text) {
    EXPECT_TRUE(test::waitUntil([&] { return instrument.device->isFinished(); }));
    EXPECT_TRUE(instrument.device->hasError());
    boost::exception_ptr failure;
    ASSERT_TRUE(instrument.relay.take(failure));
    try {
        boost::rethrow_exception(failure);
    } catch (const QVDeviceException& e) {
        EXPECT_STREQ(text, e.what());
    } catch (...) {
        ADD_FAILURE() << boost::current_exception_diagnostic_information();
    }
}

// Waits (bounded) until a stream's time-out of kHeldBackTimeoutMicroseconds ended the link with
// `text`, and checks that it ended as any lost link.
void expectEndsAtTimeOut(const test::LogCapture& log, test::SimulatedInstrument& instrument,
                         const char* text) {
    EXPECT_TRUE(log.waitFor(std::string("Lost TCP/IP socket connection (") + text + ").",
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::microseconds(kHeldBackTimeoutMicroseconds) + 10s)));
    expectEndedWith(instrument, text);
}

TEST(DeviceLinkFaultsE2ETest, JunkAfterAnIllegalAddressAnswerStopsNoStream) {
    test::LogCapture log;
    LinkedInstrument instrument;
    ASSERT_TRUE(test::waitUntil([&] { return instrument.device->isConnected(); }));
    auto session = instrument.device->createSession();
    ASSERT_TRUE(session);
    session->setDevice(instrument.device);
    instrument.device->subscribe("/dev1234/demods/0/sample", *session);

    const uint64_t junkTime = instrument.provokeJunk(log);
    // Samples stamped a tenth of a second after the junk reach the subscriber, and a later
    // request is answered.
    const uint64_t tenth = instrument.config().ticksPerSecond / 10;
    EXPECT_TRUE(instrument.readUntil(
        *session, [&](const NodeMap& map) { return holdsSampleAfter(map, junkTime + tenth); }));
    instrument.sim.setRegister(0x104, 0x42);
    EXPECT_EQ(instrument.device->get("/dev1234/regs/1", *session)->getDouble(), 0x42);
    EXPECT_TRUE(instrument.device->isConnected());
    EXPECT_EQ(1u, log.count("Found package timestamp too far ahead of its stream."));
    EXPECT_FALSE(log.contains("!!!! Dropped data"));
}

TEST(DeviceLinkFaultsE2ETest, TcpSilenceEndsTheLinkWhileUdpStreams) {
    test::LogCapture log;
    LinkedInstrument instrument;
    ASSERT_TRUE(test::waitUntil([&] { return instrument.device->isConnected(); }));
    // Junk first: a stream that junk had frozen once never timed out.
    instrument.provokeJunk(log);

    const uint64_t sentBefore = instrument.sim.stats().data.sent;
    const auto silentSince = std::chrono::steady_clock::now();
    instrument.sim.silenceTcp(true);
    ASSERT_TRUE(log.waitFor("Lost TCP/IP socket connection (TCP receive timeout).", 10s));
    const auto waited = std::chrono::steady_clock::now() - silentSince;
    // The time-out counts from the last push before the silence (a push interval or a little
    // more before it).
    EXPECT_GE(waited, std::chrono::microseconds(kTcpTimeoutMicroseconds) / 2);
    EXPECT_LE(waited, std::chrono::microseconds(kTcpTimeoutMicroseconds) + 2s);
    EXPECT_GT(instrument.sim.stats().data.sent, sentBefore + 100);  // UDP streamed on
    expectEndedWith(instrument, "TCP receive timeout");
}

// The data stream stops while the TCP side pushes fast: the command stream waits for a data
// package as late as its own, its receives fill and the kernel keeps the rest, so its socket
// stays readable with nothing to take. The device thread waits between its passes meanwhile
// instead of running into that socket again and again, and the UDP silence ends the link as on
// any silent data stream.
TEST(DeviceLinkFaultsE2ETest, ACommandStreamHeldBackWithItsReceivesFullLeavesTheLoopWaiting) {
    test::LogCapture log;
    test::SimulatorConfig config;
    config.pushInterval = 2ms;
    IOVornSettings settings;
    settings.udpReceiveTimeout = kHeldBackTimeoutMicroseconds;
    test::SimulatedInstrument instrument(config, settings);
    ASSERT_TRUE(test::waitUntil([&] { return instrument.device->isConnected(); }));
    auto& sim = instrument.sim;
    ASSERT_TRUE(sim.waitFor([](const test::SimStats& s) { return s.data.sent > 100; }, 10000ms));
    sim.stopUdp(true);
    const uint64_t pushesBefore = sim.stats().pushes;
    ASSERT_TRUE(sim.waitFor(
        [&](const test::SimStats& s) { return s.pushes > pushesBefore + 3 * kTcpReceives; },
        5000ms));

    const LoopWatch watch = watchLoop(instrument);
    // The watch lay inside the held-back state.
    ASSERT_TRUE(instrument.device->isConnected());
    ASSERT_FALSE(log.contains("Lost TCP/IP socket connection"));
    // A waiting loop passes about once per millisecond (its longest wait) at a small share of a
    // CPU (a tenth at most under the sanitizers); a spinning one runs all the time it is given,
    // a hundred passes and more per millisecond.
    watch.expectWaits(0);

    expectEndsAtTimeOut(log, instrument, "UDP receive timeout");
}

// The TCP side stalls while UDP streams fast: the first command package that never arrives
// holds the data stream back (every later data package names it as orthogonal count), but only
// for one decode of each package, so the datagram buffers never stay full: a subscriber's
// samples go on without a gap until the TCP silence ends the link.
TEST(DeviceLinkFaultsE2ETest, AStalledTcpSideHoldsTheDataStreamBackOnlyPackageByPackage) {
    test::LogCapture log;
    test::SimulatorConfig config;
    config.packageRate = 5000;
    config.pushInterval = kPushInterval;
    IOVornSettings settings;
    settings.tcpReceiveTimeout = kHeldBackTimeoutMicroseconds;
    test::SimulatedInstrument instrument(config, settings);
    auto session = instrument.session();
    ASSERT_TRUE(session);
    instrument.device->subscribe("/dev1234/demods/0/sample", *session);
    test::SampleNumbers numbers(instrument, *session);
    ASSERT_TRUE(numbers.readMore(50));

    auto& sim = instrument.sim;
    sim.stallTcp(true);
    ASSERT_TRUE(
        sim.waitFor([](const test::SimStats& s) { return s.stalledPackages != 0; }, 5000ms));
    // Samples the instrument made after its first stalled package reach the subscriber.
    const auto stalledAt = static_cast<uint16_t>(sim.stats().samples);
    EXPECT_TRUE(numbers.readUntilNumber(static_cast<uint16_t>(stalledAt + kSamplesAfterStall)));
    // Meanwhile the device thread decodes each data package in a pass or two and waits for the
    // next: it does not spin.
    const LoopWatch watch = watchLoop(instrument);
    ASSERT_TRUE(instrument.device->isConnected());
    EXPECT_GT(watch.packages, 0u);
    watch.expectWaits(3);
    EXPECT_EQ(0u, numbers.gaps()) << numbers.size() << " samples";
    EXPECT_FALSE(log.contains("Lost TCP/IP socket connection"));

    expectEndsAtTimeOut(log, instrument, "TCP receive timeout");
}

// A datagram of another host on the data port, larger than any the instrument sends, is dropped
// with one log line: the link stays up and a subscriber's samples go on without a gap.
TEST(DeviceLinkFaultsE2ETest, AStrayDatagramOfAnotherHostLeavesTheStreamWhole) {
    test::LogCapture log;
    test::SimulatedInstrument instrument;
    auto session = instrument.session();
    ASSERT_TRUE(session);
    instrument.device->subscribe("/dev1234/demods/0/sample", *session);
    test::SampleNumbers numbers(instrument, *session);
    ASSERT_TRUE(numbers.readMore(50));

    boost::asio::io_context io;
    boost::asio::ip::udp::socket stranger(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
    const std::vector<uint8_t> stray(kStrayBytes, 0x47);
    stranger.send_to(boost::asio::buffer(stray),
                     boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                    instrument.sim.stats().hostUdpPort));
    EXPECT_TRUE(log.waitFor("Dropped a datagram from 127.0.0.2:", 10s));
    EXPECT_TRUE(numbers.readMore(300));
    EXPECT_TRUE(instrument.device->isConnected());
    EXPECT_FALSE(log.contains("Read error"));
    EXPECT_EQ(1u, log.count("Dropped a datagram from 127.0.0.2:"));
    EXPECT_EQ(0u, numbers.gaps()) << numbers.size() << " samples";
}

}  // namespace
}  // namespace talvo
