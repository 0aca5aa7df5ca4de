// Requests of client threads into an instrument's device thread, end to end over the instrument
// simulator: sample gets of many clients at once.
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/DeviceConnect.h"
#include "foundation/QVException.h"
#include "nodes/Node.h"
#include "support/SimulatedInstrument.h"
#include "support/TestPlatform.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::SimulatedInstrument;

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

}  // namespace
}  // namespace talvo
