/*
 * Exercises IOSessionRawFacade over a loopback TCP pair: the handshake line, the framing of
 * requests into a SessionRequestQueue, the batching and flushing of sends, how long read buffers
 * live, and how protocol errors, client closes and stalls end a session. Each test builds a
 * Session and writes raw bytes from the client side with pair.send, then reads them back through
 * io.read or readLine. Outgoing data is checked with pair.receive after pump has run the server's
 * io service. fastTimeouts shortens the limits so failures surface in milliseconds, and every
 * polling loop is bounded by a steady_clock deadline, so a broken session fails a test instead of
 * hanging it.
 */
#include "server/IOSessionRaw.h"

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"
#include "support/SessionFrames.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::expectThrowText;
using Bytes = std::vector<uint8_t>;

// giveUp is the only limit a test varies; tests that expect the session to give up, such as the
// silent client and the stalled reader, pass a smaller one.
IOTimeouts fastTimeouts(std::chrono::milliseconds giveUp = 2000ms) {
    IOTimeouts timeouts;
    timeouts.deadline = 50ms;
    timeouts.giveUp = giveUp;
    timeouts.pollStep = 1ms;
    return timeouts;
}

// A client connection with its session byte layer.
struct Session {
    // pair must be declared before io, because io is built from pair.server and members are
    // initialized in declaration order.
    explicit Session(const IOTimeouts& timeouts = fastTimeouts())
        : pair(timeouts), io(pair.server) {}

    // Reads (polling, bounded) until the queue holds `count` unprocessed messages.
    bool readUntil(std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
        // Returns false at the deadline instead of hanging. Each io.read hands out what has
        // arrived so far, so the loop polls every 1 ms until count unprocessed messages are
        // queued.
        const auto stop = std::chrono::steady_clock::now() + timeout;
        while (unprocessed() < count) {
            if (std::chrono::steady_clock::now() >= stop) {
                return false;
            }
            io.read(queue);
            if (unprocessed() < count) {
                std::this_thread::sleep_for(1ms);
            }
        }
        return true;
    }
    // Processed messages stay in the queue until a later read removes them, so queue.size() would
    // overcount; only unmarked messages are counted.
    std::size_t unprocessed() const {
        std::size_t n = 0;
        for (const SessionRawSeqRD_t& message : queue) {
            n += message.isProcessed() ? 0 : 1;
        }
        return n;
    }
    // Lets queued sends progress on the wire (the session thread polls through read).
    void pump(std::chrono::milliseconds duration) {
        const auto stop = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < stop) {
            // poll returns once the io service has no ready work and leaves it stopped, so restart
            // must be called before each poll for later completions to run.
            pair.server->ioService().restart();
            pair.server->ioService().poll();
            std::this_thread::sleep_for(1ms);
        }
    }

    test::LoopbackPair pair;
    IOSessionRawFacade io;
    SessionRequestQueue queue;
};

Bytes frame(uint16_t type, uint16_t reference, const std::string& path, const Bytes& block) {
    Bytes bytes;
    test::appendFrame(bytes, type, reference, path, block);
    return bytes;
}

TEST(IOSessionRawTest, BytesRightBehindTheHandshakeLineAreNotLost) {
    Session session;
    Bytes wire{'p', 'r', 'o', 't', 'o', ' ', 'b', 'i', 'n', ' ',
               'v', '4', ' ', 'r', '3', '8', '9', '8', '5', '\n'};
    // Two frames placed directly after the newline in the same write, so they land in the buffer
    // that readLine fills.
    const Bytes request = frame(4, 11, "/dev1/demods/0/rate", {});
    const Bytes echo = frame(17, 12, "", {});
    wire.insert(wire.end(), request.begin(), request.end());
    wire.insert(wire.end(), echo.begin(), echo.end());
    session.pair.send(wire);  // one write: line and requests arrive together

    // readLine must keep the bytes after the newline for the reads that follow; if it dropped
    // them, readUntil would wait for frames that had already arrived.
    EXPECT_EQ("proto bin v4 r38985", session.io.readLine());
    ASSERT_TRUE(session.readUntil(2));
    EXPECT_EQ(4, session.queue[0].type);
    EXPECT_EQ(11, session.queue[0].reference);
    EXPECT_EQ("/dev1/demods/0/rate", session.queue[0].path);
    EXPECT_EQ(17, session.queue[1].type);

    // Later requests arrive through the socket reads as usual.
    session.queue[0].markProcessed();
    session.queue[1].markProcessed();
    session.pair.send(frame(8, 13, "/a", Bytes(8, 0)));
    ASSERT_TRUE(session.readUntil(1));
    EXPECT_EQ(13, session.queue.back().reference);
    // Sequence numbers continue across reads: the two earlier messages took 0 and 1.
    EXPECT_EQ(2u, session.queue.back().sequence);
}

TEST(IOSessionRawTest, TheLineKeepsACarriageReturn) {
    Session session;
    session.pair.send(std::string("proto bin r38136\r\n"));
    // Only the newline is stripped, so the line from a client that ends lines with CRLF keeps its
    // trailing carriage return.
    EXPECT_EQ("proto bin r38136\r", session.io.readLine());
}

TEST(IOSessionRawTest, TheHandshakeLineWaitIsBounded) {
    struct Case {
        const char* name;
        std::function<void(Session&)> client;
        boost::system::error_code expected;
        // Only the silent client needs the time-out; the others end on their own and get a
        // limit they never reach, even on a loaded machine.
        std::chrono::milliseconds giveUp;
    };
    const Case cases[] = {
        {"silent client", [](Session&) {}, boost::asio::error::timed_out, 150ms},
        {"client closes", [](Session& s) { s.pair.closeClient(); }, boost::asio::error::eof,
         30000ms},
        {"line too long",
         [](Session& s) { s.pair.send(std::string(kMaxHandshakeLineLength + 10, 'x')); },
         boost::asio::error::not_found, 30000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own session and limits, so a connection one case closes or stalls
        // cannot affect the next case.
        Session session(fastTimeouts(c.giveUp));
        c.client(session);
        const auto start = std::chrono::steady_clock::now();
        try {
            session.io.readLine();
            ADD_FAILURE() << "expected an I/O failure";
        } catch (const QVIOException& e) {
            // The reason travels in the text, for the thread that logs it.
            EXPECT_EQ("read_until: " + c.expected.message(), e.message());
        }
        // The 2 s bound shows that the silent client is cut off by its 150 ms giveUp, while the
        // other cases end on their own error.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST(IOSessionRawTest, TheGreetingLeavesOnlyWithTheFlush) {
    Session session;
    const std::string greeting = "qvDataServer V16.04 revision 38985, (c) Talvo\r\n";
    session.io.sendRaw(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size());
    // sendRaw only buffers the greeting: 30 ms of pumping must put nothing on the wire until
    // flush.
    session.pump(30ms);
    EXPECT_TRUE(session.pair.receive(1, 30ms).empty());
    session.io.flush();
    session.pump(10ms);
    const Bytes got = session.pair.receive(greeting.size(), 2000ms);
    EXPECT_EQ(greeting, std::string(got.begin(), got.end()));
}

TEST(IOSessionRawTest, TheFirst32Of40MessagesLeaveInOneBatch) {
    Session session;
    constexpr std::size_t kPayload = 20;
    constexpr std::size_t kFrame = kSessionHeaderSize + kPayload;
    for (uint16_t i = 0; i < 40; ++i) {
        Bytes payload(kPayload, static_cast<uint8_t>(i));
        // send takes the payload's bytes and leaves the caller's vector empty, which is why a
        // fresh vector is built for each message.
        session.io.send(15, i, payload);
        EXPECT_TRUE(payload.empty());
    }
    session.pump(30ms);
    // Asking for all 40 frames within 100 ms must still return exactly 32, which shows the other 8
    // are held back and not merely slow.
    const Bytes first = session.pair.receive(40 * kFrame, 100ms);
    ASSERT_EQ(32 * kFrame, first.size());
    for (std::size_t i = 0; i < 32; ++i) {
        // Frames are checked in order; both the header reference and the first payload byte carry
        // the index i.
        const SessionFrameHeader header = decodeSessionHeader(first.data() + i * kFrame);
        EXPECT_EQ(15, header.type);
        EXPECT_EQ(kFrame, header.totalLength);
        EXPECT_EQ(i, header.reference);
        EXPECT_EQ(i, first[i * kFrame + kSessionHeaderSize]);
    }
    // flush sends the 8 held frames, and the last of them carries index 39.
    session.io.flush();
    session.pump(10ms);
    const Bytes rest = session.pair.receive(8 * kFrame, 2000ms);
    ASSERT_EQ(8 * kFrame, rest.size());
    EXPECT_EQ(39, decodeSessionHeader(rest.data() + 7 * kFrame).reference);
}

TEST(IOSessionRawTest, ABatchIsSentBeforeItWouldPassSixtyThreeEntries) {
    const std::string greeting = "qvDataServer\r\n";
    struct Case {
        const char* name;
        bool greetingFirst;
        std::size_t payload;   // bytes per framed message; 0 = header only (one entry)
        std::size_t messages;  // framed messages sent
        std::size_t inFirst;   // framed messages in the first batch
    };
    const Case cases[] = {
        {"header-only messages: 63 entries", false, 0, 70, 63},
        {"greeting and 31 messages with payload: 63 entries", true, 8, 40, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        std::size_t sent = 0;
        if (c.greetingFirst) {
            session.io.sendRaw(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size());
            sent += greeting.size();
        }
        const std::size_t frameSize = kSessionHeaderSize + c.payload;
        for (std::size_t i = 0; i < c.messages; ++i) {
            Bytes payload(c.payload, 1);
            session.io.send(14, static_cast<uint16_t>(i), payload);
        }
        sent += c.messages * frameSize;
        // Bytes expected in the first batch: the 14-byte greeting when it is sent, plus inFirst
        // frames of kSessionHeaderSize + payload bytes each. The remainder must arrive only after
        // flush.
        const std::size_t firstBatch =
            (c.greetingFirst ? greeting.size() : 0) + c.inFirst * frameSize;
        session.pump(30ms);
        EXPECT_EQ(firstBatch, session.pair.receive(sent, 100ms).size());
        session.io.flush();
        session.pump(10ms);
        EXPECT_EQ(sent - firstBatch, session.pair.receive(sent - firstBatch, 2000ms).size());
    }
}

TEST(IOSessionRawTest, AReadBufferIsHeldUntilEveryMessageFromItIsProcessed) {
    Session session;
    Bytes burst;
    for (uint16_t i = 0; i < 3; ++i) {
        test::appendFrame(burst, 17, i, "", {});
    }
    session.pair.send(burst);
    ASSERT_TRUE(session.readUntil(3));
    // Three frames from one client write share one read buffer; the second write lands in a
    // different buffer.
    const uint16_t firstBuffer = session.queue[0].bufferIndex;
    ASSERT_EQ(firstBuffer, session.queue[2].bufferIndex);

    Bytes second;
    for (uint16_t i = 3; i < 6; ++i) {
        test::appendFrame(second, 17, i, "", {});
    }
    session.pair.send(second);
    ASSERT_TRUE(session.readUntil(6));
    const uint16_t secondBuffer = session.queue[3].bufferIndex;
    ASSERT_NE(firstBuffer, secondBuffer);

    // All but one message of the first buffer, and all of the second, are processed.
    for (std::size_t i = 0; i < 6; ++i) {
        if (i != 1) {
            session.queue[i].markProcessed();
        }
    }
    // This read keeps the first buffer held, because message 1 from it is unprocessed, but
    // releases the second buffer even though its messages sit behind message 1 in the queue.
    session.io.read(session.queue);
    const SessionReadPool& pool = session.io.implementation().pool();
    EXPECT_EQ(SessionReadPool::kHeld, pool.state(firstBuffer));
    EXPECT_NE(SessionReadPool::kHeld, pool.state(secondBuffer));
    ASSERT_EQ(6u, session.queue.size());  // nothing leaves before the unprocessed message
    EXPECT_EQ(0u, session.queue.front().reference);

    // Once the last message from the first buffer is processed, the next read frees that buffer
    // and removes all six messages.
    session.queue[1].markProcessed();
    session.io.read(session.queue);
    EXPECT_NE(SessionReadPool::kHeld, pool.state(firstBuffer));
    EXPECT_TRUE(session.queue.empty());
    EXPECT_EQ(SessionReadPool::kReadTarget + 1, pool.pendingCount());
}

TEST(IOSessionRawTest, ABlockOfThreeMiBIsDeliveredOnce) {
    Session session;
    Bytes block(3 * 1024 * 1024);
    // The fixed seed gives the same 3 MiB on every run, so any misplaced byte shows up in the
    // comparison.
    std::mt19937 random(3);
    for (uint8_t& byte : block) {
        byte = static_cast<uint8_t>(random());
    }
    const Bytes wire = frame(31, 5, "/dev1/awgs/0/waveform/waves/0", block);
    // The send runs on its own thread so that it can block while this thread reads the block off
    // the socket.
    std::thread sender([&] { session.pair.send(wire); });
    const bool arrived = session.readUntil(1, 10000ms);
    sender.join();
    ASSERT_TRUE(arrived);
    ASSERT_EQ(1u, session.queue.size());
    const SessionRawSeqRD_t& message = session.queue.front();
    // A block this size is placed in a temporary buffer, indexed from kTemporaryBufferBase upward,
    // not in a pooled read buffer.
    EXPECT_GE(message.bufferIndex, kTemporaryBufferBase);
    ASSERT_EQ(block.size(), message.blockSize);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), message.data));
    // A second read while the message is still unprocessed must not queue it again.
    session.io.read(session.queue);
    EXPECT_EQ(1u, session.queue.size());  // delivered once
}

TEST(IOSessionRawTest, AProtocolErrorClosesThatClientOnly) {
    Session bad;
    Session good;
    test::LogCapture capture;
    const std::string text = "Illegal path length detected. Serious protocol error.";

    // A valid frame, then a header built by hand with one byte after it, then a well-formed type-8
    // frame that must never be handed out as a request.
    Bytes wire = frame(17, 1, "", {});
    test::appendHeader(wire, 4, 13, 2);
    wire.push_back(0);
    const Bytes after = frame(8, 3, "/dev1/sigouts/0/on", Bytes(8, 1));
    wire.insert(wire.end(), after.begin(), after.end());
    bad.pair.send(wire);

    const auto stop = std::chrono::steady_clock::now() + 5s;
    bool thrown = false;
    // Reads are polled until the error surfaces, within 5 s; the frame before the bad one may
    // already be queued by then.
    while (!thrown && std::chrono::steady_clock::now() < stop) {
        try {
            bad.io.read(bad.queue);
            std::this_thread::sleep_for(1ms);
        } catch (const QVIOException& e) {
            EXPECT_EQ(text, e.what());
            thrown = true;
        }
    }
    ASSERT_TRUE(thrown);
    // The error is logged exactly once, by the failing session, even though read is called on it
    // again below.
    EXPECT_EQ(1u, capture.count(text));
    EXPECT_TRUE(bad.pair.seesClose(2s));
    for (const SessionRawSeqRD_t& message : bad.queue) {
        EXPECT_NE(8, message.type);  // nothing behind the bad frame ran as a request
    }
    // Every later read on the closed session throws the same text instead of a different I/O
    // error.
    expectThrowText<QVIOException>([&] { bad.io.read(bad.queue); }, text);

    // The other session, on its own connection, keeps serving requests.
    good.pair.send(frame(8, 4, "/dev1/sigouts/0/on", Bytes(8, 1)));
    ASSERT_TRUE(good.readUntil(1));
    EXPECT_EQ(4, good.queue.front().reference);
}

TEST(IOSessionRawTest, RequestsSentRightBeforeTheClientClosesAreStillHandedOut) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        Session session;
        // Reads are pending before any data arrives, so the request and then the close or reset
        // complete reads that are already in flight.
        session.io.read(session.queue);  // reads are queued before anything arrives
        session.pair.send(frame(7, 9, "/dev1/sigouts/0/on", Bytes(8, 1)));
        std::this_thread::sleep_for(20ms);
        reset ? session.pair.resetClient() : session.pair.closeClient();
        std::this_thread::sleep_for(20ms);

        // Only an orderly close guarantees the request is read before the stream ends; after a
        // reset it may be lost, so that case checks only the exception.
        if (!reset) {
            // The request came before the end of the stream.
            ASSERT_TRUE(session.readUntil(1));
            EXPECT_EQ(9, session.queue.front().reference);
        }
        const auto stop = std::chrono::steady_clock::now() + 5s;
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < stop) {
            try {
                session.io.read(session.queue);
                std::this_thread::sleep_for(1ms);
            } catch (const QVIOConnectionResetException& e) {
                // A close and a reset carry different remote error codes in the exception text.
                EXPECT_EQ(reset ? "Remote error 10054 during waitAsync() of read."
                                : "Remote error 2 during waitAsync() of read.",
                          std::string(e.what()));
                closed = true;
            }
        }
        EXPECT_TRUE(closed);
    }
}

// The session loop's pause is alertable: a request that arrives during it ends it, and the
// request is then handed out by the next read without waiting.
TEST(IOSessionRawTest, APauseEndsWhenARequestArrives) {
    Session session;
    // Reads must be pending for the arriving request to complete one of them during the pause.
    session.io.read(session.queue);  // the reads are queued
    std::thread client([&] {
        std::this_thread::sleep_for(20ms);
        session.pair.send(frame(7, 9, "/dev1/sigouts/0/on", Bytes(8, 1)));
    });
    const auto start = std::chrono::steady_clock::now();
    session.io.pause(60s);
    const auto waited = std::chrono::steady_clock::now() - start;
    client.join();
    // The client sends after 20 ms, so a pause that ran its full 60 s would fail this bound.
    EXPECT_LT(waited, 30s);
    session.io.read(session.queue);
    ASSERT_EQ(1u, session.unprocessed());
    EXPECT_EQ(9, session.queue.front().reference);
}

// The completion of the session's own send does not end a pause (the data gathered meanwhile
// leaves in one batch after it), and what was sent arrives whole.
TEST(IOSessionRawTest, APauseIsNotEndedByTheSessionsOwnSend) {
    Session session;
    session.io.read(session.queue);  // the reads are queued
    Bytes payload(1000, 5);
    session.io.send(15, 0, payload);
    session.io.flush();
    const auto start = std::chrono::steady_clock::now();
    // The session's own send completes during this pause, yet the pause must still last its full
    // 50 ms.
    session.io.pause(50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // Expected wire bytes: one header for a 1000-byte payload with reference 0, then the payload,
    // with nothing in between.
    Bytes expected(kSessionHeaderSize);
    encodeSessionHeader(expected.data(), 15, kSessionHeaderSize + 1000, 0);
    expected.insert(expected.end(), 1000, 5);
    EXPECT_EQ(expected, session.pair.receive(expected.size(), 2000ms));
    session.io.read(session.queue);
    EXPECT_EQ(0u, session.unprocessed());
}

TEST(IOSessionRawTest, AClientThatNeverReadsCannotHoldTheSessionForEver) {
    Session session(fastTimeouts(200ms));
    // With 4096-byte socket buffers, a few 64 KiB sends fill them, and flush cannot complete while
    // the client never reads. The 200 ms giveUp must then turn the stall into a reset exception
    // well within 5 s.
    session.pair.shrinkBuffers(4096);
    const auto start = std::chrono::steady_clock::now();
    bool failed = false;
    try {
        for (int i = 0; i < 10000; ++i) {
            Bytes payload(0x10000, 1);
            session.io.send(15, 0, payload);
            session.io.flush();
        }
    } catch (const QVIOConnectionResetException& e) {
        EXPECT_STREQ("Remote error 121 during waitAsync() of read.", e.what());
        failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(IOSessionRawTest, ReleasingTheSessionClosesTheConnection) {
    test::LoopbackPair pair(fastTimeouts());
    {
        IOSessionRawFacade io(pair.server);
        SessionRequestQueue queue;
        // Destroying io with reads pending and a flushed send must close the socket without
        // hanging at the end of the scope.
        io.read(queue);  // reads pending at teardown
        Bytes payload(100, 1);
        io.send(15, 0, payload);
        io.flush();
    }
    EXPECT_TRUE(pair.seesClose(2s));
}

}  // namespace
}  // namespace talvo
