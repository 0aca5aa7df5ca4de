/*
 * Checks `ReadBuffer_TCPIP` and `WriteBuffer_TCPIP` over a loopback TCP pair. `readAsync` or
 * `writeAsync` starts one transfer, `isPending` and `isFinished` report it, and `waitAsync`
 * collects it, throwing a `QVIOException` subtype on failure. `IOTimeouts` set when a slow
 * transfer logs a timeout (`deadline`) and when it is failed (`giveUp`). Tests cover size limits,
 * refused second starts, peer close and reset, and the mapping of result codes through
 * `impl::checkReadResult` and `impl::checkWriteResult`. They also cover timeout logging and
 * recovery, destruction with reads pending, and one handle driven from two threads.
 */
#include "io/IOBuffer_TCPIP.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::expectThrowText;
using ReadBuffer = ReadBuffer_TCPIP<ProtocolSessionRaw, HardwareTCPIP>;
using WriteBuffer = WriteBuffer_TCPIP<ProtocolSessionRaw, HardwareTCPIP>;

// Short limits, so that no test waits for seconds.
IOTimeouts fastTimeouts(std::chrono::milliseconds deadline = 30ms,
                        std::chrono::milliseconds giveUp = 2000ms) {
    // Per the tests below, a transfer logs a timeout after `deadline` and fails after `giveUp`; a
    // 1 ms `pollStep` keeps waits short.
    IOTimeouts timeouts;
    timeouts.deadline = deadline;
    timeouts.giveUp = giveUp;
    timeouts.pollStep = 1ms;
    return timeouts;
}

// Returned as a `shared_ptr` so tests can destroy a reader with a read still pending through
// `reset()`.
std::shared_ptr<ReadBuffer> makeReader(const std::shared_ptr<HandleTCPIP>& handle,
                                       uint64_t capacity = 4096) {
    auto buffer = std::make_shared<ReadBuffer>();
    buffer->setHandle(handle);
    buffer->setCapacity(capacity);
    return buffer;
}

// The payload is the `size()` bytes starting at `position()`, not at the start of `data()`.
std::string received(const ReadBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data() + buffer.position()),
                       buffer.size());
}

TEST(IOBufferTcpTest, BuffersThatNeverTransferredReportAnEmptySuccess) {
    test::LoopbackPair pair;
    auto reader = makeReader(pair.server);
    // A buffer with no transfer started returns from `waitAsync` without throwing and reports 0
    // bytes.
    EXPECT_NO_THROW(reader->waitAsync());
    EXPECT_EQ(0u, reader->size());

    WriteBuffer writer;
    writer.setHandle(pair.server);
    EXPECT_NO_THROW(writer.waitAsync());
}

TEST(IOBufferTcpTest, ReadDeliversWhatArrivedAndGrowsOnlyToTheRequest) {
    test::LoopbackPair pair(fastTimeouts());
    auto reader = makeReader(pair.server, 100);
    pair.send(std::string("hello"));
    // A request of 100 bytes, equal to the capacity, is accepted and delivers the 5 bytes that
    // arrived rather than waiting for 100.
    EXPECT_FALSE(reader->readAsync(100));
    EXPECT_TRUE(reader->isPending());
    reader->waitAsync();
    EXPECT_FALSE(reader->isPending());
    EXPECT_EQ("hello", received(*reader));

    // A later, larger read lands in the same storage from the start.
    pair.send(std::string("abc"));
    reader->readAsync(50);
    reader->waitAsync();
    EXPECT_EQ("abc", received(*reader));
}

TEST(IOBufferTcpTest, ReadSizeLimits) {
    test::LoopbackPair pair(fastTimeouts());
    auto reader = makeReader(pair.server, 16);

    // 17 is one over the capacity of 16: the start throws and leaves nothing pending.
    expectThrowText<QVIOException>([&] { reader->readAsync(17); },
                                   "Requested a too large data package.");
    EXPECT_FALSE(reader->isPending());

    // A read of 0 bytes completes at the first poll.
    reader->readAsync(0);
    // `poll()` runs the ready handlers without blocking, which finishes the zero-byte read before
    // `waitAsync`.
    pair.server->ioService().poll();
    EXPECT_TRUE(reader->isFinished());
    reader->waitAsync();
    EXPECT_EQ(0u, reader->size());

    // A read of exactly the capacity is allowed.
    pair.send(std::string(16, 'x'));
    reader->readAsync(16);
    reader->waitAsync();
    EXPECT_EQ(std::string(16, 'x'), received(*reader));
}

TEST(IOBufferTcpTest, SecondStartWhilePendingIsRefusedAndTheFirstGoesOn) {
    test::LoopbackPair pair(fastTimeouts());
    auto reader = makeReader(pair.server);
    reader->readAsync(64);
    // The refused second start leaves the first read running; it still receives "first".
    expectThrowText<QVIOException>([&] { reader->readAsync(64); }, "Transfer is still pending!");
    pair.send(std::string("first"));
    reader->waitAsync();
    EXPECT_EQ("first", received(*reader));

    WriteBuffer writer;
    writer.setHandle(pair.server);
    std::string text = "to the client";
    std::vector<boost::asio::mutable_buffer> list{boost::asio::buffer(&text[0], text.size())};
    writer.writeAsync(list);
    expectThrowText<QVIOException>([&] { writer.writeAsync(list); }, "Transfer is still pending!");
    writer.waitAsync();
    const std::vector<uint8_t> got = pair.receive(text.size(), 2000ms);
    EXPECT_EQ(text, std::string(got.begin(), got.end()));
}

TEST(IOBufferTcpTest, PeerThatClosesOrResetsEndsTheReadWithAConnectionReset) {
    struct Case {
        const char* name;
        void (test::LoopbackPair::*end)();
        const char* text;
    };
    // A closed peer gives error 2 and a reset peer error 10054. Both raise
    // `QVIOConnectionResetException` with a "Remote error" text.
    const Case cases[] = {
        {"close", &test::LoopbackPair::closeClient, "Remote error 2 during waitAsync() of read."},
        {"reset", &test::LoopbackPair::resetClient,
         "Remote error 10054 during waitAsync() of read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackPair pair(fastTimeouts());
        auto reader = makeReader(pair.server);
        reader->readAsync(64);
        (pair.*c.end)();
        // The failure is reported again by a second wait.
        for (int attempt = 0; attempt < 2; ++attempt) {
            expectThrowText<QVIOConnectionResetException>([&] { reader->waitAsync(); }, c.text);
            EXPECT_EQ(0u, reader->size());
        }
        EXPECT_FALSE(reader->isPending());
    }
}

TEST(IOBufferTcpTest, WriteToAResetPeerReportsTheReset) {
    test::LoopbackPair pair(fastTimeouts());
    pair.resetClient();
    std::this_thread::sleep_for(20ms);  // let the reset arrive
    WriteBuffer writer;
    writer.setHandle(pair.server);
    std::vector<uint8_t> bytes(64, 1);
    std::vector<boost::asio::mutable_buffer> list{boost::asio::buffer(bytes)};
    writer.writeAsync(list);
    expectThrowText<QVIOConnectionResetException>([&] { writer.waitAsync(); },
                                                  "Connection reset by peer.");
}

TEST(IOBufferTcpTest, ResultsMapToTheirExceptions) {
    struct Case {
        int64_t error;
        bool read;
        bool reset;  // QVIOConnectionResetException, else QVIOInternalException
        const char* text;
    };
    // As the table fixes, read results 2 and 10054 count as resets, and other read results become
    // internal errors. Write results 2 and 121 are resets with the read-style text, 10054 gives
    // its own text, and 995 is an internal error.
    const Case cases[] = {
        {2, true, true, "Remote error 2 during waitAsync() of read."},
        {10054, true, true, "Remote error 10054 during waitAsync() of read."},
        {121, true, false, "Read error 121 during waitAsync()."},
        {10040, true, false, "Read error 10040 during waitAsync()."},
        {995, true, false, "Read error 995 during waitAsync()."},
        {2, false, true, "Remote error 2 during waitAsync() of read."},
        {121, false, true, "Remote error 121 during waitAsync() of read."},
        {10054, false, true, "Connection reset by peer."},
        {995, false, false, "Write error 995 during waitAsync()."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto check = [&] {
            // The conditional expression only selects which checker runs; both return nothing.
            c.read ? impl::checkReadResult(c.error) : impl::checkWriteResult(c.error);
        };
        if (c.reset) {
            expectThrowText<QVIOConnectionResetException>(check, c.text);
        } else {
            expectThrowText<QVIOInternalException>(check, c.text);
        }
    }
    // 0 is success for both directions.
    EXPECT_NO_THROW(impl::checkReadResult(0));
    EXPECT_NO_THROW(impl::checkWriteResult(0));
}

TEST(IOBufferTcpTest, SlowReadLogsOneTimeoutAndALaterPromptReadTheRecovery) {
    // With a 20 ms deadline and data 80 ms late, each of the two reads passes its deadline yet
    // succeeds.
    test::LoopbackPair pair(fastTimeouts(20ms));
    test::LogCapture capture;
    auto reader = makeReader(pair.server);

    for (int slow = 0; slow < 2; ++slow) {
        reader->readAsync(64);
        std::thread late([&] {
            std::this_thread::sleep_for(80ms);
            pair.send(std::string("late"));
        });
        reader->waitAsync();
        late.join();
        EXPECT_EQ("late", received(*reader));
    }
    // Only one timeout line across both slow reads, and no recovery while reads stay slow.
    EXPECT_EQ(1u, capture.count("Timeout during TCP read."));
    EXPECT_TRUE(capture.contains("Timeout is over but transfer is not marked as finished!"));
    EXPECT_FALSE(capture.contains("Recovered from timeout during TCP read."));

    // Data already there at the first poll: the recovery is logged, once.
    pair.send(std::string("prompt"));
    reader->readAsync(64);
    // `pollUntil` drives the I/O service until the read has completed, so `waitAsync` finds it
    // finished at once.
    ASSERT_TRUE(test::pollUntil(pair.server->ioService(), [&] { return reader->isFinished(); }));
    reader->waitAsync();
    EXPECT_EQ("prompt", received(*reader));
    EXPECT_EQ(1u, capture.count("Recovered from timeout during TCP read."));
}

// The deadline armed by the first wait is cancelled when that read finishes in time. Sleeping past
// it then shows that it cannot mark the second read as timed out.
TEST(IOBufferTcpTest, ADeadlineCancelledInTimeDoesNotMarkTheNextTransfer) {
    test::LoopbackPair pair(fastTimeouts(200ms));
    test::LogCapture capture;
    auto reader = makeReader(pair.server);
    reader->readAsync(64);
    std::thread soon([&] {
        std::this_thread::sleep_for(5ms);
        pair.send(std::string("a"));
    });
    reader->waitAsync();  // arms the deadline, then finishes in time
    soon.join();
    std::this_thread::sleep_for(250ms);  // past the first deadline

    pair.send(std::string("b"));
    reader->readAsync(64);
    reader->waitAsync();
    EXPECT_EQ("b", received(*reader));
    EXPECT_FALSE(reader->event().timedOut.load());
    EXPECT_FALSE(capture.contains("Timeout"));
}

TEST(IOBufferTcpTest, ASilentPeerIsGivenUpAfterTheLimit) {
    // With `giveUp` at 100 ms, a peer that sends nothing fails the read with error 121 as an
    // internal error, well within 2 s, and the socket stays open.
    test::LoopbackPair pair(fastTimeouts(20ms, 100ms));
    test::LogCapture capture;
    auto reader = makeReader(pair.server);
    reader->readAsync(64);
    const auto start = std::chrono::steady_clock::now();
    expectThrowText<QVIOInternalException>([&] { reader->waitAsync(); },
                                           "Read error 121 during waitAsync().");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(capture.contains("Timeout during TCP read."));

    // The connection itself is still usable.
    pair.send(std::string("again"));
    reader->readAsync(64);
    reader->waitAsync();
    EXPECT_EQ("again", received(*reader));
}

TEST(IOBufferTcpTest, APeerThatNeverReadsFailsTheWriteAfterTheLimit) {
    test::LoopbackPair pair(fastTimeouts(20ms, 150ms));
    // Small socket buffers and a 16 MiB write make the send block on a peer that never reads.
    // After the 150 ms limit, the write fails with the result-121 text that `checkWriteResult`
    // gives.
    pair.shrinkBuffers(4096);
    test::LogCapture capture;
    WriteBuffer writer;
    writer.setHandle(pair.server);
    std::vector<uint8_t> bytes(16 * 1024 * 1024, 7);
    std::vector<boost::asio::mutable_buffer> list{boost::asio::buffer(bytes)};
    writer.writeAsync(list);
    expectThrowText<QVIOConnectionResetException>([&] { writer.waitAsync(); },
                                                  "Remote error 121 during waitAsync() of read.");
    EXPECT_TRUE(capture.contains("Timeout during TCP write."));
}

// The destructor waits for the pending read, but no longer than the give-up limit.
TEST(IOBufferTcpTest, DestroyingAReadBufferWithASilentPeerEndsAfterTheLimit) {
    test::LoopbackPair pair(fastTimeouts(20ms, 100ms));
    auto reader = makeReader(pair.server);
    reader->readAsync(64);
    const auto start = std::chrono::steady_clock::now();
    reader.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A session tears its reads down once its connection is closed: each buffer's cancelled
// receive is queued, and one poll may run another buffer's completion first. Running the next
// one at once, rather than after a poll step, keeps the teardown of many reads short.
TEST(IOBufferTcpTest, TearingDownReadsOfAClosedConnectionWaitsForNoPollStep) {
    IOTimeouts timeouts = fastTimeouts();
    // The 20 s step makes any wait for a poll step overrun the 5 s limit below.
    timeouts.pollStep = 20s;  // a single step waited would outlast the check below
    test::LoopbackPair pair(timeouts);
    auto first = makeReader(pair.server);
    auto second = makeReader(pair.server);
    first->readAsync(64);
    second->readAsync(64);
    pair.server->socket().close();  // both completions queued, the first one's in front

    std::atomic<bool> done{false};
    std::thread teardown([&] {
        // `second` is destroyed first while `first`'s completion is ahead of it in the queue.
        second.reset();
        first.reset();
        done = true;
    });
    const auto stop = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < stop) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(done);
    teardown.join();
}

// Dropping the last reference to the server handle closes the socket, which the client sees within
// 2 s.
TEST(IOBufferTcpTest, DestroyingTheHandleClosesTheConnection) {
    test::LoopbackPair pair;
    pair.server.reset();
    EXPECT_TRUE(pair.seesClose(2s));
}

// An instrument's handle is driven by two threads: one reads (collecting only finished reads),
// the other sends and waits; a completion may run on either thread.
TEST(IOBufferThreadTest, ReadsAndWritesOnOneHandleFromTwoThreads) {
    // 4 MiB are sent in each direction with long limits, so the data race is what is tested, not
    // timeouts.
    test::LoopbackPair pair(fastTimeouts(2000ms, 10000ms));
    constexpr std::size_t kBytesEachWay = 4 * 1024 * 1024;
    // Make the socket non-blocking before both threads start operations on it.
    pair.server->socket().non_blocking(true);

    std::thread peer([&] {
        // Echo every byte back until the server has sent kBytesEachWay.
        std::size_t echoed = 0;
        std::vector<uint8_t> chunk;
        while (echoed < kBytesEachWay) {
            chunk = pair.receive(std::min<std::size_t>(65536, kBytesEachWay - echoed), 5000ms);
            // An empty chunk means the receive timed out; the peer stops, and the reader's total
            // then falls short.
            if (chunk.empty()) {
                return;
            }
            pair.send(chunk);
            echoed += chunk.size();
        }
    });

    std::atomic<std::size_t> readTotal{0};
    std::thread readerThread([&] {
        auto reader = makeReader(pair.server, 65536);
        const auto stop = std::chrono::steady_clock::now() + 20s;
        while (readTotal.load() < kBytesEachWay && std::chrono::steady_clock::now() < stop) {
            reader->readAsync(65536);
            while (!reader->isFinished() && std::chrono::steady_clock::now() < stop) {
                // Boost.Asio leaves an `io_context` stopped after it runs out of work, so
                // `restart()` is needed before each `poll()` can run handlers again.
                pair.server->ioService().restart();
                pair.server->ioService().poll();
                std::this_thread::yield();
            }
            reader->waitAsync();
            // Reads may return fewer than 65536 bytes, so the loop sums sizes until all echoed
            // bytes are counted.
            readTotal += reader->size();
        }
    });

    WriteBuffer writer;
    writer.setHandle(pair.server);
    std::vector<uint8_t> block(65536, 3);
    std::vector<boost::asio::mutable_buffer> list{boost::asio::buffer(block)};
    // 64 blocks of 64 KiB; each write is awaited before the next start, since a second start while
    // pending throws.
    for (std::size_t sent = 0; sent < kBytesEachWay; sent += block.size()) {
        writer.writeAsync(list);
        writer.waitAsync();
    }
    readerThread.join();
    peer.join();
    EXPECT_EQ(kBytesEachWay, readTotal.load());
}

}  // namespace
}  // namespace talvo
