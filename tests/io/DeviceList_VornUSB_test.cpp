#include "io/DeviceList_VornUSB.h"

#include <gtest/gtest.h>

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "support/ExpectThrow.h"

namespace talvo {
namespace {

_vendor_cmd_device_info_t reply(uint8_t level, uint32_t featureListBytes = 3201) {
    _vendor_cmd_device_info_t r;
    uint8_t* b = r.bytes.data();
    b[2] = level;
    b[3] = 0x03;
    b[4] = 0x01;
    for (int i = 0; i < 6; ++i) {
        b[6 + i] = static_cast<uint8_t>(0xA0 + i);
    }
    storeLE<uint32_t>(b + 12, 4711);
    storeLE<uint32_t>(b + 16, 0x80000011);
    storeLE<uint32_t>(b + 20, 52000);
    const uint8_t device[4] = {192, 168, 1, 10};
    const uint8_t host[4] = {10, 0, 0, 1};
    std::copy(device, device + 4, b + 24);
    std::copy(host, host + 4, b + 28);
    storeLE<uint64_t>(b + 32, 0x140);
    storeLE<uint32_t>(b + 40, 4);
    storeLE<uint32_t>(b + 44, 30000);
    storeLE<uint32_t>(b + 48, featureListBytes);
    return r;
}

TEST(VornUsbDeviceInfoTest, LevelOneSetsOnlyTheIdentity) {
    const DeviceInfo info = vornUsbDeviceInfo(reply(1));
    EXPECT_EQ(info.serial, 4711u);
    EXPECT_EQ(info.idBytes, std::string("\xA5\xA4\xA3\xA2\xA1\xA0"));
    EXPECT_EQ(info.infoVersion, 1);
    EXPECT_EQ(info.available, 3);
    EXPECT_EQ(info.active, 1);
    EXPECT_EQ(info.hwRev, 0u);
    EXPECT_TRUE(info.device.empty());
    EXPECT_TRUE(info.host.empty());
    EXPECT_EQ(info.sfc, 0u);
    EXPECT_EQ(info.deviceType, 2u);
    EXPECT_EQ(info.minServVer, 0xFFFFFFFFu);
    EXPECT_EQ(info.flLength, 512u);
}

TEST(VornUsbDeviceInfoTest, LevelSixSetsEveryField) {
    const DeviceInfo info = vornUsbDeviceInfo(reply(6));
    EXPECT_EQ(info.hwRev, 0x11u);
    EXPECT_TRUE(info.hwFactory);
    EXPECT_EQ(info.fwRev, 52000u);
    EXPECT_FALSE(info.fwFactory);
    EXPECT_EQ(info.device, "192.168.1.10");
    EXPECT_EQ(info.host, "10.0.0.1");
    EXPECT_EQ(info.sfc, 0x140u);
    EXPECT_EQ(info.deviceType, 4u);
    EXPECT_EQ(info.minServVer, 30000u);
    EXPECT_EQ(info.flLength, 801u);  // 3201 bytes, rounded up to words
    EXPECT_EQ(vornUsbDeviceInfo(reply(6, 3200)).flLength, 800u);
    // Level 5 stops short of the feature-list length.
    EXPECT_EQ(vornUsbDeviceInfo(reply(5)).flLength, 512u);
    EXPECT_EQ(vornUsbDeviceInfo(reply(5)).minServVer, 30000u);
}

TEST(VornUsbDeviceInfoTest, ErrorByteIsRaised) {
    _vendor_cmd_device_info_t r = reply(6);
    r.bytes[1] = 4;
    test::expectThrowText<QVException>([&] { vornUsbDeviceInfo(r); },
                                       "Error 4 during vendor command.");
}

}  // namespace
}  // namespace talvo
