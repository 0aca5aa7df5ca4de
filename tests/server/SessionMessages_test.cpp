/*
 * Checks the server's answer encoders against fixed bytes. Each encoder appends only a body, the
 * framed helper puts a session header in front of it whose length field counts header plus body,
 * and the result is compared as hex text. The async-reply record is checked for its head, its
 * 24-byte entries and its per-entry clock stamps, which rise by at least one even when the clock
 * stalls or steps back.
 */
#include "server/SessionMessages.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/SessionFrame.h"
#include "support/Hex.h"

namespace talvo {
namespace {

using test::fromHex;
using test::hexOf;
using test::toHex;
using Bytes = std::vector<uint8_t>;

// The whole frame as the gather buffer sends it: header, then the body.
Bytes framed(uint16_t type, uint16_t reference, const Bytes& body) {
    // The header starts as zeroed bytes that encodeSessionHeader overwrites in place. The length
    // passed includes the header, so an empty body gives 0x0c as in the echo case, and the 6-byte
    // server version body gives 12 + 6 = 0x12.
    Bytes frame(kSessionHeaderSize);
    encodeSessionHeader(frame.data(), type, static_cast<uint32_t>(kSessionHeaderSize + body.size()),
                        reference);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

TEST(SessionMessages, AnswerFramesGoldenBytes) {
    struct Case {
        const char* name;
        uint16_t type;
        uint16_t reference;
        Bytes body;
        std::string hex;
    };
    // Runs one encoder on an empty body, so each case holds only the bytes that encoder appended.
    auto build = [](auto fill) {
        Bytes body;
        fill(body);
        return body;
    };
    // Multi-byte numbers are little-endian, so the version 38985 (0x9849) is written 49 98. List
    // text is followed by one zero byte, so the empty list still has a 1-byte body (total 0x0d)
    // and the 11-character list gives 12 + 11 + 1 = 0x18. Each set echo body is 8 + 5 + 8 = 21
    // bytes, total 0x21.
    const Case cases[] = {
        {"server version", BINMSGTYPE_SERVER_VERSION, 0,
         build([](Bytes& b) { appendServerVersion(b, 16, 4, 38985); }),
         "01 00 00 00 12 00 00 00 00 00 00 00 10 00 04 00 49 98"},
        {"get found", BINMSGTYPE_GET_REPLY, 7, build([](Bytes& b) { appendFoundAnswer(b, true); }),
         "06 00 00 00 10 00 00 00 07 00 00 00 01 00 00 00"},
        {"get not found", BINMSGTYPE_GET_REPLY, 7,
         build([](Bytes& b) { appendFoundAnswer(b, false); }),
         "06 00 00 00 10 00 00 00 07 00 00 00 00 00 00 00"},
        {"set done", BINMSGTYPE_SET_REPLY, 0x1234,
         build([](Bytes& b) { appendFoundAnswer(b, true); }),
         "0a 00 00 00 10 00 00 00 34 12 00 00 01 00 00 00"},
        {"read-only", BINMSGTYPE_ERROR, 3,
         build([](Bytes& b) { appendErrorCode(b, kErrorReadOnly); }),
         "10 00 00 00 0e 00 00 00 03 00 00 00 13 80"},
        {"no record", BINMSGTYPE_ERROR, 3,
         build([](Bytes& b) { appendErrorCode(b, kErrorNoDataRecord); }),
         "10 00 00 00 0e 00 00 00 03 00 00 00 1c 80"},
        {"list", BINMSGTYPE_LIST_NODES_REPLY, 2,
         build([](Bytes& b) { appendListText(b, "/qv/a\n/qv/b"); }),
         "03 00 00 00 18 00 00 00 02 00 00 00 " + hexOf("/qv/a\n/qv/b") + "00"},
        {"empty list", BINMSGTYPE_LIST_NODES_REPLY, 2,
         build([](Bytes& b) { appendListText(b, ""); }), "03 00 00 00 0d 00 00 00 02 00 00 00 00"},
        {"echo", BINMSGTYPE_ECHO_REPLY, 9, Bytes(), "12 00 00 00 0c 00 00 00 09 00 00 00"},
        {"sync", BINMSGTYPE_SYNC_REPLY, 9, Bytes(), "1b 00 00 00 0c 00 00 00 09 00 00 00"},
        {"vector write", BINMSGTYPE_VECTOR_WRITE_REPLY, 5,
         build([](Bytes& b) { appendVectorWriteAnswer(b); }),
         "20 00 00 00 0e 00 00 00 05 00 00 00 00 00"},
        {"vector status", BINMSGTYPE_VECTOR_WRITE_GET_STATUS_REPLY, 5,
         build([](Bytes& b) { appendVectorStatusAnswer(b); }),
         "22 00 00 00 10 00 00 00 05 00 00 00 00 00 00 00"},
        // The double-set echo carries the integer 1, not the double 1.0.
        {"double set echo", BINMSGTYPE_DATA, 4,
         build([](Bytes& b) { appendSetEcho(b, APIVALUE_DOUBLE, "/qv/x", 1); }),
         "0f 00 00 00 21 00 00 00 04 00 00 00 01 00 01 00 00 00 05 00 " + hexOf("/qv/x") +
             "01 00 00 00 00 00 00 00"},
        {"text set echo", BINMSGTYPE_DATA, 4,
         build([](Bytes& b) { appendSetEcho(b, APIVALUE_INTEGER, "/qv/x", 5); }),
         "0f 00 00 00 21 00 00 00 04 00 00 00 02 00 01 00 00 00 05 00 " + hexOf("/qv/x") +
             "05 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides go through toHex, so spacing in the expected text does not matter and a
        // mismatch shows as readable hex.
        EXPECT_EQ(toHex(fromHex(c.hex)), toHex(framed(c.type, c.reference, c.body)));
    }
}

TEST(SessionMessages, AsyncReplyRecordLayout) {
    const AsyncReplyRecord entries[] = {
        {0, 0x1122334455667788ull, ASYNC_CMD_GET, 0, 9},
        asyncReplyEntry(ASYNC_CMD_SUBSCRIBE, kErrorRequestFailed, 0xAABBCCDD),
    };
    Bytes reply{0xEE};  // bytes already in the reply stay in front
    uint64_t clock = 0x100;
    // The clock never moves here, so the second entry's 0x101 can only come from the rule that
    // stamps rise by one per entry.
    appendAsyncReplies(reply, entries, 2, [&] { return clock; });
    // The head is 32 00, the entry count 2 as four bytes, the name length 19 (0x13) and the name.
    // Each entry is an 8-byte stamp, the 8-byte field from the record, two 2-byte codes and four
    // final bytes. The record's own zero stamp is replaced by the clock.
    const std::string expected =
        "ee 32 00 02 00 00 00 13 00 " + hexOf("/SESSION/ASYNCREPLY") +
        // first entry: the clock as it is
        "00 01 00 00 00 00 00 00  88 77 66 55 44 33 22 11  06 00  00 00  09 00 00 00"
        // second entry in the same microsecond: raised by one
        "01 01 00 00 00 00 00 00  00 00 00 00 00 00 00 00  04 00  0e 80  dd cc bb aa";
    EXPECT_EQ(toHex(fromHex(expected)), toHex(reply));
    // From the expected bytes: 1 leading byte, a head of 8 + 19 = 27 bytes and two 24-byte
    // entries, 76 in all.
    EXPECT_EQ(1 + kAsyncReplyHeadBytes + 2 * kAsyncReplyEntryBytes, reply.size());
}

TEST(SessionMessages, AsyncReplyStampsStrictlyIncrease) {
    // A clock read per entry that stalls, steps back and jumps ahead.
    const uint64_t readings[] = {500, 500, 500, 499, 510, 510};
    std::size_t read = 0;
    // Default entries suffice, since only the stamps at the start of each entry are checked.
    std::vector<AsyncReplyRecord> entries(5);
    Bytes reply;
    appendAsyncReplies(reply, entries.data(), entries.size(), [&] { return readings[read++]; });
    // The first reading sets the floor, then one per entry.
    EXPECT_EQ(6u, read);
    // Traced: the floor is 500. Entry 0 reads 500 and keeps it; entry 1 reads 500 and is raised to
    // 501; entry 2 reads 499 and is raised to 502. Entry 3 reads 510, which is above 503, so it is
    // kept; entry 4 reads 510 and is raised to 511.
    const uint64_t expected[] = {500, 501, 502, 510, 511};
    for (std::size_t i = 0; i < 5; ++i) {
        // No byte precedes the head here, so entry i starts right after it.
        EXPECT_EQ(expected[i], loadLE<uint64_t>(reply.data() + kAsyncReplyHeadBytes +
                                                i * kAsyncReplyEntryBytes));
    }
}

TEST(SessionMessages, EmptyAsyncReplyRecordIsHeadOnly) {
    Bytes reply;
    // A null entry array with a count of zero is accepted and yields the head alone, with its
    // count field zero.
    appendAsyncReplies(reply, nullptr, 0, [] { return uint64_t{7}; });
    EXPECT_EQ("32 00 00 00 00 00 13 00 " + toHex(fromHex(hexOf("/SESSION/ASYNCREPLY"))),
              toHex(reply));
}

}  // namespace
}  // namespace talvo
