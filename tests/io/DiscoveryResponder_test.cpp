#include "io/DiscoveryResponder.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "support/DiscoveryClient.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using impl::DiscoveryDeviceTable;
using test::DiscoveryClient;
using test::discoveryRequestText;

std::vector<std::string> interfacesOf(const DiscoveryDeviceEntry& entry) {
    return entry.interfaces;
}

TEST(DiscoveryDeviceTable, CyclesOfTheListener) {
    DiscoveryDeviceTable table("dataserver", 8004, 5);
    EXPECT_EQ(table.serverEntry().addresses, std::vector<std::string>{"127.0.0.1"});

    // One key on two interfaces in one cycle: interfaces in order, the second call's values,
    // the first call's type.
    table.addDevice("DEV1", "TypeA", "USB", false, "o1", "s1", "A\n");
    table.addDevice("DEV1", "TypeB", "1GbE", true, "o2", "s2", "\nAB\nCD\n");
    table.addDevice("DEV2", "TypeC", "PCIe", true, "", "Free", "");
    EXPECT_TRUE(table.serverEntry().devices.empty());  // nothing published before the commit
    table.commitDevices();
    auto devices = table.serverEntry().devices;
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].serial, "DEV1");
    EXPECT_EQ(devices[0].type, "TypeA");
    EXPECT_EQ(interfacesOf(devices[0]), (std::vector<std::string>{"USB", "1GbE"}));
    EXPECT_TRUE(devices[0].available);
    EXPECT_EQ(devices[0].owner, "o2");
    EXPECT_EQ(devices[0].status, "s2");
    EXPECT_EQ(devices[0].options, "AB\nCD");  // trimmed at the ends only

    // The connected interface survives the refills until it is cleared.
    table.setConnected("DEV1", "USB");
    for (int cycle = 0; cycle < 2; ++cycle) {
        table.addDevice("DEV1", "TypeA", "USB", false, "", "", "");
        table.addDevice("DEV2", "TypeC", "PCIe", true, "", "Free", "");
        table.commitDevices();
        EXPECT_EQ(table.serverEntry().devices[0].connected, "USB");
        EXPECT_EQ(interfacesOf(table.serverEntry().devices[0]), std::vector<std::string>{"USB"});
    }
    table.setConnected("DEV1", "");
    EXPECT_EQ(table.serverEntry().devices[0].connected, "");

    // A key the listener no longer reports is gone with the next commit; removal drops it at once.
    table.addDevice("DEV2", "TypeC", "PCIe", true, "", "Free", "");
    table.commitDevices();
    devices = table.serverEntry().devices;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].serial, "DEV2");
    table.removeDevice("DEV2");
    EXPECT_TRUE(table.serverEntry().devices.empty());
}

// A responder driven step by step on the test thread, with its waits recorded.
struct Responder : ::testing::Test {
    Responder() {
        settings.clock = [this] { return now; };
        settings.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        settings.localAddresses = [this] { return localAddresses; };
    }

    void make() {
        responder = std::make_shared<impl::DiscoveryResponderImpl>(nullptr, port, "dataserver",
                                                                   8004, 5, settings);
    }

    // Steps the responder until the client has an answer (bounded).
    std::optional<std::string> answerTo(DiscoveryClient& client, const std::string& address,
                                        const std::string& request) {
        client.sendText(address, port, request);
        for (int step = 0; step < 100; ++step) {
            responder->run();
            if (auto answer = client.receive(10ms)) {
                return answer->text();
            }
        }
        return std::nullopt;
    }

    ptree parse(const std::string& text) {
        ptree tree;
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
        return tree;
    }

    std::vector<std::string> addressesOf(const ptree& answer) {
        std::vector<std::string> addresses;
        for (const auto& item : answer.get_child("servers").front().second.get_child("addresses")) {
            addresses.push_back(item.second.data());
        }
        return addresses;
    }

    uint16_t port = test::freeUdpPort();
    int64_t now = 1;
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<LocalAddress> localAddresses;
    DiscoveryResponderSettings settings;
    std::shared_ptr<impl::DiscoveryResponderImpl> responder;
};

TEST_F(Responder, ClosedServerListensOnLoopbackAndAnswers) {
    test::LogCapture log;
    make();
    responder->table().addDevice("DEV7", "Vornel", "1GbE", true, "", "Free", "");
    responder->table().commitDevices();
    responder->run();
    EXPECT_TRUE(log.contains("Discovery responder listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{50ms});

    DiscoveryClient client;
    const auto answer = answerTo(client, "127.0.0.1", discoveryRequestText("abc"));
    ASSERT_TRUE(answer);
    const ptree tree = parse(*answer);
    EXPECT_EQ(tree.get<std::string>("id"), "abc");
    EXPECT_EQ(addressesOf(tree), std::vector<std::string>{"127.0.0.1"});
    const ptree& device =
        tree.get_child("servers").front().second.get_child("devices").front().second;
    EXPECT_EQ(device.get<std::string>("serial"), "DEV7");
    EXPECT_EQ(device.get<std::string>("type"), "Vornel");

    // Junk does not end the receive cycle; the next request is answered.
    client.sendText("127.0.0.1", port, "{ not json");
    client.sendText("127.0.0.1", port, "");
    EXPECT_TRUE(answerTo(client, "127.0.0.1", discoveryRequestText("def")));
    EXPECT_TRUE(log.contains("Error while parsing JSON in discovery message: "));
    EXPECT_TRUE(log.contains("Empty discovery message recieved"));

    // A request over 4096 bytes ends its receive with an error and is not handled.
    const std::string padded = discoveryRequestText("big") + std::string(4097, ' ');
    client.sendText("127.0.0.1", port, padded);
    EXPECT_TRUE(answerTo(client, "127.0.0.1", discoveryRequestText("after")));
    EXPECT_TRUE(log.contains("handleReceive called with an error: 10040"));
}

TEST_F(Responder, OpenServerJoinsTheGroupOnEveryLocalAddress) {
    test::LogCapture log;
    localAddresses = {{kLocalAddressNoSuffix, "127.0.0.1"}, {kLocalAddressNoSuffix, "10.9.9.9"}};
    make();
    responder->setOpen(true);
    responder->run();
    EXPECT_TRUE(
        log.contains("Discovery responder set open reconnecting 0.0.0.0:" + std::to_string(port)));
    EXPECT_TRUE(log.contains("Joining multicast group 239.253.1.1 on 127.0.0.1"));
    // No interface has 10.9.9.9: the join fails, the address is published all the same.
    EXPECT_EQ(log.count("Failed to join multicast group on 10.9.9.9: "), 1u);

    DiscoveryClient client;
    const auto answer = answerTo(client, "239.253.1.1", discoveryRequestText("mc"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(addressesOf(parse(*answer)), (std::vector<std::string>{"127.0.0.1", "10.9.9.9"}));

    // The refresh after 30 s tries no address again that it has seen.
    now += 30'000'000'000;
    responder->run();
    EXPECT_EQ(log.count("Failed to join multicast group on 10.9.9.9: "), 1u);
    EXPECT_EQ(log.count("Joining multicast group"), 2u);

    // setOpen with the same value rebinds and joins again at once.
    responder->setOpen(true);
    responder->run();
    EXPECT_EQ(log.count("Failed to join multicast group on 10.9.9.9: "), 2u);
    EXPECT_TRUE(answerTo(client, "239.253.1.1", discoveryRequestText("again")));

    // Closed again: loopback only, nothing joined.
    responder->setOpen(false);
    responder->run();
    EXPECT_EQ(log.count("Joining multicast group"), 4u);
    const auto closed = answerTo(client, "127.0.0.1", discoveryRequestText("closed"));
    ASSERT_TRUE(closed);
    EXPECT_EQ(addressesOf(parse(*closed)), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(Responder, FailedBindIsRetriedEveryFiveSeconds) {
    test::LogCapture log;
    // Held without address reuse, so the responder's bind fails.
    boost::asio::io_context io;
    auto blocker = std::make_unique<boost::asio::ip::udp::socket>(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    make();
    responder->run();
    responder->run();
    EXPECT_EQ(log.count("Discovery responder open/bind on 127.0.0.1:" + std::to_string(port) +
                        " failed: "),
              2u);
    EXPECT_EQ(log.count("Failed to open, sleeping"), 2u);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));

    blocker.reset();
    responder->run();
    EXPECT_TRUE(log.contains("Discovery responder listening on 127.0.0.1:"));
    DiscoveryClient client;
    EXPECT_TRUE(answerTo(client, "127.0.0.1", discoveryRequestText("late")));
}

// On its own thread the responder sleeps until it has work: a request is answered, a change of
// the open mode and a stop are taken up at once, none waiting for the 30 s refresh.
TEST(ResponderThread, WakesForRequestsTheOpenModeAndStop) {
    test::LogCapture log;
    const uint16_t port = test::freeUdpPort();
    DiscoveryResponderSettings settings;
    settings.localAddresses = [] {
        return std::vector<LocalAddress>{{kLocalAddressNoSuffix, "127.0.0.1"}};
    };
    std::atomic<int> clockReads{0};
    settings.clock = [&clockReads] {
        ++clockReads;
        return std::chrono::steady_clock::now().time_since_epoch().count();
    };
    DiscoveryResponder responder(nullptr, port, "dataserver", 8004, 5, settings);
    responder.start();
    DiscoveryClient client;
    // Asks again while the thread may still be binding its socket.
    const auto answered = [&](const std::string& id) {
        for (int i = 0; i < 25; ++i) {
            if (client.ask("127.0.0.1", port, discoveryRequestText(id), 200ms)) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(answered("first"));

    clockReads = 0;
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(clockReads.load(), 4);  // stepping every 50 ms would read it about 10 times

    const auto changed = std::chrono::steady_clock::now();
    responder.setOpen(true);
    const std::string reconnecting =
        "Discovery responder set open reconnecting 0.0.0.0:" + std::to_string(port);
    while (!log.contains(reconnecting) && std::chrono::steady_clock::now() - changed < 5s) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s);
    EXPECT_TRUE(answered("open"));

    const auto stopped = std::chrono::steady_clock::now();
    responder.stop();
    while (!responder.isFinished() && std::chrono::steady_clock::now() - stopped < 10s) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(responder.isFinished());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
}

}  // namespace
}  // namespace talvo
