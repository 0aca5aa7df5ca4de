// The end-to-end test client against literal protocol bytes: its request encoding, its stream
// and record decoding, and a handshake and a call against a scripted server on loopback.
#include "support/ProtocolClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Hex.h"

namespace talvo::test::proto {
namespace {

using namespace std::chrono_literals;

// Upper case, because the server reports the path this way in its records; the requests in these
// tests use the lower-case form.
const std::string kRevisionPath = "/QV/ABOUT/REVISION";

TEST(ProtocolClientEncoding, RequestsGoldenBytes) {
    // Each case pairs an encodeRequest call with the frame expected from it, written as hex. In
    // the connect case, the path "ignored" does not appear in the bytes.
    const struct {
        const char* name;
        Bytes frame;
        std::string hex;
    } cases[] = {
        {"get", encodeRequest(kGet, 7, "/qv/about/revision"),
         "04 00 00 00 20 00 00 00 07 00 00 00 12 00 " + hexOf("/qv/about/revision")},
        {"set integer", encodeRequest(kSetInt, 1, "/a", blockI64(-2)),
         "07 00 00 00 18 00 00 00 01 00 00 00 02 00 2f 61 fe ff ff ff ff ff ff ff"},
        {"set double", encodeRequest(kSyncSetDouble, 2, "/a", blockF64(1.5)),
         "14 00 00 00 18 00 00 00 02 00 00 00 02 00 2f 61 00 00 00 00 00 00 f8 3f"},
        {"set text", encodeRequest(kSetString, 3, "/a", blockText("hello")),
         "09 00 00 00 19 00 00 00 03 00 00 00 02 00 2f 61 05 00 00 00 " + hexOf("hello")},
        {"list", encodeRequest(kListNodes, 4, "", blockU64(0x8)),
         "02 00 00 00 16 00 00 00 04 00 00 00 00 00 08 00 00 00 00 00 00 00"},
        {"get async", encodeRequest(kGetAsync, 5, "/a", blockU32(9)),
         "1e 00 00 00 14 00 00 00 05 00 00 00 02 00 2f 61 09 00 00 00"},
        {"echo", encodeRequest(kEcho, 6, ""), "11 00 00 00 0e 00 00 00 06 00 00 00 00 00"},
        {"connect, no path",
         encodeRequest(kDeviceConnect, 8, "ignored", blockDeviceConnect("dev1", "USB")),
         "16 00 00 00 17 00 00 00 08 00 00 00 04 00 " + hexOf("dev1") + "03 00 " + hexOf("USB")},
        {"disconnect, no path", encodeRequest(kDeviceDisconnect, 9, "", blockShortText("dev1")),
         "18 00 00 00 12 00 00 00 09 00 00 00 04 00 " + hexOf("dev1")},
        {"vector write",
         encodeRequest(kVectorWrite, 10, "/v", blockVectorWrite(6, 2, 2, 1, {1, 0, 2, 0})),
         "1f 00 00 00 29 00 00 00 0a 00 00 00 02 00 2f 76"
         "06 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 02 00 00 00 01 01 00 02 00"},
        {"sync", encodeRequest(kSync, 0xffff, ""), "1a 00 00 00 0e 00 00 00 ff ff 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides pass through toHex, and the expected text through fromHex first, so spacing
        // and the joins between concatenated hex strings do not matter.
        EXPECT_EQ(toHex(fromHex(c.hex)), toHex(c.frame));
    }
}

// Answers of a get of the revision, a push, an empty echo answer, as a server sends them.
const std::string kServerStream =
    "01 00 00 00 12 00 00 00 00 00 00 00 10 00 04 00 49 98"  // version 16.4.38985
    "06 00 00 00 10 00 00 00 07 00 00 00 01 00 00 00"        // 6 {u32 1}, ref 7
    "0f 00 00 00 2e 00 00 00 07 00 00 00"                    // 15, ref 7: basic integer
    "02 00 01 00 00 00 12 00 " +
    hexOf("/QV/ABOUT/REVISION") +
    "49 98 00 00 00 00 00 00"
    "12 00 00 00 0c 00 00 00 08 00 00 00";  // 18, empty, ref 8

TEST(ProtocolClientDecoding, StreamCutAnywhereGivesTheSameMessages) {
    const Bytes stream = fromHex(kServerStream);
    // The whole stream in one feed, then one byte at a time, then chunks of 5 and 13 that cut
    // frames and headers at different points; the decoded messages must be the same each time.
    for (const std::size_t chunk :
         {stream.size(), std::size_t{1}, std::size_t{5}, std::size_t{13}}) {
        SCOPED_TRACE(chunk);
        MessageDecoder decoder;
        std::vector<Message> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // The last chunk is shortened to what is left of the stream.
            decoder.feed(stream.data() + at, std::min(chunk, stream.size() - at));
            // next is drained after every feed, so each frame a feed completes is taken before
            // more bytes arrive.
            while (auto message = decoder.next()) {
                got.push_back(*message);
            }
        }
        ASSERT_EQ(4u, got.size());
        // Nothing may remain buffered once the last frame has been taken.
        EXPECT_EQ(0u, decoder.buffered());
        EXPECT_EQ(kServerVersion, got[0].type);
        const ServerVersion version = bodyServerVersion(got[0]);
        EXPECT_EQ(16, version.major);
        EXPECT_EQ(4, version.minor);
        EXPECT_EQ(38985, version.revision);
        EXPECT_EQ(kGetReply, got[1].type);
        EXPECT_EQ(7, got[1].reference);
        EXPECT_EQ(1u, bodyU32(got[1]));
        // The third message is the data record that answers the get, and its path is in the
        // upper-case form.
        const DataRecord record = decodeDataRecord(got[2]);
        EXPECT_EQ(2, record.code);
        EXPECT_EQ(kRevisionPath, record.path);
        ASSERT_EQ(1u, record.entries.size());
        EXPECT_EQ(38985, record.entries[0].integer);
        EXPECT_EQ(kEchoReply, got[3].type);
        EXPECT_EQ(8, got[3].reference);
        EXPECT_TRUE(got[3].body.empty());
    }
}

TEST(ProtocolClientDecoding, FrameShorterThanItsHeaderStopsTheStream) {
    MessageDecoder decoder;
    const Bytes bad = fromHex("06 00 00 00 0b 00 00 00 07 00 00 00 01 00 00 00");
    decoder.feed(bad.data(), bad.size());
    // The decoder refuses the frame and stays broken instead of waiting for more bytes.
    EXPECT_FALSE(decoder.next());
    EXPECT_TRUE(decoder.broken());
}

TEST(ProtocolClientDecoding, DataRecordsGoldenBytes) {
    const std::string path = hexOf("/p");
    // Code 33: time-stamped integers; code 38: time-stamped text; code 1 double.
    {
        const DataRecord r =
            decodeDataRecords(fromHex("21 00 02 00 00 00 02 00 " + path +
                                      "0a 00 00 00 00 00 00 00 fb ff ff ff ff ff ff ff"
                                      "0b 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00"))
                .at(0);
        EXPECT_EQ(33, r.code);
        ASSERT_EQ(2u, r.entries.size());
        EXPECT_EQ(10u, r.entries[0].timestamp);
        EXPECT_EQ(-5, r.entries[0].integer);
        EXPECT_EQ(11u, r.entries[1].timestamp);
        EXPECT_EQ(7, r.entries[1].integer);
    }
    {
        const std::vector<DataRecord> rs = decodeDataRecords(
            fromHex("26 00 01 00 00 00 02 00 " + path + "05 00 00 00 00 00 00 00 03 00 00 00 " +
                    hexOf("abc") + "01 00 01 00 00 00 02 00 " + path + "00 00 00 00 00 00 f8 3f"));
        ASSERT_EQ(2u, rs.size());
        EXPECT_EQ("abc", rs[0].entries.at(0).text);
        EXPECT_EQ(5u, rs[0].entries.at(0).timestamp);
        EXPECT_EQ(1, rs[1].code);
        EXPECT_EQ(1.5, rs[1].entries.at(0).number);
    }
    // Code 50: the asynchronous-reply record.
    {
        const DataRecord r =
            decodeDataRecords(
                fromHex("32 00 01 00 00 00 13 00 " + hexOf("/SESSION/ASYNCREPLY") +
                        "00 01 00 00 00 00 00 00 88 77 66 55 44 33 22 11 06 00 0e 80 09 00 00 00"))
                .at(0);
        EXPECT_EQ("/SESSION/ASYNCREPLY", r.path);
        ASSERT_EQ(1u, r.replies.size());
        EXPECT_EQ(0x100u, r.replies[0].timestamp);
        EXPECT_EQ(0x1122334455667788u, r.replies[0].value);
        EXPECT_EQ(6, r.replies[0].command);
        EXPECT_EQ(0x800E, r.replies[0].result);
        EXPECT_EQ(9u, r.replies[0].tag);
    }
    // Code 46: a counter sample, kept whole with its time stamp read out.
    {
        const DataRecord r = decodeDataRecords(fromHex("2e 00 01 00 00 00 02 00 " + path +
                                                       "2a 00 00 00 00 00 00 00 "
                                                       "05 00 00 00 01 00 00 00"))
                                 .at(0);
        EXPECT_EQ(42u, r.entries.at(0).timestamp);
        EXPECT_EQ(16u, r.entries.at(0).bytes.size());
    }
    // Code 67: a vector block with its u16 length.
    {
        const DataRecord r = decodeDataRecords(fromHex("43 00 01 00 00 00 02 00 " + path +
                                                       "03 00 00 00 00 00 00 00 02 00 aa bb"))
                                 .at(0);
        EXPECT_EQ((Bytes{0xaa, 0xbb}), r.entries.at(0).bytes);
    }
    // Cut records are refused, not read past.
    for (const char* cut : {"02 00 01 00 00 00 02 00 2f 70 49 98", "02 00 01 00 00 00 09 00 2f",
                            "07 00 01 00 00 00 00 00 09 00 00 00 61"}) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(decodeDataRecords(fromHex(cut)), std::runtime_error);
    }
}

// A server on 127.0.0.1 that plays a script: it accepts one client, checks the bytes it reads
// against literal ones and writes literal bytes back.
class ScriptedServer {
  public:
    ScriptedServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0) {
            throw std::runtime_error("listen failed");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // peer_ is -1 before accept and after closePeer, so the destructor closes it only while it is
    // still open.
    ~ScriptedServer() {
        if (peer_ >= 0)
            ::close(peer_);
        ::close(listener_);
    }

    uint16_t port() const { return port_; }

    void accept() {
        pollfd entry{listener_, POLLIN, 0};
        // Waits up to 5 s for a client, so a test whose client never connects fails instead of
        // blocking in accept.
        if (::poll(&entry, 1, 5000) <= 0)
            throw std::runtime_error("no client");
        peer_ = ::accept(listener_, nullptr, nullptr);
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. The
    // result is not checked, so a lost write shows up as a mismatch on the client side.
    void write(const Bytes& bytes) { ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads exactly n bytes (bounded in time).
    Bytes read(std::size_t n) {
        Bytes got;
        const auto stop = std::chrono::steady_clock::now() + 5s;
        // May return fewer than n bytes, at the 5 s limit or when recv reports end of stream or an
        // error. Each recv asks only for what is still missing, so bytes belonging to the next
        // step stay in the socket.
        while (got.size() < n && std::chrono::steady_clock::now() < stop) {
            pollfd entry{peer_, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            uint8_t chunk[4096];
            const ssize_t r = ::recv(peer_, chunk, std::min(sizeof chunk, n - got.size()), 0);
            if (r <= 0)
                break;
            got.insert(got.end(), chunk, chunk + r);
        }
        return got;
    }
    void closePeer() {
        ::close(peer_);
        // Marks the socket as closed so that the destructor does not close it again.
        peer_ = -1;
    }

  private:
    int listener_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
};

TEST(ProtocolClientSession, HandshakeCallAndPushAgainstLiteralBytes) {
    ScriptedServer server;
    const std::string greeting = "qvDataServer V16.04 revision 38985, (c) Talvo\r\n";
    // Written only on the script thread and read only after the join in Join's destructor.
    Bytes fromServer;  // what the script saw, checked on this thread
    std::thread script([&] {
        server.accept();
        server.write(Bytes(greeting.begin(), greeting.end()));
        // 20 bytes: the 19 characters of "proto bin v4 r38985" and its newline.
        const Bytes line = server.read(20);
        fromServer.insert(fromServer.end(), line.begin(), line.end());
        server.write(fromHex("01 00 00 00 12 00 00 00 00 00 00 00 10 00 04 00 49 98"));
        // get /qv/about/revision with reference 1, then the client's echo fence, reference 2
        const Bytes requests = server.read(32 + 14);
        fromServer.insert(fromServer.end(), requests.begin(), requests.end());
        server.write(
            fromHex("06 00 00 00 10 00 00 00 01 00 00 00 01 00 00 00"
                    "0f 00 00 00 1e 00 00 00 00 00 00 00 01 00 01 00 00 00 02 00 2f 70"
                    "00 00 00 00 00 00 f0 3f"  // a push, reference 0, between the answers
                    "0f 00 00 00 2e 00 00 00 01 00 00 00 02 00 01 00 00 00 12 00 " +
                    hexOf(kRevisionPath) +
                    "49 98 00 00 00 00 00 00"
                    "12 00 00 00 0c 00 00 00 02 00 00 00"));
        // Returns when the client closes, which read sees as end of stream.
        server.read(1);  // wait for the client's close
        server.closePeer();
    });

    {
        ProtocolClient client(server.port());
        // Closing the client ends the script, also when a check below fails.
        struct Join {
            ProtocolClient& client;
            std::thread& script;
            // Closing first lets the script's last read return, so the join cannot hang; because
            // this runs in a destructor, it also runs when an ASSERT returns early.
            ~Join() {
                client.close();
                script.join();
            }
        } join{client, script};
        const Message version = client.handshake("proto bin v4 r38985");
        EXPECT_EQ(38985, bodyServerVersion(version).revision);

        // The answers are the two reference-1 messages. The reference-0 push between them goes to
        // pushes(), and the reference-2 echo reply is not among the answers.
        const std::vector<Message> answers = client.call(kGet, "/qv/about/revision");
        ASSERT_EQ(2u, answers.size());
        EXPECT_EQ(kGetReply, answers[0].type);
        EXPECT_EQ(1u, bodyU32(answers[0]));
        EXPECT_EQ(38985, decodeDataRecord(answers[1]).entries.at(0).integer);
        ASSERT_EQ(1u, client.pushes().size());
        EXPECT_EQ(1.0, decodeDataRecord(client.pushes().front()).entries.at(0).number);
    }
    // Checked after the block, once the script thread has been joined and fromServer is complete.
    EXPECT_EQ(toHex(fromHex(
                  hexOf("proto bin v4 r38985\n") + "04 00 00 00 20 00 00 00 01 00 00 00 12 00 " +
                  hexOf("/qv/about/revision") + "11 00 00 00 0e 00 00 00 02 00 00 00 00 00")),
              toHex(fromServer));
}

TEST(ProtocolClientSession, SeesTheServerClose) {
    ScriptedServer server;
    std::thread script([&] {
        server.accept();
        server.closePeer();
    });
    ProtocolClient client(server.port(), 2000ms);
    // Joining first makes sure the server has already closed its end before the client is asked.
    script.join();
    EXPECT_TRUE(client.seesClose(2000ms));
    // Once the close has been seen, a fence fails with runtime_error instead of waiting.
    EXPECT_THROW(client.fence(), std::runtime_error);
}

}  // namespace
}  // namespace talvo::test::proto
