/*
 * Tests device discovery. A multicast round runs against the instrument simulator. A unicast round
 * runs against a fake instrument that, on its own thread, answers one request with prepared
 * datagrams from two loopback addresses. The checks are that a sender's later valid answer
 * replaces its earlier one, that short and oversized datagrams are skipped with a log line, and
 * that a round stops collecting once the answer limit is reached.
 */
#include "io/AsyncList.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/DeviceWire.h"
#include "support/DiscoveryClient.h"
#include "support/InstrumentSimulator.h"
#include "support/LogCapture.h"
#include "support/SimWire.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::DiscoveryClient;
using test::simFeatureWords;

// The device port the lists are built with; each found entry must report it back unchanged.
constexpr uint16_t kTestDevicePort = 8010;

// An answer is 32 zero bytes followed by an encoded feature list. Two answers made here differ
// only in the serial stored under DEVICEID.
std::vector<uint8_t> answerOf(uint32_t serial) {
    std::vector<uint8_t> datagram(32, 0);
    const auto list = test::simEncodeFeatureList(
        {simFeatureWords("DEVICEID", {serial}), simFeatureWords("CONNECT", {0x0A01A8C0}),
         simFeatureWords("REQ_IFCE", {1}), simFeatureWords("INTERFAC", {0x2})});
    datagram.insert(datagram.end(), list.begin(), list.end());
    return datagram;
}

// A stand-in instrument on its own thread: waits for one request, checks it is the 32-byte
// discovery request, then sends the answers the test made (from a second address as well).
class FakeInstrument {
  public:
    FakeInstrument() : other_("127.0.0.2") {}
    // The answering thread ends after one request, or at once if receive returns nothing.
    ~FakeInstrument() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    uint16_t port() const { return first_.port(); }

    // paced: called after every 50 answers of the first address, before the next ones go out.
    void answer(std::vector<std::vector<uint8_t>> first,
                std::vector<std::vector<uint8_t>> fromOther = {},
                std::function<void(std::size_t)> paced = nullptr) {
        // Call answer at most once per instrument: assigning a new thread to a joinable
        // std::thread terminates the program.
        thread_ = std::thread([this, first = std::move(first), fromOther = std::move(fromOther),
                               paced = std::move(paced)] {
            const auto request = first_.receive();
            if (!request) {
                return;
            }
            const auto expected = discoveryRequest();
            // Compared byte for byte with discoveryRequest(), so any change to the request's
            // layout makes requestOk false.
            requestOk = request->bytes == std::vector<uint8_t>(expected.begin(), expected.end());
            for (std::size_t i = 0; i < first.size(); ++i) {
                first_.sendTo(request->sender, first[i]);
                // Called after every fiftieth answer with the count sent so far: at i = 49 it is
                // called with 50, at i = 99 with 100.
                if (paced && i % 50 == 49) {
                    paced(i + 1);
                }
            }
            // The other address answers only after every answer of the first address has gone out.
            for (const auto& datagram : fromOther) {
                other_.sendTo(request->sender, datagram);
            }
        });
    }

    std::atomic<bool> requestOk{false};

  private:
    DiscoveryClient first_;
    DiscoveryClient other_;
    std::thread thread_;
};

TEST(AsyncList, MulticastRoundFindsTheSimulator) {
    test::SimulatorConfig config;
    config.discoveryMulticast = true;
    config.serial = 4321;
    test::InstrumentSimulator simulator(config);
    simulator.start();
    // The options are the silence that ends a round and the answer limit, here 300 ms and 1000.
    Interface_DeviceList client(kTestDevicePort, simulator.discoveryPort(), {300ms, 1000});
    const auto devices = client.probeMulticast();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->address.to_string(), "127.0.0.1");
    EXPECT_EQ(devices[0]->devicePort, kTestDevicePort);
    EXPECT_EQ(devices[0]->info.serial, 4321u);
    // The device field holds the sender's address.
    EXPECT_EQ(devices[0]->info.device, "127.0.0.1");
    EXPECT_EQ(simulator.stats().discoveryAnswers, 1u);
}

TEST(AsyncList, LaterAnswerOfOneSenderReplacesTheFirstAndJunkIsSkipped) {
    test::LogCapture log;
    FakeInstrument instrument;
    AsyncList list(boost::asio::ip::address_v4::loopback(), kTestDevicePort, instrument.port(),
                   {300ms, 1000});
    std::vector<uint8_t> tooLarge = answerOf(9);
    // Grows a valid answer to 801 bytes, which the list rejects as too large.
    tooLarge.resize(801, 0);
    // The first sender sends serial 1, twenty zero bytes, the oversized answer and then serial 2.
    // The second sender sends serial 3. The first sender's entry must end up with serial 2.
    instrument.answer({answerOf(1), std::vector<uint8_t>(20, 0), tooLarge, answerOf(2)},
                      {answerOf(3)});
    list.sendRequest(boost::asio::ip::make_address("127.0.0.1"));
    const auto devices = list.collectAnswers();
    EXPECT_TRUE(instrument.requestOk);
    ASSERT_EQ(devices.size(), 2u);  // ordered by sender address
    EXPECT_EQ(devices[0]->address.to_string(), "127.0.0.1");
    EXPECT_EQ(devices[0]->info.serial, 2u);
    // The host comes from the CONNECT feature that answerOf puts into every answer.
    EXPECT_EQ(devices[0]->info.host, "192.168.1.10");
    EXPECT_EQ(devices[1]->address.to_string(), "127.0.0.2");
    EXPECT_EQ(devices[1]->info.serial, 3u);
    EXPECT_TRUE(log.contains("AsyncList: Got a too large answer from 127.0.0.1:" +
                             std::to_string(instrument.port())));
    EXPECT_TRUE(log.contains("AsyncList: Found new device ip=127.0.0.2, Device 3"));
}

TEST(AsyncList, RoundEndsAfterTheThousandthAnswer) {
    test::LogCapture log;
    FakeInstrument instrument;
    // A silence this long would let the late answer of the second sender into the round.
    AsyncList list(boost::asio::ip::address_v4::loopback(), kTestDevicePort, instrument.port(),
                   {20s, 1000});
    std::vector<std::vector<uint8_t>> answers;
    for (uint32_t serial = 1; serial <= 1000; ++serial) {
        answers.push_back(answerOf(serial));
    }
    // Every answer read is logged with its serial: the sender waits for the receiver, so the
    // socket buffer never overflows.
    instrument.answer(answers, {answerOf(5000)}, [&log](std::size_t sent) {
        // Holds the sender until the receiver has logged the answer just sent. For example, after
        // 50 answers it waits for "Device 50, available".
        log.waitFor("Device " + std::to_string(sent) + ", available");
    });
    list.sendRequest(boost::asio::ip::make_address("127.0.0.1"));
    const auto first = list.collectAnswers();
    // All thousand answers come from one sender, so each replaces the one before; the entry left
    // holds the last serial, 1000.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->info.serial, 1000u);
}

}  // namespace
}  // namespace talvo
