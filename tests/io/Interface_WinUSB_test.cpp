/*
 * Tests enumeration, opening, logging, vendor control requests and teardown of Interface_WinUSB
 * against a FakeUsbBackend, with one run against the real libusb backend. Enumeration works on
 * snapshots of the backend's interface list: the constructor takes one, getDeviceList takes a
 * fresh one, and openDevice matches paths only within the latest snapshot. Once a device is open,
 * log() queries speed, sets pipe policies and reads pipe information in a fixed order recorded in
 * fake->calls. transferIOCTL turns vendor requests into setup packets recorded in fake->controls.
 * Read buffers share ownership of the opened device, so it is released only when the last of them
 * goes.
 */
#include "io/Interface_WinUSB.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "io/UsbBackendLibusb.h"
#include "support/ExpectThrow.h"
#include "support/FakeUsbBackend.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::expectThrowText;
using test::FakeUsbBackend;
using test::FakeUsbInterface;

const char* const kNotFound =
    "The specified device could not be found. Was it disconnected meanwhile?";

// Each FakeUsbInterface gives a path and, optionally, an enumeration error and an open outcome.
std::shared_ptr<FakeUsbBackend> fakeWith(std::vector<FakeUsbInterface> interfaces) {
    auto fake = std::make_shared<FakeUsbBackend>();
    fake->interfaces = std::move(interfaces);
    return fake;
}

TEST(InterfaceWinUsbTest, EnumerationListsPathsAndSkipsFailingIndices) {
    {
        Interface_WinUSB usb(fakeWith({}));
        EXPECT_TRUE(usb.getDeviceList().empty());
    }
    test::LogCapture log;
    // The middle entry fails to enumerate and is logged and skipped, leaving the two good paths in
    // order.
    auto fake = fakeWith({{u"a"}, {u"", 31}, {u"c"}});
    Interface_WinUSB usb(fake);
    EXPECT_EQ(usb.getDeviceList(), (std::vector<std::u16string>{u"a", u"c"}));
    EXPECT_EQ(fake->snapshots, 2);  // the constructor's and the fresh one
    EXPECT_EQ(log.count("Could not enumerate a device "), 1u);
    EXPECT_TRUE(log.contains(
        "Could not enumerate a device 2 with correct GUID. This might be the result of a device "
        "disconnect or a device problem. Please report this problem if the issue persists."));
}

TEST(InterfaceWinUsbTest, EnumerationGivesUpWhenAFailureReachesIndex1000) {
    test::LogCapture log;
    // 999 consecutive failures are each logged and skipped without aborting.
    std::vector<FakeUsbInterface> failing(999, FakeUsbInterface{u"", 31});
    auto fake = fakeWith(failing);
    Interface_WinUSB usb(fake);
    EXPECT_TRUE(usb.getDeviceList().empty());

    // A 1000th failing entry makes enumeration give up with an error.
    failing.push_back({u"", 31});
    fake->interfaces = failing;
    expectThrowText<QVIOInternalException>([&] { usb.getDeviceList(); },
                                           "Serious error during device enumeration.");

    // A run of successful steps is not bounded.
    fake->interfaces.assign(1200, FakeUsbInterface{u"x"});
    EXPECT_EQ(usb.getDeviceList().size(), 1200u);
}

TEST(InterfaceWinUsbTest, SnapshotFailureLeavesTheInterfaceUnmade) {
    auto fake = fakeWith({});
    // If the snapshot taken by the constructor fails, construction throws.
    fake->snapshotFails = true;
    expectThrowText<QVIOInternalException>([&] { Interface_WinUSB usb(fake); },
                                           "QVIOInternalException");
}

TEST(InterfaceWinUsbTest, OpenMatchesTheWholePathExactly) {
    auto fake = fakeWith({{u"usb-1-2:0"}});
    Interface_WinUSB usb(fake);
    // A change of case, a missing suffix or an extra digit each fail to match, because paths
    // compare as whole strings.
    for (const char16_t* path : {u"USB-1-2:0", u"usb-1-2", u"usb-1-2:00"}) {
        expectThrowText<QVIOInternalException>([&] { usb.openDevice(path); }, kNotFound);
    }
    EXPECT_FALSE(usb.isOpen());
    usb.openDevice(u"usb-1-2:0");
    EXPECT_TRUE(usb.isOpen());
    // Only the exact match reached the backend's open.
    EXPECT_EQ(fake->opens, 1);
}

TEST(InterfaceWinUsbTest, DevicePluggedInAfterTheLastSnapshotIsFoundOnlyAfterTheNext) {
    auto fake = fakeWith({});
    Interface_WinUSB usb(fake);
    // The device appears after the constructor's snapshot, so open cannot see it until
    // getDeviceList refreshes the snapshot.
    fake->interfaces = {{u"new"}};
    expectThrowText<QVIOInternalException>([&] { usb.openDevice(u"new"); }, kNotFound);
    EXPECT_EQ(usb.getDeviceList().size(), 1u);
    usb.openDevice(u"new");
    EXPECT_TRUE(usb.isOpen());
}

TEST(InterfaceWinUsbTest, OpenFailuresOfTheMatchingDevice) {
    test::LogCapture log;
    // An invalid handle from the backend is logged and reported as not found.
    Interface_WinUSB invalid(fakeWith({{u"p", 0, FakeUsbInterface::Open::invalidHandle}}));
    expectThrowText<QVIOInternalException>([&] { invalid.openDevice(u"p"); }, kNotFound);
    EXPECT_TRUE(log.contains("Invalid handle detected. Was the device disconnected?"));

    // A failed interface claim is an internal error.
    Interface_WinUSB unclaimed(fakeWith({{u"p", 0, FakeUsbInterface::Open::claimFails}}));
    expectThrowText<QVIOInternalException>([&] { unclaimed.openDevice(u"p"); },
                                           "QVIOInternalException");
}

class OpenInterfaceTest : public ::testing::Test {
  protected:
    // Opens the one listed path, so each test starts with an open device.
    OpenInterfaceTest() { usb.openDevice(u"p"); }

    std::shared_ptr<FakeUsbBackend> fake = fakeWith({{u"p"}});
    Interface_WinUSB usb{fake};
};

TEST_F(OpenInterfaceTest, LogReportsSpeedPoliciesAndPipes) {
    test::LogCapture log;
    usb.log();
    // log() queries speed, sets raw I/O, reads the max transfer size and sets auto-clear on pipe
    // 134, sets auto-clear on pipe 2, then reads the interface descriptor and both pipes.
    EXPECT_EQ(fake->calls,
              (std::vector<std::string>{"speed", "rawio 134", "maxtransfer 134", "autoclear 134",
                                        "autoclear 2", "interface 0", "pipe 0", "pipe 1"}));
    EXPECT_TRUE(log.contains("USB High Speed mode detected."));
    EXPECT_TRUE(log.contains("Transfer size: 0x00400000"));
    EXPECT_TRUE(log.contains("Pipe information: id: 134, type: 2, maxPacket: 512, interval: 0"));
    EXPECT_TRUE(log.contains("Pipe information: id: 2, type: 2, maxPacket: 512, interval: 0"));
}

TEST_F(OpenInterfaceTest, SpeedsAndLogFailures) {
    // Every speed libusb reports: SuperSpeed and SuperSpeedPlus instruments work in the fastest
    // class, as WinUSB reports them; only an unknown speed throws, before any policy is set.
    const struct {
        int speed;
        const char* text;  // null: refused
    } speeds[] = {
        {LIBUSB_SPEED_UNKNOWN, nullptr},
        {LIBUSB_SPEED_LOW, "USB Low Speed mode detected."},
        {LIBUSB_SPEED_FULL, "USB Full Speed mode detected."},
        {LIBUSB_SPEED_HIGH, "USB High Speed mode detected."},
        {LIBUSB_SPEED_SUPER, "USB High Speed mode detected."},
        {LIBUSB_SPEED_SUPER_PLUS, "USB High Speed mode detected."},
    };
    for (const auto& s : speeds) {
        SCOPED_TRACE(s.speed);
        test::LogCapture log;
        // Each pass sets one speed and clears the call log, so only that one log() call is
        // checked.
        fake->speed = static_cast<uint8_t>(s.speed);
        fake->calls.clear();
        if (s.text == nullptr) {
            expectThrowText<QVIOInternalException>([&] { usb.log(); }, "Unknown USB bus speed.");
            EXPECT_EQ(fake->calls, std::vector<std::string>{"speed"});
        } else {
            usb.log();
            EXPECT_EQ(1u, log.count(s.text));
            // All eight calls run whatever speed name is logged.
            EXPECT_EQ(fake->calls.size(), 8u);
        }
    }
    // Back to high speed, so each failure below is the only one.
    fake->speed = 3;

    const struct {
        // Pointer to the fake's error field for one step of log().
        int FakeUsbBackend::*error;
        const char* text;
    } failures[] = {
        {&FakeUsbBackend::speedError, "Error getting device speed."},
        {&FakeUsbBackend::rawIoError, "Error setting pipe policy raw_io."},
        {&FakeUsbBackend::maxTransferError, "Error getting pipe policy."},
        {&FakeUsbBackend::autoClearError, "Error setting pipe policy auto_clear_stall."},
        {&FakeUsbBackend::interfaceSettingsError, "Error getting interface descriptor."},
        {&FakeUsbBackend::pipeError, "Error getting pipe information."},
    };
    // Each step fails in turn with status 31 and is reset afterwards, so its own message is the
    // one thrown.
    for (const auto& f : failures) {
        (*fake).*f.error = 31;
        expectThrowText<QVIOInternalException>([&] { usb.log(); }, f.text);
        (*fake).*f.error = 0;
    }
}

TEST_F(OpenInterfaceTest, VendorRequestsSendTheirSetupPackets) {
    // Every reply is cut to three bytes, so anything in the structure past them must come from
    // clearing, not from the reply.
    fake->onControl = [](const UsbSetupPacket& setup, uint8_t* data, uint32_t& transferred) {
        // A short reply: only the first three bytes come back.
        data[1] = 0;
        data[2] = 6;
        transferred = 3;
        return 0;
    };
    _vendor_cmd_device_info_t info;
    info.bytes.fill(0xFF);  // stale bytes of an earlier reply
    usb.transferIOCTL(false, kVendorRequestDeviceInfo, 0, 0, info);
    _vendor_cmd_acquire_device_t acquire;
    usb.transferIOCTL(false, kVendorRequestAcquire, 1, 0, acquire);
    usb.transferIOCTL(false, kVendorRequestAcquire, 0, 0, acquire);

    // Device info uses request 0xC0 and acquire uses 0xC3 with value 1 or 0, all as device-to-host
    // vendor requests at index 0.
    ASSERT_EQ(fake->controls.size(), 3u);
    const struct {
        uint8_t request;
        uint16_t value;
        uint16_t length;
    } expected[] = {{0xC0, 0, 52}, {0xC3, 1, 5}, {0xC3, 0, 5}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fake->controls[i].requestType, 0xC0);
        EXPECT_EQ(fake->controls[i].request, expected[i].request);
        EXPECT_EQ(fake->controls[i].value, expected[i].value);
        EXPECT_EQ(fake->controls[i].index, 0);
        EXPECT_EQ(fake->controls[i].length, expected[i].length);
    }
    EXPECT_EQ(info.level(), 6);
    EXPECT_EQ(info.serial(), 0u);  // cleared before the transfer, not left stale
    EXPECT_EQ(info.featureListBytes(), 0u);

    // With the first argument true, the request type becomes 0x40, the host-to-device vendor type.
    usb.transferIOCTL(true, 0x10, 2, 3, acquire);
    EXPECT_EQ(fake->controls.back().requestType, 0x40);
}

TEST_F(OpenInterfaceTest, FailedControlTransferCarriesTheSystemError) {
    // A failing control transfer throws with the backend's status in the text.
    fake->onControl = [](const UsbSetupPacket&, uint8_t*, uint32_t&) { return 31; };
    _vendor_cmd_acquire_device_t acquire;
    expectThrowText<QVIOException>(
        [&] { usb.transferIOCTL(false, kVendorRequestAcquire, 1, 0, acquire); },
        "QVIOException with status code: 31");
}

TEST_F(OpenInterfaceTest, CloseReleasesWriteBuffersAndIsHarmlessTwice) {
    // attachHandle makes the write buffers available, and buffer 3 is given a size so close can be
    // seen resetting it.
    usb.attachHandle();
    ASSERT_NE(usb.writeBuffer(0), nullptr);
    usb.readBuffer(3).setSize(10);
    usb.closeDevice();
    EXPECT_FALSE(usb.isOpen());
    EXPECT_EQ(usb.writeBuffer(0), nullptr);
    EXPECT_EQ(usb.writeBuffer(1), nullptr);
    EXPECT_EQ(usb.readBuffer(3).size(), 0u);
    // The read buffers still hold the device until they go.
    EXPECT_EQ(fake->devicesAlive, 1);
    // Closing again changes nothing.
    usb.closeDevice();
    EXPECT_FALSE(usb.isOpen());
}

TEST(InterfaceWinUsbTest, DeviceIsReleasedWithItsLastHolder) {
    auto fake = fakeWith({{u"p"}});
    {
        Interface_WinUSB usb(fake);
        usb.openDevice(u"p");
        usb.attachHandle();
        // A 16 KiB read is left running when the interface closes.
        ASSERT_FALSE(usb.readBuffer(0).readAsync(16384));
        usb.closeDevice();
        // The read buffer still holds the device after close.
        EXPECT_EQ(fake->devicesAlive, 1);
    }
    // Destroying the interface drops the last holder: the device is released, its running read
    // cancelled and no transfer left running.
    EXPECT_EQ(fake->devicesAlive, 0);
    EXPECT_TRUE(fake->transfers[0].cancelRequested);
    EXPECT_EQ(fake->running(), 0u);
}

// On this machine libusb finds no instrument: the list is empty and nothing fails.
TEST(InterfaceWinUsbTest, LibusbListsNothingHere) {
    Interface_WinUSB usb(makeLibusbBackend());
    EXPECT_TRUE(usb.getDeviceList().empty());
    expectThrowText<QVIOInternalException>([&] { usb.openDevice(u"usb-1-1:0"); }, kNotFound);
}

}  // namespace
}  // namespace talvo
