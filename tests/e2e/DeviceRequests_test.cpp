// Requests of client threads into an instrument's device thread, end to end over the instrument
// simulator: a client stuck in its send to an instrument that stopped reading, sample gets of
// many clients at once, and syncs while the instrument streams.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/DeviceConnect.h"
#include "foundation/QVException.h"
#include "nodes/Node.h"
#include "platform/ThreadControl.h"
#include "support/SimulatedInstrument.h"
#include "support/TestPlatform.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::demod0Samples;
using test::sampleNumberOf;
using test::SimulatedInstrument;

size_t countReads(const test::InstrumentSimulator& sim, uint32_t address) {
    size_t n = 0;
    for (const test::SimRequest& request : sim.requests()) {
        n += request.block.isRead() && request.block.address() == address ? 1 : 0;
    }
    return n;
}

// A client whose get waits behind a send to an instrument that stopped reading TCP: the data
// loop goes on, another client's stream keeps coming without a gap, and the get fails once the
// transport gives the send up.
TEST(DeviceRequestsE2ETest, AClientStuckInItsSendHoldsUpNeitherTheLoopNorTheStream) {
    IOVornSettings io;
    io.timeouts.deadline = 500ms;
    io.timeouts.giveUp = 3000ms;
    SimulatedInstrument instrument(test::SimulatorConfig(), io);
    auto watcher = instrument.session();
    auto getter = instrument.session();
    ASSERT_TRUE(watcher && getter);
    watcher->readTimeout = 2;
    instrument.device->subscribe("/dev1234/demods/0/sample", *watcher);
    // Both sessions' first reads are answered before the instrument stops reading.
    ASSERT_TRUE(test::waitUntil([&] {
        return countReads(instrument.sim, test::kTestScalingAddress) == 2 &&
               instrument.sim.stats().answers >= 3;
    }));

    struct Arrival {
        Clock::time_point at;
        std::vector<uint16_t> numbers;
    };
    std::vector<Arrival> arrivals;  // the reader's until it is joined
    std::atomic<bool> stop{false};
    // The reader stands in for a client's session thread, which runs time-critical and pauses
    // its loop when a read brought nothing to send.
    std::thread reader([&] {
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        NodeMap map;
        while (!stop) {
            // A read that hands nothing over (the device has gone) leaves the map as it was:
            // what it held must not count as a second arrival.
            map.clear();
            try {
                watcher->read(map);
            } catch (const QVException&) {
                continue;
            }
            Arrival arrival{Clock::now(), {}};
            for (const SingleDemodDeviceVorn& sample : demod0Samples(map)) {
                arrival.numbers.push_back(sampleNumberOf(sample));
            }
            if (!arrival.numbers.empty()) {
                arrivals.push_back(std::move(arrival));
            } else if (instrument.impl->isFinished()) {
                break;  // every further read returns at once
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });

    instrument.sim.stopReadingTcp(true);
    // A third client writes until its send waits for the instrument.
    std::atomic<int64_t> writingSince{0};
    std::thread filler([&] {
        const std::vector<uint32_t> words(16384, 0);
        try {
            for (int i = 0; i < 4096 && !stop; ++i) {
                writingSince = Clock::now().time_since_epoch().count();
                instrument.impl->writeRaw("/dev1234/regs/0", words);
                writingSince = 0;
            }
        } catch (const QVException&) {
            // given up by the transport
        }
    });
    const auto stuck = [&] {
        const int64_t since = writingSince.load();
        return since != 0 && Clock::now().time_since_epoch().count() - since >
                                 std::chrono::nanoseconds(300ms).count();
    };
    const bool fillerStuck = test::waitUntil(stuck, 20s);
    EXPECT_TRUE(fillerStuck);

    const uint64_t passes = instrument.impl->passes();
    const auto getStart = Clock::now();
    auto get = std::async(std::launch::async, [&]() -> std::string {
        try {
            instrument.device->get("/dev1234/regs/2", *getter);
            return "answered";
        } catch (const QVIOException&) {
            return "failed";
        }
    });
    if (fillerStuck) {
        EXPECT_TRUE(test::waitUntil([&] { return instrument.impl->passes() > passes + 200; }, 1s))
            << "passes: " << instrument.impl->passes() - passes;
        EXPECT_EQ(get.wait_for(0s), std::future_status::timeout) << "the get is not stuck";
    }
    EXPECT_EQ(get.get(), "failed");
    const auto getEnd = Clock::now();
    EXPECT_LT(getEnd - getStart, io.timeouts.giveUp + 2s);
    std::this_thread::sleep_for(100ms);
    stop = true;
    filler.join();
    reader.join();

    // Arrivals while the get was stuck, at most a few milliseconds apart; every sample number in
    // order.
    Clock::duration longestGap{0};
    size_t during = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        if (arrivals[i].at > getStart && arrivals[i - 1].at < getEnd) {
            longestGap = std::max(longestGap, arrivals[i].at - arrivals[i - 1].at);
            ++during;
        }
    }
    EXPECT_GT(during, 10u);
    EXPECT_LT(longestGap, 500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
        << " ms without samples";
    size_t skips = 0;
    uint16_t last = 0;
    bool first = true;
    for (const Arrival& arrival : arrivals) {
        for (uint16_t number : arrival.numbers) {
            skips += !first && number != static_cast<uint16_t>(last + 1) ? 1 : 0;
            last = number;
            first = false;
        }
    }
    EXPECT_EQ(skips, 0u);
}

// Sample gets of several clients wait side by side, each for a sample of its own demodulator:
// those on demodulators that stream nothing time out, the others get a sample of their own.
TEST(DeviceRequestsE2ETest, SampleGetsOfManyClientsEachGetTheirOwn) {
    test::SimulatorConfig config;
    config.demodMask = 0x5;  // demodulators 0 and 2 of 0 to 3
    DeviceTiming timing = SimulatedInstrument::quickDisconnect();
    timing.requestTimeoutSeconds = 1;
    SimulatedInstrument instrument(config, IOVornSettings(), timing);
    const auto outcome = [&](SessionDataImpl& session, int demod) -> std::string {
        try {
            const auto node = instrument.device->get(
                "/dev1234/demods/" + std::to_string(demod) + "/sample", session);
            return "demodulator " + std::to_string(test::streamedDemodOf(*node));
        } catch (const QVTimeoutException& e) {
            return e.what();
        }
    };
    const auto expected = [](int demod) -> std::string {
        return demod % 2 == 0 ? "demodulator " + std::to_string(demod) : "Timeout during get.";
    };

    // A client on a silent demodulator, and 100 ms later another on a streaming one.
    auto first = instrument.session();
    auto second = instrument.session();
    ASSERT_TRUE(first && second);
    auto silent = std::async(std::launch::async, [&] { return outcome(*first, 1); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(outcome(*second, 0), expected(0));
    EXPECT_EQ(silent.get(), expected(1));

    // Eight clients at once.
    std::vector<std::vector<std::string>> outcomes(8);
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            auto session = instrument.device->createSession();
            if (!session) {
                outcomes[c].push_back("no session");
                return;
            }
            session->setDevice(instrument.device);
            for (int i = 0; i < 2; ++i) {
                outcomes[c].push_back(outcome(*session, c % 4));
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(outcomes[c], std::vector<std::string>(2, expected(c % 4))) << "client " << c;
    }
}

// Syncs while the instrument streams: after each sync's answer, the client sees no sample
// stamped at or before the instrument's answer, and newer ones keep coming.
TEST(DeviceRequestsE2ETest, SyncRoundsLetNoOlderSampleThrough) {
    test::SimulatorConfig config;
    config.packageRate = 2000;
    config.recordsPerPackage = 5;
    SimulatedInstrument instrument(config);
    auto session = instrument.session();
    ASSERT_TRUE(session);
    instrument.device->subscribe("/dev1234/demods/0/sample", *session);
    // Nothing but the syncs' answers travels on the command stream from here on.
    ASSERT_TRUE(test::waitUntil([&] { return instrument.sim.stats().answers >= 2; }));
    instrument.sim.stopTcpPushes(true);
    ASSERT_TRUE(instrument.readUntil(
        *session, [](const NodeMap& map) { return !demod0Samples(map).empty(); }));

    NodeMap map;
    uint64_t gate = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::this_thread::sleep_for(5ms);  // samples gather in the session
        instrument.device->sync(*session);
        const uint64_t answer = instrument.sim.stats().command.lastTimeStamp;
        ASSERT_GT(answer, gate);
        gate = answer;
        size_t older = 0;
        bool newer = false;
        for (int read = 0; read < 1000 && !newer; ++read) {
            session->read(map);
            for (const SingleDemodDeviceVorn& sample : demod0Samples(map)) {
                older += sample.timestamp <= gate ? 1 : 0;
                newer = newer || sample.timestamp > gate;
            }
        }
        EXPECT_EQ(older, 0u) << "samples at or before the sync's answer " << gate;
        EXPECT_TRUE(newer);
    }
}

}  // namespace
}  // namespace talvo
