// IOVorn_TCP against the instrument simulator, which encodes and decodes the wire format on its
// own: requests, answers, the data stream, pushes, garbled streams and vanishing connections.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "foundation/QVException.h"
#include "io/DeviceID_TCP.h"
#include "io/IOVorn_TCP.h"
#include "support/ExpectThrow.h"
#include "support/FreeUdpPort.h"
#include "support/InstrumentSimulator.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// Test fixture that starts the simulator before anything else, because its TCP port goes into the
// identity and the IOVorn_TCP constructor connects to it at once. Members are destroyed in reverse
// order of declaration, so the transport goes first, then the identity, the map and finally the
// simulator.
struct Connected {
    explicit Connected(test::SimulatorConfig config = test::SimulatorConfig(),
                       IOVornSettings settings = IOVornSettings())
        : sim(std::move(config)) {
        sim.start();
        // The port map is seeded with a UDP port found free at this moment, so the transport's
        // data socket does not collide with other sockets on the host.
        map = std::make_shared<PortMap>(test::freeUdpPort());
        identity = std::make_shared<DeviceID_TCP>(boost::asio::ip::address_v4::loopback(),
                                                  sim.tcpPort(), map);
        io = std::make_unique<IOVorn_TCP>(identity, settings);
    }

    // Polls (bounded) until `done`; records are copied out by `take`.
    template <typename Take, typename Done>
    bool pollUntil(Take take, Done done, std::chrono::milliseconds limit = 10000ms) {
        // The deadline runs on the steady clock; if `limit` (10 s by default) passes without
        // `done` holding, false comes back and the caller's ASSERT fails.
        const auto stop = std::chrono::steady_clock::now() + limit;
        std::vector<Seq_t> first, second;
        while (std::chrono::steady_clock::now() < stop) {
            // Both vectors are cleared each round, so `take` sees only this poll's records and
            // must copy out whatever it needs to keep.
            first.clear();
            second.clear();
            io->poll(first, second);
            take(first, second);
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    test::InstrumentSimulator sim;
    std::shared_ptr<PortMap> map;
    std::shared_ptr<DeviceID_TCP> identity;
    std::unique_ptr<IOVorn_TCP> io;
};

TEST(IOVornSimulatorTest, PortMessageFirstThenAnswersAndStream) {
    Connected c;
    // The simulator learns the host's UDP port from the port message, so a nonzero port means that
    // message has arrived; only then can its place as first message be checked.
    ASSERT_TRUE(c.sim.waitFor([](const test::SimStats& s) { return s.hostUdpPort != 0; }, 5000ms));
    EXPECT_TRUE(c.sim.stats().portMessageFirst);
    EXPECT_EQ(c.io->udpPortNumber(), c.sim.stats().hostUdpPort);

    // The feature list, read as the device thread reads it, comes back in blocks of its id.
    std::vector<uint8_t> none;
    c.io->write(0, REQUEST_READ, 800, none, 7);
    c.io->flushWrites();
    std::vector<uint8_t> features;
    bool last = false;
    std::size_t dataRecords = 0;
    ASSERT_TRUE(c.pollUntil(
        [&](const std::vector<Seq_t>& first, const std::vector<Seq_t>& second) {
            for (const Seq_t& s : first) {
                // Answers are picked out by id 7 plus the answer bit in the address; their bytes
                // are appended in arrival order, and the last-block flag marks the end of the
                // list.
                if (s.id == 7 && (s.address & kSeqAddressAnswer)) {
                    features.insert(features.end(), s.data, s.data + s.length);
                    last |= (s.flags & kSeqFlagLastBlock) != 0;
                }
            }
            for (const Seq_t& s : second) {
                // The bool adds 0 or 1. Counting records at node 0xC000 on the second vector shows
                // the data stream runs alongside the answer; the wait needs both the last block
                // and five such records.
                dataRecords += seqNodeAddress(s) == 0xC000;
            }
        },
        [&] { return last && dataRecords >= 5; }));
    const std::vector<uint8_t> served = c.sim.featureList();
    // The answer holds the 800 words asked for, the list first.
    ASSERT_GE(features.size(), served.size());
    EXPECT_TRUE(std::equal(served.begin(), served.end(), features.begin()));

    // A write with an id is answered from the register file.
    std::vector<uint8_t> value{0x78, 0x56, 0x34, 0x12};
    // The four bytes are 0x12345678 little-endian; id 9 is what lets the answer be found, matched
    // below by id and a four-byte length.
    c.io->write(0x2000, REQUEST_WRITE, 0, value, 9);
    c.io->flushWrites();
    uint32_t answered = 0;
    ASSERT_TRUE(c.pollUntil(
        [&](const std::vector<Seq_t>& first, const std::vector<Seq_t>&) {
            for (const Seq_t& s : first) {
                if (s.id == 9 && s.length == 4) {
                    answered = loadLE<uint32_t>(s.data);
                }
            }
        },
        [&] { return answered != 0; }));
    EXPECT_EQ(0x12345678u, answered);
    // The value is checked twice: once as the host decoded it and once in the simulator's register
    // file.
    EXPECT_EQ(0x12345678u, c.sim.registerValue(0x2000));
}

TEST(IOVornSimulatorTest, PushesArriveOnTheCommandStream) {
    test::SimulatorConfig config;
    // With a push every 100 ms the 10 s limit of pollUntil leaves many chances; pushes are
    // recognised by node address 0x1008 on the command vector.
    config.pushInterval = 100ms;
    Connected c(config);
    bool pushed = false;
    ASSERT_TRUE(c.pollUntil(
        [&](const std::vector<Seq_t>& first, const std::vector<Seq_t>&) {
            for (const Seq_t& s : first) {
                pushed |= seqNodeAddress(s) == 0x1008;
            }
        },
        [&] { return pushed; }));
}

TEST(IOVornSimulatorTest, CountersMatchAGarbledStream) {
    test::SimulatorConfig config;
    config.packageRate = 2000;
    Connected c(config);
    // The three faults run at periods 7, 11 and 13. By the time more than 400 packages are
    // received, drops and step-backs have both come up, which the EXPECT_GT checks at the end rely
    // on.
    c.sim.dropEvery(7);
    c.sim.badSyncEvery(11);
    c.sim.stepBackEvery(13);
    ASSERT_TRUE(
        c.pollUntil([](auto&, auto&) {},
                    [&] { return c.io->getStatistics(IOPROTO_UDP).packagesReceived > 400; }));
    // Zero periods end the faults, so every package sent from here on is clean.
    c.sim.dropEvery(0);
    c.sim.badSyncEvery(0);
    c.sim.stepBackEvery(0);
    // Let clean packages follow the last gap, then stop the stream and take in the rest.
    const uint64_t sentBefore = c.sim.stats().data.sent;
    ASSERT_TRUE(c.sim.waitFor(
        [&](const test::SimStats& s) { return s.data.sent > sentBefore + 20; }, 5000ms));
    // Stopping the stream freezes the simulator's counts, so the stats read next are final and the
    // host can be polled until it catches up with them.
    c.sim.stopUdp(true);
    const test::SimStreamStats sent = c.sim.stats().data;
    // Packages with a bad sync or stepped back are not counted as received; together with drops
    // and send errors they make up the loss counter checked below.
    const uint64_t expectReceived = sent.sent - sent.badSync - sent.steppedBack;
    ASSERT_TRUE(c.pollUntil(
        [](auto&, auto&) {},
        [&] { return c.io->getStatistics(IOPROTO_UDP).packagesReceived >= expectReceived; }));
    const IOStatistics got = c.io->getStatistics(IOPROTO_UDP);
    EXPECT_EQ(expectReceived, got.packagesReceived);
    EXPECT_EQ(sent.dropped + sent.badSync + sent.steppedBack + sent.sendErrors,
              got.packageLossCounter);
    EXPECT_GT(sent.dropped, 0u);
    EXPECT_GT(sent.steppedBack, 0u);
}

TEST(IOVornSimulatorTest, WritesOnAnotherThreadDuringPoll) {
    Connected c;
    // Atomic because this thread's poll loop reads the flag while the writer thread sets it.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < 200; ++i) {
            data.assign(4, static_cast<uint8_t>(i));
            // The addresses cycle through eight words, 0x3000 to 0x301C; each flush sends its own
            // package while the main thread keeps polling the same transport.
            c.io->write(0x3000 + 4 * (i % 8), REQUEST_WRITE, 0, data, 0);
            c.io->flushWrites();
        }
        writing = false;
    });
    std::vector<Seq_t> first, second;
    while (writing) {
        first.clear();
        second.clear();
        c.io->poll(first, second);
    }
    writer.join();
    EXPECT_TRUE(c.sim.waitForRequests(201, 10000ms));  // the port message and the writes
    // An empty error list shows the simulator decoded every package although writes and polls ran
    // on two threads at once.
    EXPECT_TRUE(c.sim.protocolErrors().empty());
}

TEST(IOVornSimulatorTest, VanishingConnectionsEndOnlyThemselves) {
    {
        Connected c;
        ASSERT_TRUE(
            c.sim.waitFor([](const test::SimStats& s) { return s.hostUdpPort != 0; }, 5000ms));
        c.sim.closeTcp();
        // The done lambda never holds, so only the exception thrown from poll can end pollUntil;
        // closing and resetting the connection end in different remote error codes.
        test::expectThrowText<QVIOConnectionResetException>(
            [&] { c.pollUntil([](auto&, auto&) {}, [] { return false; }); },
            "Remote error 2 during waitAsync() of read.");
    }
    {
        Connected c;
        ASSERT_TRUE(
            c.sim.waitFor([](const test::SimStats& s) { return s.hostUdpPort != 0; }, 5000ms));
        c.sim.resetTcp();
        test::expectThrowText<QVIOConnectionResetException>(
            [&] { c.pollUntil([](auto&, auto&) {}, [] { return false; }); },
            "Remote error 10054 during waitAsync() of read.");
    }
    {
        // The clock is shared through a shared_ptr that the settings' lambda captures by copy; the
        // test moves time by storing to it, and while it stands at 0 every receive is stamped 0.
        auto now = std::make_shared<std::atomic<int64_t>>(0);
        IOVornSettings settings;
        settings.clock = [now] { return now->load(); };
        test::SimulatorConfig config;
        config.pushInterval = 100ms;  // keeps the command stream alive
        Connected c(config, settings);
        ASSERT_TRUE(
            c.pollUntil([](auto&, auto&) {},
                        [&] { return c.io->getStatistics(IOPROTO_UDP).packagesReceived > 3; }));
        c.sim.stopUdp(true);
        // A push newer than the last data package: from then on TCP waits for UDP. Both
        // streams' silence is measured.
        int64_t lastData = 0;
        bool newerPush = false;
        ASSERT_TRUE(c.pollUntil(
            [&](const std::vector<Seq_t>& first, const std::vector<Seq_t>& second) {
                for (const Seq_t& s : second) {
                    // The newest data time stamp seen so far; a push only counts once it is
                    // stamped later than this.
                    lastData = std::max(lastData, s.timeStamp);
                }
                for (const Seq_t& s : first) {
                    newerPush |= seqNodeAddress(s) == 0x1008 && s.timeStamp > lastData;
                }
            },
            [&] { return newerPush; }));
        // The pushes keep the waiting TCP stream alive while the clock runs on.
        for (int64_t second = 1; second <= 15; ++second) {
            *now = second * 1000000000LL;
            // Each step of one second waits for a fresh push before the clock moves again, so TCP
            // is never silent for more than a second while UDP has been silent since clock 0.
            const uint64_t pushes = c.sim.stats().pushes;
            ASSERT_TRUE(c.pollUntil([](auto&, auto&) {},
                                    [&] { return c.sim.stats().pushes > pushes; }));
        }
        *now = 15000000001LL;
        // At 15 s plus 1 ns the UDP silence passes its limit; the pushes kept TCP alive all along,
        // so the message names UDP.
        test::expectThrowText<QVIOConnectionResetException>(
            [&] { c.pollUntil([](auto&, auto&) {}, [] { return false; }); }, "UDP receive timeout");
    }
}

}  // namespace
}  // namespace talvo
