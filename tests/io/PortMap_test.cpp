/*
 * Tests PortMap, which hands out UDP port numbers as shared UdpPort objects and takes a number
 * back once its holder releases it. The tests check the order of fresh numbers and the reuse of
 * the lowest released one. They also check the fallback a DeviceID_TCP uses once its map is gone,
 * and that concurrent holders never share a number.
 */
#include "io/PortMap.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "io/DeviceID_TCP.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

TEST(PortMapTest, HandsOutPortsSkippingTheReservedOnes) {
    PortMap map;
    std::vector<std::shared_ptr<UdpPort>> held;
    std::vector<uint16_t> numbers;
    for (int i = 0; i < 6; ++i) {
        held.push_back(map.allocatePort());
        numbers.push_back(held.back()->number);
    }
    // The expected numbers skip 8016 to 8019; the next fresh allocation takes the value nextPort
    // reports.
    EXPECT_EQ((std::vector<uint16_t>{8013, 8014, 8015, 8020, 8021, 8022}), numbers);
    EXPECT_EQ(8023, map.nextPort());

    test::LogCapture log;
    held[1].reset();  // the connection on 8014 is gone
    auto again = map.allocatePort();
    EXPECT_EQ(8014, again->number);
    EXPECT_TRUE(log.contains("Using UDP port 8014 (reused)"));
    // Reusing 8014 leaves nextPort where it was.
    EXPECT_EQ(8023, map.nextPort());
    auto fresh = map.allocatePort();
    EXPECT_EQ(8023, fresh->number);
    EXPECT_TRUE(log.contains("Using UDP port 8023 (newly allocated)"));

    // The lowest free position goes first.
    held[4].reset();
    held[0].reset();
    // Both 8013 (held[0]) and 8021 (held[4]) are free, and the lower one wins.
    EXPECT_EQ(8013, map.allocatePort()->number);
}

TEST(PortMapTest, IdentityWithoutTheMapUsesTheFixedPort) {
    auto map = std::make_shared<PortMap>(9000);
    DeviceID_TCP id(boost::asio::ip::address_v4::loopback(), 8010, map);
    EXPECT_EQ(9000, id.assignUdpPort()->number);
    // After the test's own pointer is reset, the identity no longer reaches the map; the fallback
    // number here is the device port plus one.
    map.reset();
    test::LogCapture log;
    EXPECT_EQ(8011, id.assignUdpPort()->number);
    EXPECT_TRUE(log.contains("Used fixed UDP port assignment for port 8011."));
}

TEST(PortMapTest, ConcurrentConnectionsNeverShareAPort) {
    PortMap map(20000);
    std::mutex lock;
    std::set<uint16_t> inUse;
    bool shared = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto port = map.allocatePort();
                {
                    std::lock_guard<std::mutex> guard(lock);
                    // insert reports false in second when another thread already holds the number.
                    shared |= !inUse.insert(port->number).second;
                }
                std::this_thread::yield();
                {
                    std::lock_guard<std::mutex> guard(lock);
                    inUse.erase(port->number);
                }
                port.reset();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(shared);
    // Never more ports than connections alive at once.
    EXPECT_LE(map.nextPort(), 20000 + 8);
}

}  // namespace
}  // namespace talvo
