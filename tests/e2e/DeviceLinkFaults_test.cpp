// The instrument device thread over the network transport when the instrument's command stream
// misbehaves: an illegal-address answer with a package header hidden in the junk behind it, and
// a TCP side that goes silent while the data stream goes on.
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>

#include "devices/DemodSampleFanOut.h"
#include "foundation/QVException.h"
#include "io/IOVorn_TCP.h"
#include "nodes/Node.h"
#include "support/LogCapture.h"
#include "support/SimulatedInstrument.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kJunkAnswerAddress = 0x108;  // /dev1234/regs/2
// Receive time-out of the TCP stream here, far above the simulator's push interval.
constexpr uint64_t kTcpTimeoutMicroseconds = 1000000;
constexpr auto kPushInterval = 100ms;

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

    // Ended as on any lost link: the thread stops with the failure, which reaches the server's
    // device relay with its text.
    EXPECT_TRUE(test::waitUntil([&] { return instrument.device->isFinished(); }));
    EXPECT_TRUE(instrument.device->hasError());
    boost::exception_ptr failure;
    ASSERT_TRUE(instrument.relay.take(failure));
    try {
        boost::rethrow_exception(failure);
    } catch (const QVDeviceException& e) {
        EXPECT_STREQ("TCP receive timeout", e.what());
    } catch (...) {
        ADD_FAILURE() << boost::current_exception_diagnostic_information();
    }
}

}  // namespace
}  // namespace talvo
