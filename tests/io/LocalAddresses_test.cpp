/*
 * Tests how network adapter addresses are sorted into kinds, and the key given to a TCP device. A
 * table of synthetic adapters runs through classifyLocalAddresses with every kind and only IPv4
 * allowed. The whole result vector is compared, so order and duplicates count. The host's real
 * table is then checked only for IPv4 and non-loopback entries, and a DeviceID_TCP is checked to
 * carry the key that tcpDeviceIndex gives for its address and port.
 */
#include "io/LocalAddresses.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "io/DeviceID_TCP.h"

namespace talvo {
namespace {

platform::NetworkAdapter adapter(bool up, bool loopback, std::string suffix,
                                 std::string description, const std::vector<std::string>& addresses,
                                 bool transient = false) {
    platform::NetworkAdapter a;
    // name is copied from description before description is moved into the adapter below; swapping
    // the two lines would copy a moved-from string.
    a.name = description;
    a.up = up;
    a.loopback = loopback;
    a.dnsSuffix = std::move(suffix);
    a.description = std::move(description);
    for (const std::string& text : addresses) {
        // The transient flag marks every address of the adapter alike, so the "transient skipped"
        // case marks its only address.
        a.addresses.push_back({boost::asio::ip::make_address(text), transient});
    }
    return a;
}

TEST(LocalAddressesTest, Classification) {
    struct Case {
        const char* what;
        std::vector<platform::NetworkAdapter> adapters;
        std::vector<LocalAddress> expected;
    };
    const std::vector<Case> cases{
        {"down adapter", {adapter(false, false, "", "eth0", {"10.1.1.1"})}, {}},
        {"loopback", {adapter(true, true, "", "lo", {"127.0.0.1"})}, {}},
        {"usb link",
         {adapter(true, false, "usb_local", "Remote NDIS RNDIS", {"192.168.1.2"})},
         {{2, "192.168.1.2"}}},
        {"usb_local without RNDIS",
         {adapter(true, false, "usb_local", "Ethernet", {"10.2.0.1"})},
         {{4, "10.2.0.1"}}},
        {"USB_LOCAL in capitals",
         {adapter(true, false, "USB_LOCAL", "RNDIS", {"10.2.0.1"})},
         {{4, "10.2.0.1"}}},
        {"rndis in lower case",
         {adapter(true, false, "usb_local", "rndis", {"10.2.0.1"})},
         {{4, "10.2.0.1"}}},
        {"kinds sort first",
         {adapter(true, false, "corp.example", "eth0", {"10.0.0.5"}),
          adapter(true, false, "usb_local", "RNDIS link", {"192.168.1.2"}),
          adapter(true, false, "", "eth1", {"10.0.0.4"})},
         {{2, "192.168.1.2"}, {4, "10.0.0.5"}, {8, "10.0.0.4"}}},
        {"text order within a kind",
         {adapter(true, false, "", "eth0", {"10.0.0.9", "10.0.0.10"})},
         {{8, "10.0.0.10"}, {8, "10.0.0.9"}}},
        {"no IPv6, each once",
         {adapter(true, false, "", "eth0", {"fe80::1", "10.3.0.1", "10.3.0.1"}),
          adapter(true, false, "", "eth1", {"10.3.0.1", "2001:db8::2"})},
         {{8, "10.3.0.1"}}},
        {"transient skipped", {adapter(true, false, "", "eth0", {"10.4.0.1"}, true)}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected,
                  classifyLocalAddresses(c.adapters, kLocalAddressAllKinds, kLocalAddressIPv4))
            << c.what;
    }
    // The kind mask selects.
    const auto adapters = cases[6].adapters;
    // cases[6] holds one adapter of each kind; the mask 2 | 8 keeps kinds 2 and 8 and drops the
    // kind-4 address.
    EXPECT_EQ((std::vector<LocalAddress>{{2, "192.168.1.2"}, {8, "10.0.0.4"}}),
              classifyLocalAddresses(adapters, 2 | 8, kLocalAddressIPv4));
}

TEST(LocalAddressesTest, HostTableNeverListsLoopbackOrIPv6) {
    // This runs on the machine's real adapters, so only properties of each entry are checked, not
    // how many there are.
    for (const LocalAddress& a : getLocalAddresses(kLocalAddressAllKinds, kLocalAddressIPv4)) {
        const auto address = boost::asio::ip::make_address(a.text);
        EXPECT_TRUE(address.is_v4()) << a.text;
        EXPECT_FALSE(address.is_loopback()) << a.text;
    }
}

TEST(TcpDeviceIndexTest, KeyOfANetworkInstrument) {
    EXPECT_EQ(0xFB3C1256u, tcpDeviceIndex("192.168.1.10", 8010));
    EXPECT_NE(tcpDeviceIndex("192.168.1.10", 8010), tcpDeviceIndex("192.168.1.10", 8011));
    DeviceID_TCP id(boost::asio::ip::make_address("192.168.1.10"), 8010, {});
    // The constructed identity carries the same key that tcpDeviceIndex gives, as the last field
    // of its uid.
    EXPECT_EQ((DeviceUID{2, 2, 0xFB3C1256u}), id.uid);
    EXPECT_EQ(2u, id.info.deviceType);
    EXPECT_EQ(0xFFFFFFFFu, id.info.minServVer);
    EXPECT_EQ(512u, id.info.flLength);
    EXPECT_EQ(8010, id.port());
}

}  // namespace
}  // namespace talvo
