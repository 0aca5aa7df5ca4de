/*
 * Tests the identity types that each transport list builds on: DeviceUID's text form and order,
 * DeviceInfo's text form and copying, the path hash, and the serial, owner, key and validity a
 * DeviceID exposes. A minimal subclass is created with make_shared, which reaches the base members
 * and gives shared_from_this an owner. The validity test clears the flag on a second thread and
 * reads it back on the test thread.
 */
#include "io/DeviceID.h"

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// The least identity a transport can derive: a path-based one of the PCIe family.
class PathIdentity : public DeviceID {
  public:
    // Builds the UID shape the PCIe list uses, families 8 and 4 with the path hash last, and
    // device type 4; createIO and logDescription do nothing because no test opens a device.
    explicit PathIdentity(std::u16string path)
        : DeviceID(DeviceUID{8, 4, devicePathIndex(path)}, 4, path) {}
    std::shared_ptr<IODeviceBase> createIO() override { return nullptr; }
    void logDescription() override {}
};

TEST(DeviceUIDTest, TextAndOrder) {
    EXPECT_EQ("i1.d2.p7", (DeviceUID{1, 2, 7}.toString()));
    EXPECT_EQ("i8.d4.p4294967295", (DeviceUID{8, 4, 0xFFFFFFFFu}.toString()));

    // Lexicographic, each field unsigned: a map keeps this order.
    std::map<DeviceUID, int> ordered{{{2, 2, 1}, 0},
                                     {{1, 2, 0x80000000u}, 0},
                                     {{1, 2, 5}, 0},
                                     {{1, 1, 0xFFFFFFFFu}, 0},
                                     {{0x8000, 1, 0}, 0}};
    std::vector<std::string> keys;
    for (const auto& entry : ordered) {
        keys.push_back(entry.first.toString());
    }
    // Each field compares as unsigned before the next is looked at: 0x80000000 sorts after 5, and
    // i32768 comes last because the first field decides first.
    EXPECT_EQ((std::vector<std::string>{"i1.d1.p4294967295", "i1.d2.p5", "i1.d2.p2147483648",
                                        "i2.d2.p1", "i32768.d1.p0"}),
              keys);
    EXPECT_TRUE((DeviceUID{1, 2, 3} == DeviceUID{1, 2, 3}));
    EXPECT_TRUE((DeviceUID{1, 2, 3} != DeviceUID{1, 4, 3}));
}

TEST(DeviceInfoTest, TextForm) {
    PathIdentity pcie(u"");
    // A default DeviceInfo prints zeros and empty strings except minServVer, which starts at the
    // 32-bit maximum, and flLength, which starts at 512; the device type comes from the
    // constructor.
    EXPECT_EQ(
        "Device 0, available 0, active 0, hwRev 0, fwRev 0, device , host , SFC 0, "
        "deviceType 4, minServVer 4294967295, flLength 512",
        pcie.info.toString());

    DeviceInfo info(2);
    info.serial = 4294967295u;
    info.available = 6;  // bytes print as numbers
    info.active = 2;
    // The top bit of a revision word is the factory flag and the rest is the number: 0x80000003
    // gives 3 with "(FACTORY)", and 0x7FFFFFFF gives 2147483647 with no tag.
    info.hwRev = revisionNumber(0x80000003u);
    info.hwFactory = revisionIsFactory(0x80000003u);
    info.fwRev = revisionNumber(0x7FFFFFFFu);
    info.fwFactory = revisionIsFactory(0x7FFFFFFFu);
    info.device = "192.168.1.10";
    info.host = "10.0.0.2";
    info.sfc = 0x100000001ull;
    EXPECT_EQ(
        "Device 4294967295, available 6, active 2, hwRev 3 (FACTORY), fwRev 2147483647, "
        "device 192.168.1.10, host 10.0.0.2, SFC 4294967297, deviceType 2, "
        "minServVer 4294967295, flLength 512",
        info.toString());

    // A value copy is independent of its source.
    DeviceInfo copy = info;
    info.host.clear();
    EXPECT_EQ("10.0.0.2", copy.host);
}

TEST(DeviceIDTest, PathIndexCombinesEveryCharacter) {
    EXPECT_EQ(0u, devicePathIndex(u""));
    EXPECT_EQ(0x9E377A1Au, devicePathIndex(u"a"));

    // Characters above 0xFF hash to their own 16-bit value (worked out by hand from the rule).
    EXPECT_EQ(0xED20471Du, devicePathIndex(u"\\\\?\\usb#vid_1234&pid_0001#dev\u00e9\u4e2d#{guid}"));
}

TEST(DeviceIDTest, IdentityCarriesPathOwnerSerialAndKey) {
    auto id = std::make_shared<PathIdentity>(u"/dev/x");
    EXPECT_EQ((DeviceUID{8, 4, devicePathIndex(u"/dev/x")}), id->uid);
    EXPECT_EQ(u"/dev/x", id->getPath());
    id->info.serial = 2034;
    id->info.host = "10.1.2.3";
    EXPECT_EQ(2034u, id->getSerial());
    EXPECT_EQ("10.1.2.3", id->getOwner());
    // The key is "DEV" followed by the serial in decimal, for zero and the 32-bit maximum alike.
    EXPECT_EQ("DEV2034", deviceKey(id->getSerial()));
    EXPECT_EQ("DEV0", deviceKey(0));
    EXPECT_EQ("DEV4294967295", deviceKey(4294967295u));
    EXPECT_EQ(id, id->shared_from_this());
}

TEST(DeviceIDTest, ValidFlagClearedOnOneThreadIsSeenOnAnother) {
    auto id = std::make_shared<PathIdentity>(u"p");
    EXPECT_TRUE(id->isValid());
    std::thread device([id] { id->setValid(false); });
    // The listener side polls while the device thread clears the flag.
    bool seen = false;
    // The loop stops at the first poll that sees the flag cleared, or after a million polls; the
    // check after join holds either way.
    for (int i = 0; i < 1000000 && !seen; ++i) {
        seen = !id->isValid();
    }
    device.join();
    EXPECT_FALSE(id->isValid());
}

}  // namespace
}  // namespace talvo
