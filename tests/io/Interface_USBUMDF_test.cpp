/*
 * Tests the IOCTL path of Interface_USBUMDF against a fake Kesta driver, along with the default
 * Linux build, which lists and opens nothing. The fake's onIoctl hook decides how a request ends:
 * 0 with a byte count completes it at once, 997 leaves it pending, and the other codes used here
 * fail it. onWait runs on every wait, so a test can complete or release a request after a set
 * number of waits. The fixture opens device "k" and clears the IOCTL log, so each test sees only
 * its own requests.
 */
#include "io/Interface_USBUMDF.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"
#include "support/FakeKestaDriver.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::expectThrowText;
using test::FakeIoctl;
using test::FakeKestaDriver;
using Bytes = std::vector<uint8_t>;

const char* const kNotFound =
    "The specified device could not be found. Was it disconnected meanwhile?";

TEST(InterfaceUsbUmdfTest, ControlCodes) {
    // Pinned control-code values, so a change to their definitions is caught.
    EXPECT_EQ(kIoctlGetVersions, 0x43226004u);
    EXPECT_EQ(kIoctlDriverTimeout2, 0x43226028u);
    EXPECT_EQ(kIoctlVendorReset, 0x43226030u);
}

// Linux has no Kesta driver: nothing is listed and nothing opens.
TEST(InterfaceUsbUmdfTest, LinuxPortListsNothing) {
    // Built without a driver object, the interface lists nothing, and every open fails with the
    // not-found message.
    Interface_USBUMDF usb;
    EXPECT_TRUE(usb.getDeviceList().empty());
    expectThrowText<QVIOInternalException>([&] { usb.openDevice(u"kesta"); }, kNotFound);
}

class OpenKestaTest : public ::testing::Test {
  protected:
    OpenKestaTest() {
        fake->interfaces = {{u"k"}};
        EXPECT_EQ(usb.getDeviceList(), std::vector<std::u16string>{u"k"});
        usb.openDevice(u"k");
        fake->ioctls.clear();
    }

    std::shared_ptr<FakeKestaDriver> fake = std::make_shared<FakeKestaDriver>();
    Interface_USBUMDF usb{fake};
    // Eight-byte reply buffer; a short reply leaves its tail untouched, as the completed-later
    // test checks.
    Bytes reply = Bytes(8, 0);
};

TEST_F(OpenKestaTest, ShortReplyAtOnceIsASizeError) {
    // A synchronous completion with only 4 of the 8 requested bytes is refused as too short.
    fake->onIoctl = [](const FakeIoctl&, uint8_t*, uint32_t& returned) {
        returned = 4;
        return 0;
    };
    expectThrowText<QVIOSizeException>(
        [&] { usb.transferIOCTL(IOCTL<kIoctlGetVersions>{}, reply); },
        "Register read with IOCTL returned not enough data.");
}

TEST_F(OpenKestaTest, ReplyCompletedLaterIsAcceptedShortOrNot) {
    fake->onIoctl = [](const FakeIoctl&, uint8_t*, uint32_t&) { return 997; };
    // The request stays pending until the third wait completes it with four bytes; that short
    // reply is accepted, unlike an immediate one.
    fake->onWait = [&] {
        if (fake->waits == 3) {
            fake->complete(fake->transfers.size() - 1, {9, 0, 7, 6});
        }
    };
    usb.transferIOCTL(IOCTL<kIoctlGetVersions>{}, reply);
    EXPECT_EQ(reply, (Bytes{9, 0, 7, 6, 0, 0, 0, 0}));
    // Three waits of 10 ms each.
    EXPECT_EQ(fake->waited, std::chrono::milliseconds(30));
}

TEST_F(OpenKestaTest, FailuresUseTheStatusForm) {
    // Status 121 maps to the timeout exception and 31 to the internal one, both with the numeric
    // status in the text.
    fake->onIoctl = [](const FakeIoctl&, uint8_t*, uint32_t&) { return 121; };
    expectThrowText<QVIOTimeoutException>(
        [&] { usb.transferIOCTL(IOCTL<kIoctlDummyRead>{}, reply); },
        "QVIOException with status code: 121");
    fake->onIoctl = [](const FakeIoctl&, uint8_t*, uint32_t&) { return 31; };
    expectThrowText<QVIOInternalException>(
        [&] { usb.transferIOCTL(IOCTL<kIoctlDummyRead>{}, reply); },
        "QVIOException with status code: 31");
}

// A request the driver never completes is cancelled again at every wait after the 200th until
// the cancel takes effect; it then fails with the cancellation error.
TEST_F(OpenKestaTest, HangingRequestIsCancelled) {
    test::LogCapture log;
    // The request never completes, and until wait 203 cancelling it has no effect either.
    fake->onIoctl = [](const FakeIoctl&, uint8_t*, uint32_t&) { return 997; };
    fake->cancelCompletes = false;
    fake->onWait = [&] {
        if (fake->waits == 203) {
            fake->cancelCompletes = true;
        }
    };
    expectThrowText<QVIOInternalException>(
        [&] { usb.transferIOCTL(IOCTL<kIoctlGetConfigStatus>{}, reply); },
        "QVIOException with status code: 995");
    // Past 200 waits of 10 ms the log reports the elapsed time, 2,010 ms at wait 201, and a cancel
    // is issued; this repeats at every wait until a cancel takes.
    EXPECT_TRUE(log.contains("Serious fail. Too long timeout (2010ms) during IOCTL."));
    // Cancels at waits 201 and 202 do not take; the one at 203 does.
    EXPECT_EQ(log.count("Serious fail. Too long timeout ("), 3u);
    EXPECT_TRUE(log.contains("Serious fail. Too long timeout (2030ms) during IOCTL."));
    // One cancel per logged timeout, at waits 201, 202 and 203.
    EXPECT_EQ(fake->cancels, 3);
}

TEST_F(OpenKestaTest, CloseCancelsTheDevicesIoAndIsHarmlessTwice) {
    usb.attachHandle();
    // A 512-byte read left running on buffer 0 gives close something to cancel.
    ASSERT_FALSE(usb.readBuffer(0).readAsync(512));
    usb.closeDevice();
    EXPECT_FALSE(usb.isOpen());
    EXPECT_EQ(usb.writeBuffer(0), nullptr);
    // Close cancels the device's I/O once, which marks the running read.
    EXPECT_EQ(fake->cancels, 1);
    EXPECT_TRUE(fake->transfers[0].cancelRequested);
    usb.closeDevice();
    // A second close issues no further cancel.
    EXPECT_EQ(fake->cancels, 1);
    // With the handle gone, an IOCTL fails with status 6.
    expectThrowText<QVIOInternalException>(
        [&] { usb.transferIOCTL(IOCTL<kIoctlDummyRead>{}, reply); },
        "QVIOException with status code: 6");
}

}  // namespace
}  // namespace talvo
