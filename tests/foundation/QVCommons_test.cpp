/*
 * Tests the IPv4 text helpers isIPv4 and ipv4ToUint, the shared quiet NaN constant, and that the
 * local-host timeout check neither throws nor logs anything in this environment.
 */
#include "foundation/QVCommons.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace talvo {
namespace {

TEST(QVCommonsTest, IPv4TextToNumberInBothOrders) {
    const struct {
        const char* text;
        bool valid;
        std::uint32_t bigEndian;
        std::uint32_t littleEndian;
    } cases[] = {
        {"192.168.1.10", true, 0xC0A8010A, 0x0A01A8C0},
        {"10.0.0.1", true, 0x0A000001, 0x0100000A},
        {"0.0.0.0", true, 0, 0},
        {"255.255.255.255", true, 0xFFFFFFFF, 0xFFFFFFFF},
        {"127.000.00.1", true, 0x7F000001, 0x0100007F},
        // Groups are not limited to 255: they spill, and bits above 32 are lost.
        {"999.0.0.1", true, 0xE7000001, 0x010003E7},
        {"1.2.3.256", true, 0x01020300, 0x00030201},  // ORed, not added
        {"1.2.3", false, 0, 0},
        {"1.2.3.4.5", false, 0, 0},
        {"a.b.c.d", false, 0, 0},
        {"1234.1.1.1", false, 0, 0},
        {" 1.2.3.4", false, 0, 0},
        {"1.2.3.4 ", false, 0, 0},
        {"1.2.3.4\n", false, 0, 0},
        {"1..3.4", false, 0, 0},
        {"", false, 0, 0},
        {"-1.2.3.4", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isIPv4(c.text), c.valid);
        // true puts the first group in the high byte and false reverses the byte order. Any text
        // that isIPv4 rejects yields 0 in both orders.
        EXPECT_EQ(ipv4ToUint(c.text, true), c.bigEndian);
        EXPECT_EQ(ipv4ToUint(c.text, false), c.littleEndian);
    }
}

TEST(QVCommonsTest, SharedNotANumberIsQuiet) {
    EXPECT_TRUE(std::isnan(qvNaN));
    // NaN never compares equal to itself, not even to the same constant.
    EXPECT_FALSE(qvNaN == qvNaN);
}

TEST(QVCommonsTest, LocalHostCheckLogsNothingHere) {
    test::LogCapture capture;
    EXPECT_NO_THROW(checkForWindowsLocalHostTimeoutFix());
    // Nothing may be logged, not even at a low severity.
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace talvo
