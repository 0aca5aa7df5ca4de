/*
 * Tests how a Vorn USB device-info vendor reply becomes a DeviceInfo, and how the list handles
 * instruments behind a fake USB backend. A reply's level byte sets how many fields
 * vornUsbDeviceInfo reads; fields beyond the level keep their defaults. The list tests cover
 * identification by path, reading unused instruments again, keeping held ones until they are
 * marked invalid, and logging repeated open or control failures only at chosen repetitions.
 */
#include "io/DeviceList_VornUSB.h"

#include <gtest/gtest.h>

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "io/IOVorn_USB.h"
#include "support/ExpectThrow.h"
#include "support/FakeUsbBackend.h"
#include "support/FakeVornInstrument.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

// Byte 2 is the level, and bytes 3 and 4 are the available and active counts. Bytes 6 to 11 are
// the id. From byte 12 come little-endian words: serial, hardware and firmware revisions, device
// and host IPv4 bytes, a 64-bit SFC, device type, minimum service version and feature-list length
// in bytes.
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
    // The six id bytes are stored in reverse order, A5 first.
    EXPECT_EQ(info.idBytes, std::string("\xA5\xA4\xA3\xA2\xA1\xA0"));
    // At level 1 only the serial, id, level and the two counts are taken; the device type stays 2,
    // and minServVer and flLength keep their defaults.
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
    // Hardware revision 0x80000011 splits into 0x11 with the factory flag; firmware 52000 has no
    // top bit set, so it has no flag.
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
    // A nonzero byte 1 makes the parse throw with that number in the message.
    test::expectThrowText<QVException>([&] { vornUsbDeviceInfo(r); },
                                       "Error 4 during vendor command.");
}

class VornUsbListTest : public ::testing::Test {
  protected:
    VornUsbListTest() {
        // Both interfaces are answered by the one fake instrument, so each reports serial 1234.
        fake->interfaces = {{u"usb-1-2:0"}, {u"usb-1-3:0"}};
        instrument.attach(*fake);
    }

    std::size_t infoRequests() const {
        std::size_t n = 0;
        for (const auto& c : fake->controls) {
            n += c.request == 0xC0;
        }
        return n;
    }

    std::shared_ptr<test::FakeUsbBackend> fake = std::make_shared<test::FakeUsbBackend>();
    test::FakeVornInstrument instrument;
    DeviceList_VornUSB list{fake};
};

TEST_F(VornUsbListTest, UpdateIdentifiesEveryInstrumentByItsPath) {
    test::LogCapture log;
    list.update();
    const auto uids = list.getDeviceUIDs();
    ASSERT_EQ(uids.size(), 2u);
    const DeviceUID expected{1, 2, devicePathIndex(u"usb-1-2:0")};
    auto id = list.getDeviceId(expected);
    EXPECT_EQ(id->getPath(), u"usb-1-2:0");
    EXPECT_EQ(id->getSerial(), 1234u);
    EXPECT_EQ(id->info.flLength, 801u);
    EXPECT_EQ(log.count("Device was just plugged in."), 2u);
    EXPECT_TRUE(log.contains("Device list change ..."));
    EXPECT_TRUE(log.contains("Device serial 1234, version 6"));
    EXPECT_EQ(fake->devicesAlive, 0);  // every probe closed its instrument
    id.reset();

    // Unused instruments are asked again; the same count logs no change.
    log.clear();
    list.update();
    // Four info requests after two updates: both instruments were read again because the test
    // released its pointer.
    EXPECT_EQ(infoRequests(), 4u);
    EXPECT_EQ(log.count("Device 1234 was removed or never used.1"), 2u);
    EXPECT_FALSE(log.contains("Device list change ..."));
}

TEST_F(VornUsbListTest, UsedIdentityIsKeptUntouchedUntilMarkedInvalid) {
    list.update();
    const DeviceUID uid{1, 2, devicePathIndex(u"usb-1-3:0")};
    std::shared_ptr<DeviceID> held = list.getDeviceId(uid);
    test::LogCapture log;
    instrument.serial = 99;
    list.update();
    EXPECT_EQ(list.getDeviceId(uid), held);
    EXPECT_EQ(held->getSerial(), 1234u);
    // Two requests come from the first update and one from the second; the held instrument is not
    // read and keeps serial 1234 even though the fake now reports 99.
    EXPECT_EQ(infoRequests(), 3u);  // only the unused one was asked
    EXPECT_TRUE(log.contains("Device 1234 is used (2) -> Do not access."));

    held->setValid(false);
    list.update();
    EXPECT_TRUE(log.contains(
        "The device DEV1234 was marked invalid. Will remove it from the detected devices."));
    EXPECT_EQ(list.getDeviceUIDs().size(), 1u);
    // After the drop, asking for that UID throws, while the other instrument stays listed.
    EXPECT_THROW(list.getDeviceId(uid), QVIOException);
}

// A refused request (error byte) is a failed probe like the others: the instrument is closed and
// left out, and the rest of the list is still updated.
TEST_F(VornUsbListTest, RefusingInstrumentIsLeftOutAndClosed) {
    test::LogCapture log;
    // A nonzero error byte fails the probe: update does not throw, the instrument is closed, and
    // the message ends with the parse error's text.
    instrument.infoError = 5;
    EXPECT_NO_THROW(list.update());
    EXPECT_TRUE(list.getDeviceUIDs().empty());
    EXPECT_EQ(fake->devicesAlive, 0);
    EXPECT_TRUE(log.contains(
        "Could not access control pipe of the device. The device will be disabled. Please "
        "disconnect the USB cable or powercycle the device (Error repetition 0). Error 5 during "
        "vendor command."));
}

TEST_F(VornUsbListTest, FailuresAreLoggedAtRepetitions0And256) {
    fake->interfaces = {{u"usb-1-2:0", 0, test::FakeUsbInterface::Open::invalidHandle}};
    test::LogCapture log;
    // Across 257 updates the open failure is logged only at repetitions 0 and 256; the counter
    // keeps running into the control failure below.
    for (int i = 0; i < 257; ++i) {
        list.update();
    }
    EXPECT_EQ(log.count("Could not open the device (Error repetition "), 2u);
    EXPECT_TRUE(log.contains(
        "Could not open the device (Error repetition 0). The specified device could not be found. "
        "Was it disconnected meanwhile?"));
    EXPECT_TRUE(log.contains("Could not open the device (Error repetition 256). "));

    fake->interfaces = {{u"usb-1-2:0"}};
    // Every control transfer now fails with status 31.
    fake->onControl = [](const UsbSetupPacket&, uint8_t*, uint32_t&) { return 31; };
    log.clear();
    list.update();  // repetition 257: counted, not logged
    EXPECT_FALSE(log.contains("Could not access control pipe"));
    EXPECT_TRUE(list.getDeviceUIDs().empty());
}

TEST_F(VornUsbListTest, IdentityMakesTheInstrumentsIo) {
    list.update();
    auto id = list.getDeviceId(DeviceUID{1, 2, devicePathIndex(u"usb-1-2:0")});
    std::shared_ptr<IODeviceBase> io = id->createIO();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->getSerial(), 1234u);
    std::vector<Seq_t> first;
    std::vector<Seq_t> second;
    io->poll(first, second);
    EXPECT_EQ(fake->count(0x86), 255u);
}

}  // namespace
}  // namespace talvo
