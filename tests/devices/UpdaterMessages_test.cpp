/*
 * Checks the fixed 512-byte updater message format. A request holds the reply queue name in bytes
 * 0–63 and the command in bytes 64–511, each zero-padded and cut so that a final zero stays. A
 * reply holds a 64-bit result word in bytes 0–7 and text from byte 8 up to the first zero. Copying
 * a reply in is refused for any length other than a whole message.
 */
#include "devices/UpdaterMessages.h"

#include <string>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Copies bytes [from, to) of a message into a string, zeros included, so padding can be compared
// too.
std::string field(const UpdaterMessage& m, std::size_t from, std::size_t to) {
    return std::string(m.begin() + from, m.begin() + to);
}

TEST(UpdaterMessagesTest, RequestLayout) {
    const std::string uuid = "0f8e4c5a-1b2d-4e6f-8a9b-0c1d2e3f4a5b";
    const UpdaterMessage m = makeUpdaterRequest(uuid, "NETCONF --get");
    EXPECT_EQ(field(m, 0, 36), uuid);
    // The 36-character name leaves 28 zero bytes before the command field starts at 64.
    EXPECT_EQ(field(m, 36, 64), std::string(28, '\0'));
    EXPECT_EQ(field(m, 64, 77), "NETCONF --get");
    EXPECT_EQ(field(m, 77, 512), std::string(435, '\0'));
}

TEST(UpdaterMessagesTest, LongNameAndCommandAreCutAndStayTerminated) {
    const std::string name(100, 'n');
    std::string command;
    for (int i = 0; i < 500; ++i) {
        // Cycling a to z makes each byte depend on its position, so a cut at a wrong offset shows
        // in the comparison.
        command += static_cast<char>('a' + i % 26);
    }
    const UpdaterMessage m = makeUpdaterRequest(name, command);
    // 63 name bytes plus the zero at 63, then 447 command bytes plus the zero at 511.
    EXPECT_EQ(field(m, 0, 63), name.substr(0, 63));
    EXPECT_EQ(m[63], 0);
    EXPECT_EQ(field(m, 64, 511), command.substr(0, 447));
    EXPECT_EQ(m[511], 0);
}

TEST(UpdaterMessagesTest, ReplyTextIsBoundedByTheMessage) {
    UpdaterMessage reply{};
    reply[0] = 0x01;
    reply[7] = 0x80;
    // The result is read little-endian: byte 0 gives the low 0x01 and byte 7 the high 0x80.
    EXPECT_EQ(updaterReplyResult(reply), 0x8000000000000001u);
    EXPECT_EQ(updaterReplyText(reply), "");

    const std::string json = "{\"IPv4\":{}}";
    std::copy(json.begin(), json.end(), reply.begin() + 8);
    EXPECT_EQ(updaterReplyText(reply), json);

    // No zero byte at all: the text is the 504 bytes after the result word.
    reply.fill('x');
    EXPECT_EQ(updaterReplyText(reply), std::string(504, 'x'));
}

TEST(UpdaterMessagesTest, OnlyWholeMessagesAreTaken) {
    UpdaterMessage reply{};
    reply[8] = 'o';
    const std::vector<uint8_t> shortReply(100, 'z');
    EXPECT_FALSE(takeUpdaterReply(shortReply.data(), shortReply.size(), reply));
    EXPECT_FALSE(takeUpdaterReply(shortReply.data(), 0, reply));
    // Rejected input leaves the previous reply untouched, so its text is still "o".
    EXPECT_EQ(updaterReplyText(reply), "o");
    const std::vector<uint8_t> whole(512, 'w');
    EXPECT_TRUE(takeUpdaterReply(whole.data(), whole.size(), reply));
    EXPECT_EQ(updaterReplyText(reply), std::string(504, 'w'));
}

}  // namespace
}  // namespace talvo
