/*
 * Tests the Kesta USB list against a fake driver whose ioctl handler fills each reply. An update
 * opens each listed interface, reads versions and registers to identify it, closes it, and keeps
 * the identity under a path-hashed UID. An identity no one else holds is read again at each
 * update; one held elsewhere is left untouched until it is marked invalid. A refused ioctl keeps
 * the instrument out and is logged only the first time.
 */
#include "io/DeviceList_KestaUSB.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/QVException.h"
#include "support/FakeKestaDriver.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using Bytes = std::vector<uint8_t>;

class KestaListTest : public ::testing::Test {
  protected:
    KestaListTest() {
        fake->interfaces = {{u"kesta-7"}};
        // Each reply is zeroed first; byte 1 set marks the ioctl whose code equals refused as
        // failed. A register read echoes input[0] bytes counting up from input[1], so four bytes
        // read at 32 (0x20) come back as 20 21 22 23, which is 0x23222120 read little-endian.
        fake->onIoctl = [this](const test::FakeIoctl& ioctl, uint8_t* out, uint32_t& returned) {
            std::fill(out, out + ioctl.outputSize, 0);
            if (ioctl.code == refused) {
                out[1] = 1;
            } else if (ioctl.code == kIoctlGetVersions) {
                const uint8_t reply[8] = {0, 0, 0x11, 0x22, 0x33, 0x44, 0, 9};
                std::copy(reply, reply + 8, out);
            } else if (ioctl.code == kIoctlReadRegister) {
                for (uint8_t i = 0; i < ioctl.input[0]; ++i) {
                    out[4 + i] = static_cast<uint8_t>(ioctl.input[1] + i);
                }
            }
            returned = ioctl.outputSize;
            return 0;
        };
    }

    std::shared_ptr<test::FakeKestaDriver> fake = std::make_shared<test::FakeKestaDriver>();
    DeviceList_KestaUSB list{fake};
    uint32_t refused = 0;
    const DeviceUID uid{1, 1, devicePathIndex(u"kesta-7")};
};

TEST(KestaListSystemTest, LinuxListsNothing) {
    test::LogCapture log;
    DeviceList_KestaUSB list;
    list.update();
    EXPECT_TRUE(list.getDeviceUIDs().empty());
    EXPECT_TRUE(log.records().empty());
}

TEST_F(KestaListTest, IdleInstrumentIsIdentifiedAtEveryUpdate) {
    test::LogCapture log;
    list.update();
    auto id = std::dynamic_pointer_cast<DeviceID_KestaUSB>(list.getDeviceId(uid));
    ASSERT_NE(id, nullptr);
    // The serial and part number come from the two reads of register 32; the log prints them in
    // decimal, 0x27262524 as 656811300 and 0x23222120 as 589439264.
    EXPECT_EQ(id->getSerial(), 0x23222120u);
    EXPECT_EQ(id->partNumber, 0x27262524u);
    EXPECT_EQ(id->versionWord, 0x22114433u);
    EXPECT_EQ(id->register40, 0x2B2A2928u);
    EXPECT_EQ(id->info.serial, 0u);  // the DeviceInfo keeps its defaults
    EXPECT_TRUE(log.contains("Device was just plugged in."));
    EXPECT_TRUE(log.contains("Device P/N 656811300, S/N 589439264"));
    // Open with both time-outs, versions, register 32 in two requests, register 40.
    EXPECT_EQ(fake->ioctls.size(), 6u);
    EXPECT_EQ(fake->filesAlive, 0);
    id.reset();

    log.clear();
    list.update();
    EXPECT_TRUE(log.contains("Device was removed or never used.1"));
    EXPECT_FALSE(log.contains("Device list change ..."));
    // The unheld identity is read again with the same six ioctls, 12 in all, and because one
    // instrument is still listed, no list change is logged.
    EXPECT_EQ(fake->ioctls.size(), 12u);
    EXPECT_EQ(list.getDeviceUIDs().size(), 1u);
}

TEST_F(KestaListTest, InstrumentInUseIsNotTouched) {
    list.update();
    std::shared_ptr<DeviceID> held = list.getDeviceId(uid);
    list.update();
    // The second update issued no ioctl because the test holds the identity; after it is marked
    // invalid, the next update drops it.
    EXPECT_EQ(fake->ioctls.size(), 6u);
    EXPECT_EQ(list.getDeviceId(uid), held);
    held->setValid(false);
    list.update();
    EXPECT_TRUE(list.getDeviceUIDs().empty());
}

TEST_F(KestaListTest, RefusedVersionsLeaveTheInstrumentOut) {
    test::LogCapture log;
    refused = kIoctlGetVersions;
    list.update();
    EXPECT_TRUE(list.getDeviceUIDs().empty());
    EXPECT_TRUE(log.contains(
        "Could not access control pipe of the device. The device will be disabled. Please "
        "disconnect the USB cable or powercycle the device (Error repetition 0). The IOCTL for "
        "reading the version failed."));
    EXPECT_EQ(fake->filesAlive, 0);
    list.update();  // tried again, counted, not logged
    EXPECT_EQ(log.count("Could not access control pipe"), 1u);
}

TEST_F(KestaListTest, IdentityMakesTheInstrumentsIo) {
    fake->onTransfer = [](test::FakeTransfer& t, uint32_t& transferred) {
        transferred = t.length;  // the start-up's bitstream write goes through at once
        return 0;
    };
    list.update();
    std::shared_ptr<IODeviceBase> io = list.getDeviceId(uid)->createIO();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->getSerial(), 0x23222120u);
    EXPECT_TRUE(io->isReadIdle());
    DeviceID_KestaUSB unowned(u"kesta-7", fake);
    // An identity not owned by a shared_ptr throws std::bad_weak_ptr, the exception
    // shared_from_this raises in that case.
    EXPECT_THROW(unowned.createIO(), std::bad_weak_ptr);
}

}  // namespace
}  // namespace talvo
