/*
 * Tests SessionDispatcher::handle by feeding it decoded requests built by Request and recording
 * every answer through Recorder as "type reference: hex". Fixture wires the dispatcher to one
 * FakeSessionClient acting as both core interfaces and to a SessionDataPush, and each handle call
 * expects true and an empty reply buffer. The tests check the answer frames for each message type
 * and the calls that reach the core. They also check the error codes for short blocks and thrown
 * exceptions, the version 4 time stamp, an unknown type, and that a lost connection escapes
 * handle.
 */
#include "server/SessionDispatch.h"

#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "nodes/Node.h"
#include "server/SessionMessages.h"
#include "support/FakeSessionClient.h"
#include "support/Hex.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::fromHex;
using test::hexOf;
using test::toHex;
using Bytes = std::vector<uint8_t>;

// Every message as "type ref: body hex".
struct Recorder : SessionOutput {
    // Each send appends one entry, so the list order is the order in which answers were sent.
    std::vector<std::string> messages;
    // Run before recording when set; a throw from it leaves the message unrecorded and reaches the
    // dispatcher as a failed send.
    std::function<void()> failure;
    void send(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) override {
        if (failure) {
            failure();
        }
        messages.push_back(std::to_string(type) + " " + std::to_string(reference) + ": " +
                           toHex(payload));
        payload.clear();
    }
    void flush() override {}
};

// Builds an expected entry in Recorder's format; passing the hex through fromHex and toHex gives
// it the same spacing toHex writes, so the double spaces in the table's hex don't matter.
std::string msg(uint16_t type, uint16_t reference, const std::string& hex = "") {
    return std::to_string(type) + " " + std::to_string(reference) + ": " + toHex(fromHex(hex));
}

// A decoded request over owned bytes.
struct Request {
    // seq refers to the request's own path and block, with data null for an empty block. Copying
    // is deleted because a copy's seq would still point into the original's block.
    Request(uint16_t type, uint16_t reference, std::string path, Bytes block = {})
        : path(std::move(path)), block(std::move(block)) {
        seq.type = type;
        seq.reference = reference;
        seq.path = this->path;
        seq.blockSize = static_cast<uint32_t>(this->block.size());
        seq.data = this->block.empty() ? nullptr : this->block.data();
    }
    Request(const Request&) = delete;
    std::string path;
    Bytes block;
    SessionRawSeqRD_t seq;
};

// Little-endian encoding of the low bytes of value; le(3, 8) is 03 followed by seven zeros, and
// le(uint64_t(-4), 8) is fc followed by seven ff.
Bytes le(uint64_t value, int bytes) {
    Bytes out;
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

// Joins byte blocks in order; used to assemble vector-write headers with their payload.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// One fake client serves as both core arguments; the push and the dispatcher share a 0x10000
// budget, with version 4 off until setProtocolV4 turns it on.
struct Fixture {
    test::FakeSessionClient core;
    SessionDataPush push{0x10000, false};
    SessionDispatcher dispatcher{core, core, push, 0x10000, false};
    Recorder out;
    Bytes reply;

    std::vector<std::string> handle(uint16_t type, uint16_t reference, const std::string& path,
                                    const Bytes& block = {}) {
        // Recorded messages are cleared for each request, so every call returns only its own
        // answers.
        Request request(type, reference, path, block);
        out.messages.clear();
        // A true result means the type was known; true alone doesn't rule out an error answer,
        // which the returned messages show.
        EXPECT_TRUE(dispatcher.handle(request.seq, out, reply));
        EXPECT_TRUE(reply.empty());
        return out.messages;
    }
};

using Messages = std::vector<std::string>;
// The length prefix 0x12 = 18 matches the 18-character path, which records carry upper-cased.
const std::string kRevisionRecordHead = "12 00 " + hexOf("/QV/ABOUT/REVISION");

TEST(SessionDispatch, AnswerFramesTable) {
    Fixture f;
    // Record head of "/qv/x": the length 5 and the path as it appears in set echoes.
    const std::string x = "05 00 " + hexOf("/qv/x");
    // Each case lists every answer to one request with reference 7, in send order. An empty list
    // means nothing is sent while the request is handled; the accepted async get is left to the
    // push.
    const struct {
        const char* name;
        uint16_t type;
        std::string path;
        Bytes block;
        Messages answers;
    } cases[] = {
        {"get",
         BINMSGTYPE_GET,
         "/qv/about/revision",
         {},
         {msg(6, 7, "01 00 00 00"),
          msg(15, 7, "02 00 01 00 00 00 " + kRevisionRecordHead + "49 98 00 00 00 00 00 00")}},
        {"get of a missing path", BINMSGTYPE_GET, "/qv/none", {}, {msg(6, 7, "00 00 00 00")}},
        {"get of a node without record",
         BINMSGTYPE_GET,
         "/qv/vector",
         {},
         {msg(6, 7, "01 00 00 00"), msg(16, 7, "1c 80")}},
        {"get queued", BINMSGTYPE_GET_QUEUED, "/qv/x", {}, {msg(6, 7, "01 00 00 00")}},
        {"get queued, missing", BINMSGTYPE_GET_QUEUED, "/qv/none", {}, {msg(6, 7, "00 00 00 00")}},
        {"read-only set",
         BINMSGTYPE_SET_DOUBLE,
         "/qv/ro",
         fromHex("00 00 00 00 00 00 f0 3f"),
         {msg(16, 7, "13 80")}},
        {"set of a missing path",
         BINMSGTYPE_SYNC_SET_INT,
         "/qv/none",
         le(3, 8),
         {msg(10, 7, "00 00 00 00")}},
        {"integer set",
         BINMSGTYPE_SET_INT,
         "/qv/x",
         le(3, 8),
         {msg(10, 7, "01 00 00 00"),
          msg(15, 7, "02 00 01 00 00 00 " + x + "01 00 00 00 00 00 00 00")}},
        {"double set echoes the integer 1",
         BINMSGTYPE_SYNC_SET_DOUBLE,
         "/qv/x",
         fromHex("00 00 00 00 00 00 04 40"),
         {msg(10, 7, "01 00 00 00"),
          msg(15, 7, "01 00 01 00 00 00 " + x + "01 00 00 00 00 00 00 00")}},
        {"text set of 5 bytes",
         BINMSGTYPE_SET_STRING,
         "/qv/x",
         fromHex("05 00 00 00 " + hexOf("hello")),
         {msg(10, 7, "01 00 00 00"),
          msg(15, 7, "02 00 01 00 00 00 " + x + "05 00 00 00 00 00 00 00")}},
        {"list", BINMSGTYPE_LIST_NODES, "/qv", le(0, 8), {msg(3, 7, hexOf("/QV/A\n/QV/B") + "00")}},
        {"echo", BINMSGTYPE_ECHO, "", fromHex("01 02"), {msg(18, 7)}},
        {"subscribe", BINMSGTYPE_SUBSCRIBE, "/qv/x", {}, {msg(12, 7)}},
        {"unsubscribe", BINMSGTYPE_UNSUBSCRIBE, "/qv/x", {}, {msg(14, 7)}},
        {"sync", BINMSGTYPE_SYNC, "", {}, {msg(27, 7)}},
        {"vector-write status",
         BINMSGTYPE_VECTOR_WRITE_GET_STATUS,
         "/qv/vector",
         {},
         {msg(34, 7, "00 00 00 00")}},
        {"vector write",
         BINMSGTYPE_VECTOR_WRITE,
         "/qv/vector",
         concat({le(4, 8), le(0, 8), le(2, 4), {2}, Bytes(8, 0xAB)}),
         {msg(32, 7, "00 00")}},
        {"vector block one byte too long",
         BINMSGTYPE_VECTOR_WRITE,
         "/qv/vector",
         concat({le(4, 8), le(0, 8), le(2, 4), {2}, Bytes(9, 0xAB)}),
         {msg(16, 7, "10 80")}},
        {"vector write to a missing path",
         BINMSGTYPE_VECTOR_WRITE,
         "/qv/none",
         concat({le(4, 8), le(0, 8), le(2, 4), {2}, Bytes(8, 0xAB)}),
         {msg(16, 7, "03 40")}},
        {"vector write to a read-only node",
         BINMSGTYPE_VECTOR_WRITE,
         "/qv/ro",
         concat({le(4, 8), le(0, 8), le(2, 4), {2}, Bytes(8, 0xAB)}),
         {msg(16, 7, "13 80")}},
        {"get async, tag 0",
         BINMSGTYPE_GET_ASYNC,
         "/qv/x",
         le(0, 4),
         {msg(15, 0,
              "32 00 01 00 00 00 13 00 " + hexOf("/SESSION/ASYNCREPLY") +
                  "88 13 00 00 00 00 00 00  00 00 00 00 00 00 00 00  06 00 0e 80  00 00 00 00")}},
        {"get async, refused",
         BINMSGTYPE_GET_ASYNC,
         "/qv/none",
         le(9, 4),
         {msg(15, 0,
              "32 00 01 00 00 00 13 00 " + hexOf("/SESSION/ASYNCREPLY") +
                  "88 13 00 00 00 00 00 00  00 00 00 00 00 00 00 00  06 00 0e 80  09 00 00 00")}},
        {"get async, accepted: answered by the push", BINMSGTYPE_GET_ASYNC, "/qv/x", le(9, 4), {}},
        {"subscribe async",
         BINMSGTYPE_SUBSCRIBE_ASYNC,
         "/qv/x",
         le(0x11, 4),
         {msg(15, 0,
              "32 00 01 00 00 00 13 00 " + hexOf("/SESSION/ASYNCREPLY") +
                  "88 13 00 00 00 00 00 00  00 00 00 00 00 00 00 00  04 00 00 00  11 00 00 00")}},
        {"unsubscribe async",
         BINMSGTYPE_UNSUBSCRIBE_ASYNC,
         "/qv/x",
         le(0x12, 4),
         {msg(15, 0,
              "32 00 01 00 00 00 13 00 " + hexOf("/SESSION/ASYNCREPLY") +
                  "88 13 00 00 00 00 00 00  00 00 00 00 00 00 00 00  05 00 00 00  12 00 00 00")}},
        {"device connect, not visible",
         BINMSGTYPE_DEVICE_CONNECT,
         "",
         fromHex("04 00 " + hexOf("DEV2") + "03 00 " + hexOf("USB")),
         {msg(16, 7, "14 80")}},
        {"device disconnect",
         BINMSGTYPE_DEVICE_DISCONNECT,
         "",
         fromHex("04 00 " + hexOf("dev1")),
         {msg(25, 7)}},
    };
    // All cases share one fixture, so they run in table order against the same fake client.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answers, f.handle(c.type, 7, c.path, c.block));
    }
    // Only the disconnect reaches the core as a device set; the refused connect of DEV2 sets
    // nothing.
    EXPECT_EQ((std::vector<std::string>{"/qv/devices/dev1/connect=0"}), f.core.deviceSets);
}

TEST(SessionDispatch, V4GetCarriesTheTimeStamp) {
    Fixture f;
    // Compared with the plain get in the table, the record's first field becomes 21 00 and an
    // eight-byte time stamp, 0x1234, precedes the value 0x9849.
    f.dispatcher.setProtocolV4(true);
    EXPECT_EQ((Messages{msg(6, 2, "01 00 00 00"),
                        msg(15, 2,
                            "21 00 01 00 00 00 " + kRevisionRecordHead +
                                "34 12 00 00 00 00 00 00 49 98 00 00 00 00 00 00")}),
              f.handle(BINMSGTYPE_GET, 2, "/qv/about/revision"));
    // lastNode gives the node the get resolved, which is the fake client's own node for that path.
    EXPECT_EQ(f.core.nodes["/qv/about/revision"], f.dispatcher.lastNode());
}

TEST(SessionDispatch, CoreCallsCarryTheRequest) {
    Fixture f;
    // The integer uint64_t(-4) reaches the core as the set value -4, formatted as a double.
    f.handle(BINMSGTYPE_SET_INT, 1, "/qv/x", le(uint64_t(-4), 8));
    f.handle(BINMSGTYPE_SYNC_SET_STRING, 1, "/qv/x", fromHex("02 00 00 00 " + hexOf("ab")));
    f.handle(BINMSGTYPE_LIST_NODES, 1, "/qv", le(0x8, 8));
    f.handle(BINMSGTYPE_GET_ASYNC, 1, "/qv/x", le(9, 4));
    // A queued get reaches the core as an async get with tag 0.
    f.handle(BINMSGTYPE_GET_QUEUED, 1, "/qv/x");
    f.handle(BINMSGTYPE_SYNC, 1, "");
    EXPECT_EQ((std::vector<std::string>{"set -4.000000 /qv/x", "set 'ab' sync /qv/x", "list /qv 8",
                                        "getAsync 9 /qv/x", "getAsync 0 /qv/x", "sync"}),
              f.core.calls);
    // Over these six requests the core's readAll runs once, and afterwards the push reports its
    // poll complete.
    EXPECT_EQ(1, f.core.readAllCount);
    EXPECT_TRUE(f.push.pollComplete());
}

// Each block is too short for its type: 7 of 8 bytes for an integer, a text length of 9 with one
// byte after it, a serial length of 5 with two bytes, a vector header of 20 bytes.
TEST(SessionDispatch, ShortBlocksAreAnsweredAndTheSessionGoesOn) {
    const struct {
        const char* name;
        uint16_t type;
        Bytes block;
        std::string code;
    } cases[] = {
        {"set integer", BINMSGTYPE_SET_INT, Bytes(7, 1), "0e 80"},
        {"set double", BINMSGTYPE_SYNC_SET_DOUBLE, Bytes(), "0e 80"},
        {"set text length", BINMSGTYPE_SET_STRING, Bytes(3, 0), "0e 80"},
        {"set text shorter than its length", BINMSGTYPE_SET_STRING, fromHex("09 00 00 00 61"),
         "0e 80"},
        {"list flags", BINMSGTYPE_LIST_NODES, Bytes(4, 0), "0e 80"},
        {"subscribe async tag", BINMSGTYPE_SUBSCRIBE_ASYNC, Bytes(2, 0), "0e 80"},
        {"unsubscribe async tag", BINMSGTYPE_UNSUBSCRIBE_ASYNC, Bytes(), "0e 80"},
        {"get async tag", BINMSGTYPE_GET_ASYNC, Bytes(3, 9), "0e 80"},
        {"connect serial", BINMSGTYPE_DEVICE_CONNECT, fromHex("05 00 44 45"), "0e 80"},
        {"connect interface", BINMSGTYPE_DEVICE_CONNECT, fromHex("04 00 " + hexOf("DEV1")),
         "0e 80"},
        {"disconnect serial", BINMSGTYPE_DEVICE_DISCONNECT, fromHex("01"), "0e 80"},
        {"vector header", BINMSGTYPE_VECTOR_WRITE, Bytes(20, 0), "10 80"},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((Messages{msg(16, 3, c.code)}), f.handle(c.type, 3, "/qv/x", c.block));
        // An echo after each refused request shows that the session keeps answering.
        EXPECT_EQ((Messages{msg(18, 4)}), f.handle(BINMSGTYPE_ECHO, 4, ""));
    }
    // No short block gets as far as the core or a device set.
    EXPECT_TRUE(f.core.calls.empty());
    EXPECT_TRUE(f.core.deviceSets.empty());
}

TEST(SessionDispatch, FailuresOutsideTheFamilyAreAnswered) {
    // A standard exception, an allocation failure and the std::regex_error thrown by an unbalanced
    // parenthesis.
    const std::function<void()> failures[] = {
        [] { throw std::runtime_error("conversion"); },
        [] { throw std::bad_alloc(); },
        [] { std::regex broken("("); },
    };
    for (const auto& failure : failures) {
        // A fresh fixture per failure, so the fake client's failure hook covers just one kind at a
        // time.
        Fixture f;
        f.core.failure = failure;
        // Plain get, set, subscribe, sync and vector write all fall back to a type 16 answer with
        // 0e 80.
        EXPECT_EQ((Messages{msg(16, 1, "0e 80")}), f.handle(BINMSGTYPE_GET, 1, "/qv/x"));
        EXPECT_EQ((Messages{msg(16, 1, "0e 80")}),
                  f.handle(BINMSGTYPE_SET_DOUBLE, 1, "/qv/x", le(0, 8)));
        EXPECT_EQ((Messages{msg(16, 1, "0e 80")}), f.handle(BINMSGTYPE_SUBSCRIBE, 1, "/qv/x"));
        EXPECT_EQ((Messages{msg(16, 1, "0e 80")}), f.handle(BINMSGTYPE_SYNC, 1, ""));
        EXPECT_EQ((Messages{msg(16, 1, "0e 80")}),
                  f.handle(BINMSGTYPE_VECTOR_WRITE, 1, "/qv/vector",
                           concat({le(1, 8), le(0, 8), le(1, 4), {0}, {7}})));
        const std::vector<std::string> async =
            f.handle(BINMSGTYPE_SUBSCRIBE_ASYNC, 1, "/qv/x", le(5, 4));
        ASSERT_EQ(1u, async.size());
        // The async subscribe reports the failure inside its reply entry, 0e 80 next to tag 5,
        // instead of as a type 16 message.
        EXPECT_NE(std::string::npos, async[0].find("04 00 0e 80 05 00 00 00"));
    }
}

TEST(SessionDispatch, SyncAndVectorFailuresCarryTheirCode) {
    Fixture f;
    // An I/O failure during sync is answered with 00 80 instead of the generic 0e 80.
    f.core.failure = [] { QV_THROW(QVIOException("Timeout during read.")); };
    EXPECT_EQ((Messages{msg(16, 1, "00 80")}), f.handle(BINMSGTYPE_SYNC, 1, ""));
    // A firmware failure in a vector write carries 19 80.
    f.core.failure = [] { QV_THROW(QVDeviceFWException("Device needs FW upgrade.")); };
    EXPECT_EQ((Messages{msg(16, 1, "19 80")}),
              f.handle(BINMSGTYPE_VECTOR_WRITE, 1, "/qv/vector",
                       concat({le(1, 8), le(0, 8), le(1, 4), {0}, {7}})));
}

TEST(SessionDispatch, UnknownTypeIsLoggedAndNotAnswered) {
    test::LogCapture log;
    Fixture f;
    Request request(99, 5, "/qv/x");
    // handle returns false for type 99 and sends nothing at all.
    EXPECT_FALSE(f.dispatcher.handle(request.seq, f.out, f.reply));
    EXPECT_TRUE(f.out.messages.empty());
    EXPECT_TRUE(log.contains("Illegal message type 99"));
}

TEST(SessionDispatch, ALostConnectionLeavesTheHandler) {
    Fixture f;
    // Every send throws a connection reset; handle doesn't turn it into an error answer but lets
    // it propagate.
    f.out.failure = [] { QV_THROW(QVIOConnectionResetException("Connection reset by peer")); };
    Request request(BINMSGTYPE_GET, 1, "/qv/about/revision");
    EXPECT_THROW(f.dispatcher.handle(request.seq, f.out, f.reply), QVIOConnectionResetException);
}

}  // namespace
}  // namespace talvo
