/*
 * Drives IOVorn_USB against a fake USB backend with a simulated instrument attached, covering
 * construction, outgoing request packages, the read ring and keep-alive. Requests queued with
 * write go out on flushWrites, or earlier when the next request finds the queue full. sent()
 * rebuilds what the instrument received by concatenating every transfer on the OUT pipe. poll
 * posts reads, and tests complete them either from the test thread through runningReads and
 * complete, or at once inside onTransfer; the next poll then yields decoded sequences in out. The
 * fake's lock guards its transfer list, because a writer thread may add transfers while the test
 * inspects it.
 */
#include "io/IOVorn_USB.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/QVException.h"
#include "support/DevicePackets.h"
#include "support/ExpectThrow.h"
#include "support/FakeUsbBackend.h"
#include "support/FakeVornInstrument.h"
#include "support/PathIdentity.h"

namespace talvo {
namespace {

using test::expectThrowText;
using test::FakeUsbBackend;
using Bytes = std::vector<uint8_t>;

// write takes its data by reference.
void put(IOVorn_USB& io, uint32_t address, RequestMode_enum mode, uint32_t count, Bytes data,
         uint16_t id) {
    io.write(address, mode, count, data, id);
}

// Pipe ids of the instrument's bulk IN and OUT endpoints; transfers recorded by the fake are told
// apart by these.
constexpr uint8_t kIn = 0x86;
constexpr uint8_t kOut = 0x02;

class VornUsbTest : public ::testing::Test {
  protected:
    // The fake lists one interface whose path matches id, and the instrument answers its traffic,
    // so open() succeeds unless a test changes the instrument's state first.
    VornUsbTest() {
        fake->interfaces = {{u"usb-1-4:0"}};
        instrument.attach(*fake);
    }

    // Each call builds a new object on the same shared fake, so a test can change the instrument
    // and open again to see construction fail.
    std::unique_ptr<IOVorn_USB> open() { return std::make_unique<IOVorn_USB>(id, fake); }

    // The bytes of every write the instrument received, in order.
    Bytes sent() const {
        // Held while copying because the writer-thread test appends transfers concurrently.
        auto lock = fake->lock();
        Bytes all;
        for (const auto& t : fake->transfers) {
            if (t.pipe == kOut) {
                all.insert(all.end(), t.sent.begin(), t.sent.end());
            }
        }
        return all;
    }

    // Indices of the read transfers still running.
    std::vector<std::size_t> runningReads() const {
        auto lock = fake->lock();  // writers on another thread add transfers
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < fake->transfers.size(); ++i) {
            if (fake->transfers[i].pipe == kIn && !fake->transfers[i].completed) {
                out.push_back(i);
            }
        }
        return out;
    }

    // Shared with every IOVorn_USB made by open(), so counts such as transfers and devicesAlive
    // accumulate over the whole test.
    std::shared_ptr<FakeUsbBackend> fake = std::make_shared<FakeUsbBackend>();
    test::FakeVornInstrument instrument;
    std::shared_ptr<DeviceID> id = std::make_shared<test::PathIdentity>(u"usb-1-4:0", 1, 2, 4321);
    // Output vectors for poll; tests clear out after reading it so each poll's sequences are
    // counted once.
    std::vector<Seq_t> out;
    std::vector<Seq_t> second;
};

TEST_F(VornUsbTest, ConstructionChecksReadinessAndReports) {
    auto io = open();
    EXPECT_EQ(io->getSerial(), 4321u);
    ASSERT_FALSE(fake->controls.empty());
    EXPECT_EQ(fake->controls[0].request, 0xC0);
    EXPECT_EQ(fake->calls.front(), "speed");
    EXPECT_TRUE(io->isReadIdle());

    // Level 1 is refused as not ready; restoring 6 lets the info request itself fail instead, with
    // its code 3 in the message.
    instrument.level = 1;
    expectThrowText<QVIOException>([&] { open(); }, "Device is not ready.");
    instrument.level = 6;
    instrument.infoError = 3;
    expectThrowText<QVException>([&] { open(); }, "Error 3 during vendor command.");
    EXPECT_EQ(fake->devicesAlive, 1);  // only the first object still holds its device

    // An identity whose path no listed interface carries cannot be opened at all.
    auto missing = std::make_shared<test::PathIdentity>(u"usb-9-9:0", 1, 2);
    expectThrowText<QVIOInternalException>(
        [&] { IOVorn_USB io2(missing, fake); },
        "The specified device could not be found. Was it disconnected meanwhile?");
}

TEST_F(VornUsbTest, FirstPollPosts255ReadsAndDecodesNothing) {
    auto io = open();
    io->poll(out, second);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(fake->count(kIn), 255u);
    // After the first poll 255 reads are pending and one entry is being processed, one per entry
    // of a 256-entry ring.
    EXPECT_EQ(io->getStatistics(IOPROTO_TCP).pending, 255u);
    EXPECT_EQ(io->getStatistics(IOPROTO_TCP).processing, 1u);
    // Nothing new: the next poll starts nothing and waits for nothing.
    io->poll(out, second);
    EXPECT_EQ(fake->count(kIn), 255u);
    // No read completed, so the second poll neither reposts reads nor blocks waiting for one.
    EXPECT_EQ(fake->waits, 0);
}

TEST_F(VornUsbTest, ReadRequestSendsTheWirePackage) {
    auto io = open();
    // A read request carries no payload, so its package is only the 32-byte header.
    put(*io, 0, REQUEST_READ, 800, {}, 7);
    io->flushWrites();
    const Bytes expected{0x47, 0x5A, 0x00, 0x00, 3, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,
                         0,    0,    0,    0,    7, 0, 0, 0, 0x20, 0x03, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(sent(), expected);

    // A write adds its eight payload bytes after the header: 40 bytes, taken from the end of
    // everything sent.
    put(*io, 0x1000, REQUEST_WRITE, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 5);
    io->flushWrites();
    const Bytes all = sent();
    const Bytes tail(all.end() - 40, all.end());
    const Bytes write{0x47, 0x5A, 0, 0, 5, 0, 0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                      5,    0,    0, 0, 2, 0, 0, 0, 2, 0x10, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(tail, write);
    io->flushWrites();  // nothing queued: nothing sent
    // Two OUT transfers in total, one for each flush that had something queued.
    EXPECT_EQ(fake->count(kOut), 2u);
}

TEST_F(VornUsbTest, OversizedOrBrokenWritesAreRefusedWithNothingQueued) {
    auto io = open();
    // 16,356 payload bytes plus the 32-byte header give 16,388, the largest package accepted here.
    put(*io, 0, REQUEST_WRITE, 0, Bytes(16356, 1), 1);
    io->flushWrites();
    EXPECT_EQ(sent().size(), 16388u);

    // 16,360 + 32 = 16,392 bytes no longer fit, so the request is refused before it is queued.
    expectThrowText<QVIOException>([&] { put(*io, 0, REQUEST_WRITE, 0, Bytes(16360, 1), 1); },
                                   "Write buffer overflow.");
    EXPECT_THROW(put(*io, 0, REQUEST_WRITE, 0, Bytes(6, 1), 1), QVIOInternalException);
    // Neither refused request left bytes behind: this flush sends nothing and the OUT count stays
    // at one.
    io->flushWrites();
    EXPECT_EQ(fake->count(kOut), 1u);

    // The package counter went on only for the accepted request.
    put(*io, 0, REQUEST_READ, 1, {}, 2);
    io->flushWrites();
    // Byte 16 of a package holds its counter; the read after the single accepted write carries 1,
    // so the two refusals did not advance it.
    EXPECT_EQ(sent()[16388 + 16], 1);
}

TEST_F(VornUsbTest, FullBufferIsSentBeforeTheNextRequest) {
    auto io = open();
    put(*io, 0, REQUEST_WRITE, 0, Bytes(8000, 1), 1);
    put(*io, 0, REQUEST_WRITE, 0, Bytes(8400, 1), 2);  // now 16,464 bytes queued
    // 8,032 + 8,432 = 16,464 bytes are queued, yet nothing is sent until another request arrives.
    EXPECT_EQ(fake->count(kOut), 0u);
    put(*io, 0, REQUEST_READ, 1, {}, 3);
    // The read request first pushes the whole queue out as one 16,464-byte transfer, while the
    // read itself stays queued.
    EXPECT_EQ(fake->count(kOut), 1u);
    EXPECT_EQ(fake->transfers.back().sent.size(), 16464u);
}

TEST_F(VornUsbTest, PackageCounterWrapsAt65536) {
    auto io = open();
    // 65,536 reads take counters 0 to 65,535; flushing every 400 requests sends 12,800 bytes at a
    // time.
    for (int i = 0; i < 65536; ++i) {
        put(*io, 0, REQUEST_READ, 1, {}, 1);
        if (i % 400 == 399) {
            io->flushWrites();
        }
    }
    put(*io, 0, REQUEST_READ, 1, {}, 1);
    io->flushWrites();
    const Bytes all = sent();
    // Every package is a bare 32-byte header, so package k starts at byte k*32.
    ASSERT_EQ(all.size(), 65537u * 32);
    EXPECT_EQ(loadLE<uint16_t>(&all[65535 * 32 + 16]), 65535);
    // The 65,537th package wraps the 16-bit counter back to 0.
    EXPECT_EQ(loadLE<uint16_t>(&all[65536 * 32 + 16]), 0);
}

TEST_F(VornUsbTest, KeepAliveEndsWhenTheInstrumentWithdraws) {
    auto io = open();
    instrument.acquired = 0;
    io->keepAlive(true, 0);  // not acquired yet: nothing changes
    instrument.acquired = 1;
    // Once the instrument reports acquisition, keepAlive(true) sends vendor request 0xC3 with
    // value 1, and keepAlive(false) sends value 0.
    io->keepAlive(true, 0);
    EXPECT_EQ(fake->controls.back().request, 0xC3);
    EXPECT_EQ(fake->controls.back().value, 1);
    io->keepAlive(false, 0);
    EXPECT_EQ(fake->controls.back().value, 0);
    // After having been acquired, an instrument reporting acquired = 0 makes keepAlive throw.
    instrument.acquired = 0;
    expectThrowText<QVException>([&] { io->keepAlive(true, 0); },
                                 "USB connection was terminated by the device.");
    // A failing acquire request reports its code in the vendor-command message.
    instrument.acquireError = 9;
    expectThrowText<QVException>([&] { io->keepAlive(true, 0); }, "Error 9 during vendor command.");
}

// A stream whose packages are cut anywhere by the 16 KiB reads decodes whole, in order.
TEST_F(VornUsbTest, StreamCutAcrossReadsDecodesWhole) {
    // Sixty packages whose payloads run from 4*100 = 400 up to 4*(100+37*59) = 9,132 bytes, each
    // filled differently so shifted or misordered bytes show.
    Bytes stream;
    std::vector<Bytes> payloads;
    for (uint16_t p = 0; p < 60; ++p) {
        Bytes payload = test::countingBytes(4 * (100 + 37 * p), static_cast<uint8_t>(p));
        payloads.push_back(payload);
        test::append(stream,
                     test::devicePackage(0, 1000 + p, p, {{0, 0, 0xC000u + 4u * p, payload}}));
    }
    // More than five full reads, so packages must straddle read boundaries.
    ASSERT_GT(stream.size(), 5 * 16384u);

    auto io = open();
    std::size_t offset = 0;
    std::vector<Bytes> decoded;
    // The round limit ends the test instead of hanging if decoding stalls.
    for (int round = 0; round < 200 && decoded.size() < payloads.size(); ++round) {
        // The instrument fills the oldest running read with the next 16 KiB.
        const std::vector<std::size_t> running = runningReads();
        if (!running.empty() && offset < stream.size()) {
            const std::size_t n = std::min<std::size_t>(16384, stream.size() - offset);
            // Only the oldest running read is filled, so data arrives in the order the reads were
            // posted.
            fake->complete(running.front(),
                           Bytes(stream.begin() + offset, stream.begin() + offset + n));
            offset += n;
        }
        io->poll(out, second);
        for (const Seq_t& seq : out) {
            decoded.emplace_back(seq.data, seq.data + seq.length);
        }
        out.clear();
    }
    ASSERT_EQ(decoded.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(decoded[i], payloads[i]) << "package " << i;
    }
    // The counters agree: all 60 packages arrived and no gap was detected.
    EXPECT_EQ(io->getStatistics(IOPROTO_TCP).packagesReceived, 60u);
    EXPECT_EQ(io->getStatistics(IOPROTO_TCP).packageLossCounter, 0u);
}

// An entry whose read completed at once keeps its bytes until they are decoded.
TEST_F(VornUsbTest, ReadCompletedAtOnceIsNotRestarted) {
    const Bytes package = test::devicePackage(0, 5, 0, {{0, 0, 0xC000, Bytes(16, 0xAB)}});
    int reads = 0;
    // Transfers finish inside this hook: returning 0 with a byte count completes one at once,
    // while 997 leaves the read running.
    fake->onTransfer = [&](test::FakeTransfer& t, uint32_t& transferred) {
        if (t.pipe != kIn) {
            transferred = t.length;
            return 0;
        }
        if (++reads == 1) {  // entry 2's read, the first started
            std::copy(package.begin(), package.end(), t.data);
            transferred = static_cast<uint32_t>(package.size());
            return 0;
        }
        return 997;
    };
    auto io = open();
    io->poll(out, second);  // current 1; reads posted on 2..255 and 0, entry 2 done at once
    EXPECT_TRUE(out.empty());
    // Remember how many reads were started, so the reposts made by the next poll can be counted.
    const std::size_t started = fake->count(kIn);
    io->poll(out, second);  // moves to entry 2 and decodes it
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Bytes(out[0].data, out[0].data + out[0].length), Bytes(16, 0xAB));
    EXPECT_EQ(fake->count(kIn), started + 1);  // only entry 1 got a new read
}

// Writers on another thread against the polling device thread (run under ThreadSanitizer).
TEST_F(VornUsbTest, WriterThreadAgainstPoll) {
    auto io = open();
    // done stops the polling loop as soon as the writer has finished; the 100,000 bound stops it
    // otherwise.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            put(*io, 0x1000, REQUEST_WRITE, 0, {1, 2, 3, 4}, static_cast<uint16_t>(i));
            io->flushWrites();
        }
        done = true;
    });
    for (int i = 0; i < 100000 && !done; ++i) {
        io->poll(out, second);
        out.clear();
        // Every 50th poll completes the oldest running read with one small package, so decoding
        // runs while the writer queues and flushes.
        if (i % 50 == 0) {
            const auto running = runningReads();
            if (!running.empty()) {
                fake->complete(running.front(),
                               test::devicePackage(0, 10 + i, static_cast<uint16_t>(i / 50),
                                                   {{0, 0, 0xC000, Bytes(8, 1)}}));
            }
        }
    }
    writer.join();
    // Each of the 2,000 writes was flushed on its own, so exactly that many OUT transfers were
    // made despite the concurrent polling.
    EXPECT_EQ(fake->count(kOut), 2000u);
}

}  // namespace
}  // namespace talvo
