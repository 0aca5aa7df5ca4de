/*
 * Checks the ServerOptions defaults, the built-in server version, parseServerVersion and the
 * greeting text.
 */
#include "io/ServerOptions.h"

#include <gtest/gtest.h>
#include <boost/regex.hpp>

namespace talvo {
namespace {

TEST(ServerOptions, Defaults) {
    const ServerOptions options;
    EXPECT_EQ(options.interfaces, 0u);
    EXPECT_EQ(options.familyMask, 0xFFFFFFFEu);
    EXPECT_EQ(options.port, 8004);
    EXPECT_FALSE(options.openOverride);
    EXPECT_TRUE(options.deviceIp.empty());
    EXPECT_EQ(options.devicePort, 8010u);
    EXPECT_TRUE(options.deviceSerial.empty());
    EXPECT_EQ(options.bufferSize, 0x10000u);
    EXPECT_TRUE(options.autoConnect);
    EXPECT_FALSE(options.blockFwUpdate);
    EXPECT_TRUE(options.discovery);
    EXPECT_FALSE(options.hideConsole);
    EXPECT_EQ(options.connectTimeout, 5u);
}

TEST(ServerOptions, VersionConstants) {
    const ServerVersion& version = serverVersion();
    EXPECT_EQ(version.major, 16);
    EXPECT_EQ(version.minor, 4);
    EXPECT_EQ(version.revision, 38985);
    struct Case {
        const char* text;
        uint16_t major;
        uint16_t minor;
    };
    for (const Case& c : {Case{"16.04", 16, 4}, Case{"1.2", 0, 0}, Case{"16.04.1", 0, 0},
                          Case{"ab.cd", 0, 0}, Case{"", 0, 0}, Case{"09.99", 9, 99}}) {
        // Only two digits, a dot and two digits parse; the other texts give 0.0, and the revision
        // argument comes back unchanged in every case.
        const ServerVersion parsed = parseServerVersion(c.text, 7);
        EXPECT_EQ(parsed.major, c.major) << c.text;
        EXPECT_EQ(parsed.minor, c.minor) << c.text;
        EXPECT_EQ(parsed.revision, 7) << c.text;
    }
    // The greeting must show the version as V16.04 with its revision, and end in a carriage return
    // and line feed.
    EXPECT_TRUE(boost::regex_match(
        greetingText(), boost::regex("^qvDataServer V16\\.04 revision 38985, .+\\r\\n$")))
        << greetingText();
}

}  // namespace
}  // namespace talvo
