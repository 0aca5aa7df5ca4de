/*
 * Checks checkHandshakeLine, which turns a client's handshake reply into a verdict: whether it is
 * accepted, whether the v4 protocol extensions apply, the revision, and the text to log. The table
 * pins down the exact grammar: "proto bin", an optional " v4", then " r" and decimal digits, with
 * nothing before or after.
 */
#include "server/SessionHandshake.h"

#include <string>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Only accepted rows check the revision, while text is compared in every case.
struct HandshakeCase {
    std::string line;
    bool accepted;
    bool protocolV4;
    uint32_t revision;
    std::string text;
};

TEST(SessionHandshake, ReplyLineTable) {
    const std::string tooOldNoRevision =
        "Client reply in binary protocol handshake does not contain revision number. Client is "
        "too old, min r38136 required.";
    const std::string unknown = "Unknown client reply in binary protocol handshake";
    // Revisions from 38136 up to the largest 32-bit value are accepted. Leading zeros parse, but
    // the text quotes the digits as sent. A number past 4294967295 is reported as invalid rather
    // than wrapped. A trailing CR or space, the wrong order, another version, a sign, a capital
    // letter or an embedded NUL each make the line unknown.
    const HandshakeCase cases[] = {
        {"proto bin v4 r38985", true, true, 38985,
         "Client revision 38985. Enabled protocol extensions for qvAPI v4+"},
        {"proto bin r38136", true, false, 38136,
         "Client revision 38136. Using basic protocol for qvAPI v1"},
        {"proto bin r4294967295", true, false, 4294967295u,
         "Client revision 4294967295. Using basic protocol for qvAPI v1"},
        // The revision is quoted as sent.
        {"proto bin v4 r0038985", true, true, 38985,
         "Client revision 0038985. Enabled protocol extensions for qvAPI v4+"},
        {"proto bin r38135", false, false, 0,
         "Client revision 38135 is too old, min r38136 required."},
        {"proto bin v4", false, false, 0, tooOldNoRevision},
        {"proto bin", false, false, 0, tooOldNoRevision},
        {"proto bin r99999999999", false, false, 0,
         "Client revision 99999999999 is not a valid revision number."},
        {"proto bin r4294967296", false, false, 0,
         "Client revision 4294967296 is not a valid revision number."},
        {"proto bin v4 r38985\r", false, false, 0, unknown},
        {"proto bin v4 r38985 ", false, false, 0, unknown},
        {"proto bin r38985 v4", false, false, 0, unknown},
        {"proto bin r", false, false, 0, unknown},
        {"proto bin v5 r38985", false, false, 0, unknown},
        {"proto bin r-38985", false, false, 0, unknown},
        {"Proto bin r38985", false, false, 0, unknown},
        {std::string("proto bin r38985\0", 17), false, false, 0, unknown},
        {"", false, false, 0, unknown},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.line);
        const HandshakeVerdict verdict = checkHandshakeLine(c.line);
        EXPECT_EQ(c.accepted, verdict.accepted);
        EXPECT_EQ(c.protocolV4, verdict.protocolV4);
        if (c.accepted) {
            EXPECT_EQ(c.revision, verdict.revision);
        }
        EXPECT_EQ(c.text, verdict.text);
    }
}

TEST(SessionHandshake, LogTextCountsBytes) {
    // The length counts the trailing CR, 13 bytes in all, and the line is quoted exactly as
    // received.
    EXPECT_EQ("Binary protocol handshake client reply: 'proto bin r1\r', length=13",
              handshakeReplyLogText("proto bin r1\r"));
}

}  // namespace
}  // namespace talvo
