/*
 * Tests network discovery against a local simulator that answers multicast discovery with serial
 * 2034. Discovery runs in probe, and its results show only after the next update. The fixture
 * points the request port at the simulator, shortens the silence that ends a round, and records
 * pauses instead of sleeping. Static addresses are handled without discovery traffic.
 */
#include "io/DeviceList_TCP.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/InstrumentSimulator.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kTestDevicePort = 8010;

struct Network : ::testing::Test {
    Network() {
        test::SimulatorConfig config;
        config.discoveryMulticast = true;
        config.serial = 2034;
        simulator = std::make_unique<test::InstrumentSimulator>(config);
        simulator->start();
        settings.requestPort = simulator->discoveryPort();
        settings.round.silence = 300ms;
        settings.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    }

    std::unique_ptr<test::InstrumentSimulator> simulator;
    NetworkDiscoverySettings settings;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(Network, MulticastFromTheDefaultInterfaceWithoutLocalAddresses) {
    // With no local addresses, the request goes out on the default interface; the instrument is
    // keyed by families 2 and 2 and an index of its address and port.
    settings.localAddresses = [] { return std::vector<LocalAddress>(); };
    DeviceList_TCP list({}, kTestDevicePort, settings);
    list.probe();
    EXPECT_TRUE(list.getDeviceUIDs().empty());  // not before update
    list.update();
    const auto uids = list.getDeviceUIDs();
    ASSERT_EQ(uids.size(), 1u);
    const DeviceUID expected{2, 2, tcpDeviceIndex("127.0.0.1", kTestDevicePort)};
    EXPECT_EQ(uids.front(), expected);
    auto id = std::dynamic_pointer_cast<DeviceID_TCP>(list.getDeviceId(uids.front()));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->info.serial, 2034u);
    EXPECT_EQ(id->port(), kTestDevicePort);
    EXPECT_EQ(id->address().to_string(), "127.0.0.1");

    // Every probe makes fresh identities under the same key.
    list.probe();
    list.update();
    ASSERT_EQ(list.getDeviceUIDs().size(), 1u);
    EXPECT_EQ(list.getDeviceUIDs().front(), expected);
    EXPECT_NE(list.getDeviceId(expected), id);
}

TEST_F(Network, TwoLocalAddressesHearingOneInstrumentGiveOneEntry) {
    settings.localAddresses = [] {
        return std::vector<LocalAddress>{{kLocalAddressUsbLink, "127.0.0.1"},
                                         {kLocalAddressNoSuffix, "127.0.0.1"}};
    };
    DeviceList_TCP list({}, kTestDevicePort, settings);
    list.probe();
    list.update();
    // Both local addresses get an answer, two in all, and the equal UIDs collapse into one entry.
    EXPECT_EQ(simulator->stats().discoveryAnswers, 2u);
    EXPECT_EQ(list.getDeviceUIDs().size(), 1u);
}

TEST_F(Network, LoopbackStaticAddressGivesTheCannedIdentityWithoutTraffic) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        pauses.clear();
        // A loopback static address, IPv4 or IPv6, yields fixed identity values after a single
        // 2000 ms pause, and no discovery request reaches the simulator.
        DeviceList_TCP list({address}, kTestDevicePort, settings);
        list.probe();
        list.update();
        const auto uids = list.getDeviceUIDs();
        ASSERT_EQ(uids.size(), 1u) << address;
        const DeviceInfo& info = list.getDeviceId(uids.front())->info;
        EXPECT_EQ(info.available, 2);
        EXPECT_EQ(info.active, 0);
        EXPECT_EQ(info.fwRev, 38985u);
        EXPECT_EQ(info.deviceType, 2u);
        EXPECT_EQ(info.minServVer, 24000u);
        EXPECT_EQ(info.serial, 0u);
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{2000ms}) << address;
    }
    EXPECT_EQ(simulator->stats().discoveryRequests, 0u);
}

TEST_F(Network, StaticAddressThatDoesNotParseIsLoggedAndSkipped) {
    test::LogCapture log;
    DeviceList_TCP list({"not-an-address"}, kTestDevicePort, settings);
    list.probe();
    list.update();
    EXPECT_TRUE(list.getDeviceUIDs().empty());
    // An address that does not parse is caught while probing and logged; the list stays empty and
    // nothing is sent.
    EXPECT_TRUE(log.contains("Non-QV exception during device probing on static address:\n"));
    EXPECT_EQ(simulator->stats().discoveryRequests, 0u);
}

}  // namespace
}  // namespace talvo
