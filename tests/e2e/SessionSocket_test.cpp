// A client session over a real loopback connection, driven by the protocol test client: the
// handshake, answers by reference, pushes by reference 0, and how a session ends.
#include "server/qvAsyncSessionSocket.h"

#include <sys/socket.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/QVException.h"
#include "foundation/ThreadExceptionRelay.h"
#include "support/FakeSessionClient.h"
#include "support/Hex.h"
#include "support/LogCapture.h"
#include "support/ProtocolClient.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using test::waitUntil;

using namespace std::chrono_literals;
using namespace test::proto;
using test::fromHex;
using test::toHex;

// The greeting line the session sends first, and the three numbers 16, 4 and 38985 that go with
// it.
const SessionGreeting kGreeting{"qvDataServer V16.04 revision 38985, (c) Talvo\r\n", 16, 4, 38985};
// The first frame after an accepted handshake. It is a 12-byte header of type 1, total length 0x12
// = 18 including the header, and reference 0. The body follows as little-endian 16-bit values:
// 0x0010 = 16, 0x0004 = 4, 0x9849 = 38985, the greeting's numbers.
const std::string kVersionMessage = "01 00 00 00 12 00 00 00 00 00 00 00 10 00 04 00 49 98";

// A listener on an ephemeral loopback port; each accepted connection gets a started session
// over a fake core.
class SessionServer {
  public:
    // Port 0 lets the system pick a free port, read back by port(). The one fake core is shared
    // with whichever session accept() starts.
    explicit SessionServer(const IOTimeouts& timeouts = IOTimeouts())
        : timeouts_(timeouts),
          acceptor_(io_,
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          client(std::make_shared<test::FakeSessionClient>()) {}

    // Stops the session and waits until it has finished before the relay, the fake core and the
    // acceptor are destroyed.
    ~SessionServer() {
        if (session) {
            session->stop();
            waitUntil([this] { return session->isFinished(); });
        }
    }

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Accepts the client that has connected and starts its session.
    void accept(uint64_t bufferSize = 0x10000) {
        // The accept blocks, so the test client must already be connecting; each test constructs
        // its ProtocolClient before calling accept(). Nagle is turned off so small frames go out
        // at once.
        connection_ = std::make_shared<HandleTCPIP>(timeouts_);
        acceptor_.accept(connection_->socket());
        connection_->socket().set_option(boost::asio::ip::tcp::no_delay(true));
        session = std::make_unique<qvAsyncSessionSocket>("SessionSocket", &relay, client,
                                                         connection_, bufferSize, kGreeting);
        session->start();
    }

    bool finished(std::chrono::milliseconds timeout = 5s) {
        return waitUntil([this] { return session->isFinished(); }, timeout);
    }

    ThreadExceptionRelay relay;

  private:
    IOTimeouts timeouts_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<HandleTCPIP> connection_;

  public:
    std::shared_ptr<test::FakeSessionClient> client;
    std::unique_ptr<qvAsyncSessionSocket> session;
};

std::string hexOfMessage(const Message& m) {
    return toHex(encodeFrame(m.type, m.reference, m.body));
}

// Each row uses a new server and a fresh log capture. A refused line must end the session, leave
// its reason in the relay and create no session on the core. An accepted line must first receive
// the version frame, then log the status and the line with its length, without newline, and get
// records of code 33 with v4 or 2 without it.
TEST(SessionSocket, HandshakeTable) {
    const struct {
        std::string line;
        std::string outcome;  // status line, or the refusal
        bool accepted;
        uint16_t getCode;  // code of the record a get answers with
    } cases[] = {
        {"proto bin v4 r38985", "Client revision 38985. Enabled protocol extensions for qvAPI v4+",
         true, 33},
        {"proto bin r38136", "Client revision 38136. Using basic protocol for qvAPI v1", true, 2},
        {"proto bin r38135", "Client revision 38135 is too old, min r38136 required.", false, 0},
        {"proto bin v4",
         "Client reply in binary protocol handshake does not contain revision number. Client is "
         "too old, min r38136 required.",
         false, 0},
        {"proto bin v4 r38985\r", "Unknown client reply in binary protocol handshake", false, 0},
        {"proto bin r99999999999", "Client revision 99999999999 is not a valid revision number.",
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test::LogCapture log;
        SessionServer server;
        ProtocolClient client(server.port());
        server.accept();
        EXPECT_EQ(kGreeting.text, client.readGreeting());
        client.sendLine(c.line);
        if (!c.accepted) {
            ASSERT_TRUE(server.finished());
            // The connection closes when the server releases the ended session.
            server.session.reset();
            EXPECT_TRUE(client.seesClose(5s));
            boost::exception_ptr failure;
            ASSERT_TRUE(server.relay.take(failure));
            EXPECT_NE(std::string::npos, exceptionToString(failure).find(c.outcome));
            EXPECT_FALSE(server.client->sessionsCreated);
            continue;
        }
        const std::optional<Message> version = client.receiveOne(5s);
        ASSERT_TRUE(version);
        EXPECT_EQ(toHex(fromHex(kVersionMessage)), hexOfMessage(*version));
        client.pushes().clear();
        EXPECT_TRUE(log.contains(c.outcome));
        EXPECT_TRUE(log.contains("Binary protocol handshake client reply: '" + c.line +
                                 "', length=" + std::to_string(c.line.size())));
        const std::vector<Message> answers = client.call(kGet, "/qv/about/revision");
        ASSERT_EQ(2u, answers.size());
        EXPECT_EQ(c.getCode, decodeDataRecord(answers[1]).code);
        // Reads sessionsCreated under the fake core's lock, which the session thread also takes.
        std::lock_guard<std::recursive_mutex> guard(server.client->lock);
        EXPECT_TRUE(server.client->sessionsCreated);
    }
}

// The handshake line and a get arrive in one segment, so the bytes after the newline must still be
// read as a request. Frame lengths include the 12-byte header: 0x10 = 12 + 4, and 0x2e = 46 = 12 +
// 8 + 18 for the path + 8 for the value.
TEST(SessionSocket, RequestInTheSegmentOfTheLineIsAnswered) {
    SessionServer server;
    ProtocolClient client(server.port());
    server.accept();
    client.readGreeting();
    Bytes segment;
    const std::string line = "proto bin r38985\n";
    segment.insert(segment.end(), line.begin(), line.end());
    const Bytes get = encodeRequest(kGet, 7, "/qv/about/revision");
    segment.insert(segment.end(), get.begin(), get.end());
    client.sendRaw(segment);
    const std::vector<Message> answers = client.answers(7);
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ("06 00 00 00 10 00 00 00 07 00 00 00 01 00 00 00", hexOfMessage(answers[0]));
    EXPECT_EQ(toHex(fromHex("0f 00 00 00 2e 00 00 00 07 00 00 00 02 00 01 00 00 00 12 00 " +
                            test::hexOf("/QV/ABOUT/REVISION") + "49 98 00 00 00 00 00 00")),
              hexOfMessage(answers[1]));
}

// Three requests in one write: type 99 gets no answer, the text set of "hello" answers with count
// 1 and a record holding 5, and the double set of the read-only node is refused with 0x8013.
TEST(SessionSocket, UnknownTypeIsSkippedAndLaterRequestsOfTheReadAnswered) {
    test::LogCapture log;
    SessionServer server;
    ProtocolClient client(server.port());
    server.accept();
    client.handshake();
    Bytes batch = encodeRequest(99, 101, "/qv/x");
    const Bytes set = encodeRequest(kSetString, 102, "/qv/x", blockText("hello"));
    const Bytes readOnly = encodeRequest(kSetDouble, 103, "/qv/ro", blockF64(1));
    batch.insert(batch.end(), set.begin(), set.end());
    batch.insert(batch.end(), readOnly.begin(), readOnly.end());
    client.sendRaw(batch);
    client.fence();
    EXPECT_TRUE(client.answers(101).empty());
    const std::vector<Message> setAnswers = client.answers(102);
    ASSERT_EQ(2u, setAnswers.size());
    EXPECT_EQ(1u, bodyU32(setAnswers[0]));
    EXPECT_EQ(5, decodeDataRecord(setAnswers[1]).entries.at(0).integer);
    const std::vector<Message> refused = client.answers(103);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(kError, refused[0].type);
    EXPECT_EQ(0x8013, bodyU16(refused[0]));
    EXPECT_TRUE(log.contains("Illegal message type 99"));
}

// The single poll holds one node with entries at time stamps 40 and 41 and a queued asynchronous
// reply for tag 9. Both reach a v4 client as reference-0 data: first a subscription record of code
// 32 with both entries, then the reply record, whose value is 41, the node's last time stamp.
TEST(SessionSocket, SubscribedDataAndAsyncRepliesArePushedWithReferenceZero) {
    SessionServer server;
    auto node = std::make_shared<Node<doubleDeviceAll>>("/QV/X", 0xF0000003, 0, 0, 0);
    node->pending = {{40, 1.5}, {41, 2.5}};
    node->queueAsyncReply(9);
    server.client->polls.push_back({NodeMap{{0xF0000003, node}}});
    ProtocolClient client(server.port());
    server.accept();
    client.handshake("proto bin v4 r38985");

    const std::optional<Message> data =
        client.waitPush([](const Message& m) { return m.type == kData; }, 5s);
    ASSERT_TRUE(data);
    const DataRecord record = decodeDataRecord(*data);
    EXPECT_EQ(32, record.code);
    ASSERT_EQ(2u, record.entries.size());
    EXPECT_EQ(41u, record.entries[1].timestamp);
    EXPECT_EQ(2.5, record.entries[1].number);

    const std::optional<Message> replies =
        client.waitPush([](const Message& m) { return m.type == kData; }, 5s);
    ASSERT_TRUE(replies);
    const DataRecord reply = decodeDataRecord(*replies);
    EXPECT_EQ("/SESSION/ASYNCREPLY", reply.path);
    ASSERT_EQ(1u, reply.replies.size());
    EXPECT_EQ(5000u, reply.replies[0].timestamp);
    EXPECT_EQ(41u, reply.replies[0].value);
    EXPECT_EQ(6, reply.replies[0].command);
    EXPECT_EQ(0, reply.replies[0].result);
    EXPECT_EQ(9u, reply.replies[0].tag);
}

// The client closes after a fence; the session must end on its own, with no warning, error or
// fatal record.
TEST(SessionSocket, ClientCloseEndsTheSessionWithoutError) {
    test::LogCapture log;
    SessionServer server;
    {
        ProtocolClient client(server.port());
        server.accept();
        client.handshake();
        client.fence();
    }
    EXPECT_TRUE(log.waitFor("Connection was closed by peer. Will close the session."));
    EXPECT_TRUE(server.finished());
    for (const test::LogRecord& record : log.records()) {
        EXPECT_TRUE(record.severity != logging::warning && record.severity != logging::error &&
                    record.severity != logging::fatal)
            << record.message;
    }
}

// With giveUp at 60 s, only the stop can end the wait for the handshake line within the 5 s
// allowed. The short sleep gives the session time to be waiting.
TEST(SessionSocket, StoppingASessionEndsItsHandshakeWaitAtOnce) {
    IOTimeouts patient;
    patient.giveUp = 60s;
    SessionServer server(patient);
    ProtocolClient client(server.port());
    server.accept();
    client.readGreeting();  // and never answers
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    server.session->stop();
    EXPECT_TRUE(server.finished(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(client.seesClose(5s));
}

// With 200 polls of 4000 entries and a 4 KiB receive buffer set before accept, the session blocks
// in a send. Fewer than 150 polls left means more than 50 were taken. The session must still be
// running 50 ms later, and the stop must end that send within 5 s, not 60 s.
TEST(SessionSocket, StoppingASessionEndsASendToAClientThatDoesNotRead) {
    IOTimeouts patient;
    patient.giveUp = 60s;
    SessionServer server(patient);
    // Far more data than the socket buffers hold: 200 records of 32 KiB.
    for (int poll = 0; poll < 200; ++poll) {
        auto node = std::make_shared<Node<doubleDeviceAll>>("/QV/X", 0xF0000003, 0, 0, 0);
        for (uint64_t i = 0; i < 4000; ++i) {
            node->pending.push_back({poll * 4000u + i, 0.5});
        }
        server.client->polls.push_back({NodeMap{{0xF0000003, node}}});
    }
    ProtocolClient client(server.port());
    const int small = 4096;
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    server.accept();
    client.handshake();  // then reads nothing more
    // The session fills the socket buffers and waits in a send.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::recursive_mutex> guard(server.client->lock);
        return server.client->polls.size() < 150;
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(server.session->isFinished());
    const auto start = std::chrono::steady_clock::now();
    server.session->stop();
    EXPECT_TRUE(server.finished(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace talvo
