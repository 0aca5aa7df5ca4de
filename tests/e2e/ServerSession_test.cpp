// Client sessions over loopback against the real server core: the pseudo-device's /QV/ tree,
// fake instruments, and the device connect procedure through a fake device listener.
#include "server/ServerSessionClient.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Hex.h"
#include "support/LogCapture.h"
#include "support/ProtocolClient.h"
#include "support/ServerCoreHost.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using namespace test::proto;
using test::fromHex;
using test::hexOf;
using test::ServerCoreHost;
using test::toHex;

// Re-encodes a received message as a whole frame, so answers can be compared as hex with what
// frameHex builds.
std::string hexOfMessage(const Message& m) {
    return toHex(encodeFrame(m.type, m.reference, m.body));
}

// Builds the hex of one expected frame from a type, a reference and the body's hex. The default
// empty body gives a header-only frame, as the echo, subscribe and sync rows expect.
std::string frameHex(uint16_t type, uint16_t reference, const std::string& bodyHex = "") {
    return toHex(encodeFrame(type, reference, fromHex(bodyHex)));
}

// Keeps the order of the messages, so comparing with a case's answers checks both the number of
// frames and their order.
std::vector<std::string> hexOfAll(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const Message& m : messages) {
        out.push_back(hexOfMessage(m));
    }
    return out;
}

// Every test of this fixture starts with instrument 1234 connected through the host, so paths
// under /dev1234 exist from the first request.
struct ServerSession : ::testing::Test {
    ServerSession() { EXPECT_TRUE(host.connectInstrument(1234)); }
    ServerCoreHost host;
};

TEST_F(ServerSession, AnswerFramesTable) {
    // Far from the references the client numbers its own requests with.
    const uint16_t kReference = 0x7007;
    // The basic protocol without v4, at revision 38985.
    auto client = host.connect("proto bin r38985");
    const std::string revision = "/QV/ABOUT/REVISION";
    // Taken from the server itself, so the list row expects exactly the server's own listing of
    // /qv, followed by one 0 byte.
    const std::string listing = host.server->listNodes("/qv", 0);
    // Each row is sent with the same reference on one session, in table order, so a row may depend
    // on earlier rows. In the rows the table shows, a first frame with body 01 00 00 00 is
    // followed by one type-15 data frame, while 00 00 00 00 comes alone. Numbers are
    // little-endian: "12 00" is 18, the length of /QV/ABOUT/REVISION; "14 00" is 20, the length of
    // each 20-byte path; "49 98" is 0x9849, i.e. revision 38985. Error bodies such as "13 80" are
    // the 16-bit code 0x8013.
    const struct {
        const char* name;
        uint16_t type;
        std::string path;
        Bytes block;
        std::vector<std::string> answers;  // the frames answering it
    } cases[] = {
        {"get",
         kGet,
         "/qv/about/revision",
         {},
         {frameHex(6, kReference, "01 00 00 00"),
          frameHex(15, kReference,
                   "02 00 01 00 00 00 12 00 " + hexOf(revision) + "49 98 00 00 00 00 00 00")}},
        {"get of a missing path",
         kGet,
         "/qv/nothing",
         {},
         {frameHex(6, kReference, "00 00 00 00")}},
        {"get on an instrument that is not there",
         kGet,
         "/dev9999/x",
         {},
         {frameHex(6, kReference, "00 00 00 00")}},
        {"read-only set",
         kSetDouble,
         "/qv/about/revision",
         blockF64(1),
         {frameHex(16, kReference, "13 80")}},
        {"set of a missing path",
         kSetInt,
         "/dev9999/x",
         blockI64(1),
         {frameHex(10, kReference, "00 00 00 00")}},
        {"text set of 5 bytes",
         kSetString,
         "/qv/devices/discover",
         blockText("hello"),
         {frameHex(10, kReference, "01 00 00 00"),
          frameHex(15, kReference,
                   "02 00 01 00 00 00 14 00 " + hexOf("/qv/devices/discover") +
                       "05 00 00 00 00 00 00 00")}},
        {"double set echoes the integer 1",
         kSyncSetDouble,
         "/dev1234/stats/value",
         blockF64(2.5),
         {frameHex(10, kReference, "01 00 00 00"),
          frameHex(15, kReference,
                   "01 00 01 00 00 00 14 00 " + hexOf("/dev1234/stats/value") +
                       "01 00 00 00 00 00 00 00")}},
        {"list", kListNodes, "/qv", blockU64(0), {frameHex(3, kReference, hexOf(listing) + "00")}},
        {"echo", kEcho, "", {}, {frameHex(18, kReference)}},
        {"subscribe", kSubscribe, "/dev1234/stats/value", {}, {frameHex(12, kReference)}},
        {"unsubscribe", kUnsubscribe, "/dev1234/stats/value", {}, {frameHex(14, kReference)}},
        {"subscribe to nothing", kSubscribe, "/dev9999/x", {}, {frameHex(16, kReference, "0e 80")}},
        {"sync", kSync, "", {}, {frameHex(27, kReference)}},
        {"vector-write status",
         kVectorWriteGetStatus,
         "/qv",
         {},
         {frameHex(34, kReference, "00 00 00 00")}},
        {"vector block one byte too long",
         kVectorWrite,
         "/dev1234/stats/value",
         blockVectorWrite(1, 0, 1, 1, Bytes(3, 0)),
         {frameHex(16, kReference, "10 80")}},
        {"vector write to a missing path",
         kVectorWrite,
         "/qv/nothing",
         blockVectorWrite(1, 0, 1, 1, Bytes(2, 0)),
         {frameHex(16, kReference, "03 40")}},
        {"vector write with a wildcard",
         kVectorWrite,
         "/*/stats/value",
         blockVectorWrite(1, 0, 1, 1, Bytes(2, 0)),
         {frameHex(16, kReference, "03 40")}},
        {"set value shorter than 8 bytes",
         kSetInt,
         "/dev1234/stats/value",
         Bytes(7, 1),
         {frameHex(16, kReference, "0e 80")}},
        {"get async with tag 0 is refused at once",
         kGetAsync,
         "/qv/about/revision",
         blockU32(0),
         {}},  // its record is pushed: below
    };
    // A row with no expected answers only passes if no frame with kReference came back for it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->requestWith(c.type, kReference, c.path, c.block);
        EXPECT_EQ(c.answers, hexOfAll(client->answers(kReference)));
    }
    // The refused get async: one reply record with reference 0, {command 6, 0x800E, tag 0}.
    const std::optional<Message> refused =
        client->waitPush([](const Message& m) { return m.type == kData; }, 5s);
    // Same command and result as the tag-13 refusal for a missing instrument in
    // AsynchronousRepliesFollowTheirData.
    ASSERT_TRUE(refused);
    const DataRecord record = decodeDataRecord(*refused);
    EXPECT_EQ("/SESSION/ASYNCREPLY", record.path);
    ASSERT_EQ(1u, record.replies.size());
    EXPECT_EQ(6, record.replies[0].command);
    EXPECT_EQ(0x800E, record.replies[0].result);
    EXPECT_EQ(0u, record.replies[0].tag);

    // The instrument took the double set.
    const std::vector<Message> got = client->call(kGet, "/dev1234/stats/value");
    // Reading back 2 after the synchronous double set of 2.5 shows the set reached the instrument,
    // not only the echo.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(2, decodeDataRecord(got[1]).entries.at(0).integer);
}

// With the v4 extension a get answers with a record of code 33 (basic clients get 2), and its
// entry carries a time stamp no later than the server's time read afterwards.
TEST_F(ServerSession, V4GetCarriesTheServerTimeStamp) {
    auto client = host.connect("proto bin v4 r38985");
    const std::vector<Message> answers = client->call(kGet, "/qv/about/revision");
    ASSERT_EQ(2u, answers.size());
    const DataRecord record = decodeDataRecord(answers[1]);
    EXPECT_EQ(33, record.code);
    EXPECT_EQ("/QV/ABOUT/REVISION", record.path);
    ASSERT_EQ(1u, record.entries.size());
    EXPECT_EQ(38985, record.entries[0].integer);
    EXPECT_LE(record.entries[0].timestamp, host.server->serverTimestamp());
}

// The unknown type 99 and a valid get travel in one raw write, so both sit in one read of the
// session: 101 must stay unanswered while 102 still gets its two frames.
TEST_F(ServerSession, UnknownTypeIsLoggedAndTheRestOfTheReadAnswered) {
    test::LogCapture log;
    auto client = host.connect();
    Bytes batch = encodeRequest(99, 101, "/qv/about/revision");
    const Bytes get = encodeRequest(kGet, 102, "/qv/about/revision");
    batch.insert(batch.end(), get.begin(), get.end());
    client->sendRaw(batch);
    client->fence();
    EXPECT_TRUE(client->answers(101).empty());
    EXPECT_EQ(2u, client->answers(102).size());
    EXPECT_TRUE(log.contains("Illegal message type 99"));
}

// The subscriber uses v4 and the setter basic; one client's sets must reach the other's
// subscriptions on both an instrument node and a pseudo-device node.
TEST_F(ServerSession, SetByAnotherClientIsPushedToTheSubscriber) {
    auto subscriber = host.connect("proto bin v4 r38985");
    auto setter = host.connect("proto bin r38985");
    // A subscribe answers with one frame and a set with two, as in the table.
    ASSERT_EQ(1u, subscriber->call(kSubscribe, "/dev1234/stats/value").size());
    ASSERT_EQ(1u, subscriber->call(kSubscribe, "/qv/config/port").size());

    ASSERT_EQ(2u, setter->call(kSetInt, "/dev1234/stats/value", blockI64(42)).size());
    ASSERT_EQ(2u, setter->call(kSetInt, "/qv/config/port", blockI64(8123)).size());

    // Matches only pushes (reference 0) of data whose upper-cased path matches and whose last
    // entry holds the value; the last is checked because one push may carry several entries for a
    // node.
    const auto pushedValue = [&](const std::string& path, int64_t value) {
        return subscriber->waitPush(
            [&](const Message& m) {
                if (m.type != kData || m.reference != 0) {
                    return false;
                }
                const DataRecord record = decodeDataRecord(m);
                return record.path == path && !record.entries.empty() &&
                       record.entries.back().integer == value;
            },
            5s);
    };
    EXPECT_TRUE(pushedValue("/DEV1234/STATS/VALUE", 42));
    EXPECT_TRUE(pushedValue("/QV/CONFIG/PORT", 8123));
    // The setter subscribed to nothing and gets nothing pushed.
    setter->fence();
    EXPECT_TRUE(setter->pushes().empty());
}

// Five asynchronous requests, references 1 to 5, tags 9 to 13, go in one write. Each reply is
// matched by tag, not by reference.
TEST_F(ServerSession, AsynchronousRepliesFollowTheirData) {
    auto client = host.connect("proto bin v4 r38985");
    // Two gets of one node in one read, and one on the pseudo-device.
    Bytes batch = encodeRequest(kGetAsync, 1, "/dev1234/stats/value", blockU32(9));
    for (const Bytes& more : {encodeRequest(kGetAsync, 2, "/dev1234/stats/value", blockU32(10)),
                              encodeRequest(kGetAsync, 3, "/qv/about/revision", blockU32(11)),
                              encodeRequest(kSubscribeAsync, 4, "/qv/config/open", blockU32(12)),
                              encodeRequest(kGetAsync, 5, "/dev9999/x", blockU32(13))}) {
        batch.insert(batch.end(), more.begin(), more.end());
    }
    client->sendRaw(batch);

    std::map<uint32_t, AsyncReply> replies;
    std::map<std::string, uint64_t> lastDataTimestamp;
    std::map<uint32_t, uint64_t> dataBeforeReply;  // tag: time stamp of its node's last record
    // Drains the pushes each time: data records store their node's latest time stamp, while
    // /SESSION/ASYNCREPLY records give replies keyed by tag, until all five tags are in.
    ASSERT_TRUE(client->receiveUntil(
        [&] {
            while (!client->pushes().empty()) {
                const Message m = client->pushes().front();
                client->pushes().pop_front();
                if (m.type != kData) {
                    continue;
                }
                for (const DataRecord& record : decodeDataRecords(m.body)) {
                    if (record.path != "/SESSION/ASYNCREPLY") {
                        lastDataTimestamp[record.path] = record.entries.back().timestamp;
                        continue;
                    }
                    for (const AsyncReply& reply : record.replies) {
                        replies[reply.tag] = reply;
                    }
                }
            }
            return replies.size() == 5;
        },
        5s));
    // Both gets of the same node in one read each get their own reply, and the value is no later
    // than the last time stamp pushed for that node.
    for (uint32_t tag : {9u, 10u}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(6, replies[tag].command);
        EXPECT_EQ(0, replies[tag].result);
        // The value is the time stamp recorded with the request, and its data came first.
        EXPECT_EQ(lastDataTimestamp.count("/DEV1234/STATS/VALUE"), 1u);
        EXPECT_LE(replies[tag].value, lastDataTimestamp["/DEV1234/STATS/VALUE"]);
    }
    EXPECT_EQ(6, replies[11].command);
    EXPECT_EQ(0, replies[11].result);
    EXPECT_EQ(lastDataTimestamp.count("/QV/ABOUT/REVISION"), 1u);
    // The asynchronous subscribe replies with command 4 and value 0, where the gets reply with
    // command 6.
    EXPECT_EQ(4, replies[12].command);
    EXPECT_EQ(0, replies[12].result);
    EXPECT_EQ(0u, replies[12].value);
    // A get on an instrument that is not there is refused with 0x800E, the same result as a tag-0
    // get.
    EXPECT_EQ(6, replies[13].command);
    EXPECT_EQ(0x800E, replies[13].result);
}

// The client closes on leaving the block; the session must end on its own, logging the peer close
// and nothing at warning level or worse.
TEST_F(ServerSession, ClientCloseEndsTheSessionWithoutError) {
    test::LogCapture log;
    {
        auto client = host.connect();
        client->call(kSubscribe, "/dev1234/stats/value");
    }
    EXPECT_TRUE(log.waitFor("Connection was closed by peer. Will close the session."));
    EXPECT_TRUE(test::waitUntil([&] { return host.sessions[0]->isFinished(); }));
    for (const test::LogRecord& record : log.records()) {
        EXPECT_TRUE(record.severity != logging::warning && record.severity != logging::error &&
                    record.severity != logging::fatal)
            << record.message;
    }
}

// Bounded in count: clients request, subscribe and take pushes on their own threads while the
// instrument is disconnected and connected again under them; every request is answered, and no
// session ends.
TEST_F(ServerSession, ClientsWorkWhileTheInstrumentComesAndGoes) {
    // Uses four clients, alternating the v4 protocol with the oldest basic revision r38136.
    test::LogCapture log;
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(host.connect(i % 2 == 0 ? "proto bin v4 r38985" : "proto bin r38136"));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // Each thread makes 40 rounds of five calls. Subscribe and unsubscribe expect exactly one
        // frame, which also holds when the instrument is missing, as the subscribe-to-nothing row
        // shows. The wildcard set and the device get only need at least one, since the instrument
        // may be gone at that moment.
        threads.emplace_back([&, i] {
            ProtocolClient& client = *clients[i];
            try {
                for (int round = 0; round < 40; ++round) {
                    const bool answered =
                        client.call(kSubscribe, "/dev1234/stats/value").size() == 1 &&
                        client.call(kSetInt, "/*/stats/value", blockI64(round)).size() >= 1 &&
                        client.call(kGet, "/qv/about/revision").size() == 2 &&
                        client.call(kGet, "/dev1234/stats/value").size() >= 1 &&
                        client.call(kUnsubscribe, "/dev1234/*").size() == 1;
                    if (!answered) {
                        ++failures;
                    }
                    // Drops the pushes gathered in this round, so they do not build up over the 40
                    // rounds.
                    client.pushes().clear();
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    // Three cycles of disconnecting DEV1234 through the request queue, waiting until the server no
    // longer finds it, then connecting it again, while the client threads keep working.
    for (int cycle = 0; cycle < 3; ++cycle) {
        host.server->requestQueue().queueDisconnectRequest("DEV1234");
        EXPECT_TRUE(
            test::waitUntil([&] { return host.server->findDevice("DEV1234", false) == nullptr; }));
        EXPECT_TRUE(host.connectInstrument(1234));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    // No session may have ended, nor logged that it will close.
    for (const auto& session : host.sessions) {
        EXPECT_FALSE(session->isFinished());
    }
    EXPECT_FALSE(log.contains("Will close the session."));
}

// The connect procedure through the pseudo-device's device nodes; the listener is the fake one,
// the procedure's waits run on the fake clock.
struct DeviceConnect : ::testing::Test {
    // Connect answer: the message type, or the error code of a 16.
    uint32_t connect(test::proto::ProtocolClient& client, const std::string& serial,
                     const std::string& interfaceName) {
        // Returns 0 when the answer is not exactly one frame, the 16-bit error code for an error
        // frame, or else the frame's type. For example, a refused serial gives 0x8014 and a
        // success gives kDeviceConnectReply.
        const std::vector<Message> answers =
            client.call(kDeviceConnect, "", blockDeviceConnect(serial, interfaceName));
        if (answers.size() != 1) {
            return 0;
        }
        return answers[0].type == kError ? bodyU16(answers[0]) : answers[0].type;
    }
    // Waits until the pseudo-device shows the listener's text (it takes it every 100 ms).
    static bool shows(test::proto::ProtocolClient& client, const std::string& path,
                      const std::string& text) {
        // Polls with gets, one call per try, until the node's first entry holds the text.
        return test::waitUntil([&] {
            const std::vector<Message> answers = client.call(kGet, path);
            return answers.size() == 2 && decodeDataRecord(answers[1]).entries.at(0).text == text;
        });
    }
    ServerCoreHost host;
};

// Offers four instruments: two refused by the listener with a reason, one only on USB, and 1234 on
// both interfaces. 1234 is connected and its listener entry is then switched to USB under the
// listener's mutex.
TEST_F(DeviceConnect, RefusalsTable) {
    auto client = host.connect();
    host.offerInstrument(1111, "1GbE", false, "Please upgrade device FW");
    host.offerInstrument(2222, "1GbE", false, "In use by hostX");
    host.offerInstrument(3333, "USB");
    host.offerInstrument(1234, "1GbE,USB");
    ASSERT_TRUE(host.connectInstrument(1234));
    {
        std::lock_guard<std::mutex> lock(host.discovery->listener->mutex);
        host.discovery->listener->entries["DEV1234"].interfaceName = "USB";
    }
    ASSERT_TRUE(shows(*client, "/qv/devices/connected", "DEV1234"));
    // Serial dev2222 in lower case gets 0x8015 and not the 0x8014 of the unknown DEV9999, and
    // "usb" succeeds where "1GbE" gets 0x8018, so both serial and interface match without regard
    // to case.
    const struct {
        const char* serial;
        const char* interfaceName;
        uint32_t answer;
    } cases[] = {
        {"DEV9999", "1GbE", 0x8014}, {"DEV1111", "1GbE", 0x8019},
        {"dev2222", "1GbE", 0x8015}, {"DEV3333", "1GbE", 0x8016},
        {"DEV1234", "1GbE", 0x8018}, {"DEV1234", "usb", kDeviceConnectReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serial) + " " + c.interfaceName);
        EXPECT_EQ(c.answer, connect(*client, c.serial, c.interfaceName));
    }
}

// A connect must write the chosen interface to the listener, and the device must answer this
// client's subscribe at once. A disconnect answers with an empty reply, writes 0 to
// DEV1234/CONNECT as the listener's last integer write, and the server then drops the device.
TEST_F(DeviceConnect, ConnectsThroughTheListenerAndDisconnects) {
    auto client = host.connect();
    host.offerInstrument(1234);
    ASSERT_TRUE(shows(*client, "/qv/devices/visible", "DEV1234"));
    EXPECT_EQ(kDeviceConnectReply, connect(*client, "DEV1234", "1GbE"));
    EXPECT_NE(nullptr, host.server->findDevice("DEV1234", false));
    {
        std::lock_guard<std::mutex> lock(host.discovery->listener->mutex);
        EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"DEV1234/INTERFACE", "1GbE"}}),
                  host.discovery->listener->stringWrites);
    }
    // The new device answers this client at once.
    EXPECT_EQ(1u, client->call(kSubscribe, "/dev1234/stats/value").size());

    const std::vector<Message> answers =
        client->call(kDeviceDisconnect, "", blockShortText("DEV1234"));
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(kDeviceDisconnectReply, answers[0].type);
    EXPECT_TRUE(answers[0].body.empty());
    {
        std::lock_guard<std::mutex> lock(host.discovery->listener->mutex);
        EXPECT_EQ((std::pair<std::string, int64_t>{"DEV1234/CONNECT", 0}),
                  host.discovery->listener->intWrites.back());
    }
    EXPECT_TRUE(
        test::waitUntil([&] { return host.server->findDevice("DEV1234", false) == nullptr; }));
}

// With the clock held the connect would wait for ever: only the session's stop can end it.
TEST_F(DeviceConnect, AStoppedSessionEndsItsConnectWait) {
    // The listener never connects and the fake clock is held, so the connect request waits without
    // end.
    auto client = host.connect();
    host.listenerConnects = false;
    host.offerInstrument(1234);
    ASSERT_TRUE(shows(*client, "/qv/devices/visible", "DEV1234"));
    host.holdClock = true;
    const uint64_t pauses = host.connectPauses;
    client->request(kDeviceConnect, "", blockDeviceConnect("DEV1234", "1GbE"));
    // More than three further pauses show that the connect is already waiting before the stop.
    ASSERT_TRUE(test::waitUntil([&] { return host.connectPauses > pauses + 3; }));
    host.sessions[0]->stop();
    EXPECT_TRUE(test::waitUntil([&] { return host.sessions[0]->isFinished(); }));
}

TEST_F(DeviceConnect, NoConnectionWithin15SecondsTimesOut) {
    auto client = host.connect();
    host.listenerConnects = false;
    host.offerInstrument(1234);
    ASSERT_TRUE(shows(*client, "/qv/devices/visible", "DEV1234"));
    // Measured on the fake clock: the refusal 0x8017 must come after at least 15000 fake ms and
    // before 15200.
    const int64_t start = host.fakeMs;
    EXPECT_EQ(0x8017u, connect(*client, "DEV1234", "1GbE"));
    EXPECT_GE(host.fakeMs - start, 15000);
    EXPECT_LT(host.fakeMs - start, 15200);
}

}  // namespace
}  // namespace talvo
