/*
 * Tests the connect helpers: the request sequence sendConnectRequests writes per family,
 * utcSecondsOf, and FeatureListCollector. The collector gathers feature-list blocks from an I/O
 * device until an end marker. It restarts on an early marker and fails on a missing marker, on
 * silence or on a stop request. Its clock and sleep are injected, so FakeClockCollector moves time
 * only when the collector sleeps and the timeout checks run without real waiting.
 */
#include "devices/DeviceConnect.h"

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/ScriptedIODevice.h"

using namespace talvo;
using namespace talvo::impl;
using talvo::test::ScriptedIODevice;
using talvo::test::ScriptedRecord;

namespace {

// Little-endian bytes of the value, low byte first.
std::vector<uint8_t> word(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

ScriptedRecord featureBlock(std::size_t bytes, uint8_t fill, bool last, int64_t stamp = 7) {
    ScriptedRecord record;
    // Blocks of the list arrive at the feature-list address with the answer bit set; only the
    // record flagged as last block ends the list.
    record.address = kFeatureListAddress | kSeqAddressAnswer;
    record.payload.assign(bytes, fill);
    record.flags = last ? kSeqFlagLastBlock : 0;
    record.timeStamp = stamp;
    return record;
}

// A collector on a fake clock: every poll interval advances it by the interval.
struct FakeClockCollector {
    int64_t now = 0;
    int polls = 0;
    FeatureListCollector collector;
    std::atomic<uint64_t> timestamp{0};
    std::vector<Seq_t> records, streamRecords;

    FakeClockCollector() {
        // Time stands still between sleeps: the collector's clock reads now, and each sleep adds
        // its length to now and counts one poll.
        collector.monotonicNs = [this] { return now; };
        collector.sleepNs = [this](int64_t ns) {
            now += ns;
            ++polls;
        };
    }
    std::vector<uint8_t> collect(ScriptedIODevice& io) {
        return collector.collect(io, records, streamRecords, timestamp);
    }
};

TEST(DeviceConnect, ConnectRequestsInOrderPerFamily) {
    // Family 4 first writes host state 0. Both families then write the host time, host state 1 and
    // a read of 800 at address 0, each with id 0 and each flushed.
    for (uint16_t family : {uint16_t{2}, uint16_t{4}}) {
        SCOPED_TRACE(family);
        ScriptedIODevice io;
        std::mutex ioMutex;
        sendConnectRequests(io, ioMutex, family, 0x65432100);
        std::vector<talvo::test::WrittenRequest> expected;
        if (family == 4) {
            expected.push_back({kHostStateAddress, REQUEST_WRITE, 0, word(0), 0, true});
        }
        expected.push_back({kHostTimeAddress, REQUEST_WRITE, 0, word(0x65432100), 0, true});
        expected.push_back({kHostStateAddress, REQUEST_WRITE, 0, word(1), 0, true});
        expected.push_back({0, REQUEST_READ, 800, {}, 0, true});
        const auto writes = io.writes();
        ASSERT_EQ(expected.size(), writes.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(expected[i].address, writes[i].address) << i;
            EXPECT_EQ(expected[i].mode, writes[i].mode) << i;
            EXPECT_EQ(expected[i].count, writes[i].count) << i;
            EXPECT_EQ(expected[i].data, writes[i].data) << i;
            EXPECT_EQ(0, writes[i].id) << i;
            EXPECT_TRUE(writes[i].flushed) << i;
        }
    }
}

TEST(DeviceConnect, UtcSecondsAreTheEpochCount) {
    EXPECT_EQ(0u, utcSecondsOf(0));
    EXPECT_EQ(1700000000u, utcSecondsOf(1700000000));
    const std::time_t now = std::time(nullptr);
    // For the current time the result may trail by at most one second.
    EXPECT_LE(static_cast<int64_t>(now) - utcSecondsOf(now), 1);
}

TEST(DeviceConnect, FeatureListInBlocksWithEndMarker) {
    ScriptedIODevice io;
    ScriptedRecord other;  // a register block at another address is no part of the list
    other.address = 0x1234;
    other.payload = word(9);
    other.timeStamp = 3;
    // The 1600-byte block and the 1600-byte last block make up the whole list (first byte 0xA1,
    // last 0xA2). The record at 0x1234 and the empty batch are skipped. The timestamp kept is that
    // of the last block, 11, and three sleeps are counted.
    io.queueBatch({featureBlock(1600, 0xA1, false, 5), other});
    io.queueBatch({});
    io.queueBatch({featureBlock(1600, 0xA2, true, 11)});
    FakeClockCollector run;
    const auto list = run.collect(io);
    ASSERT_EQ(kFeatureListBytes, list.size());
    EXPECT_EQ(0xA1, list.front());
    EXPECT_EQ(0xA2, list.back());
    EXPECT_EQ(11u, run.timestamp.load());
    EXPECT_EQ(3, run.polls);
}

TEST(DeviceConnect, EarlyEndMarkerRestartsTheList) {
    talvo::test::LogCapture log;
    ScriptedIODevice io;
    // A last-block marker after only 1600 bytes discards what was collected and logs once. The
    // following 3200-byte marked block is then taken whole, so the list begins with 0x22.
    io.queueBatch({featureBlock(1600, 0x11, true)});
    io.queueBatch({featureBlock(3200, 0x22, true)});
    FakeClockCollector run;
    const auto list = run.collect(io);
    ASSERT_EQ(kFeatureListBytes, list.size());
    EXPECT_EQ(0x22, list.front());
    EXPECT_EQ(1u, log.count("Got feature list block with end marker before end of feature list. "
                            "Will restart parsing."));
}

TEST(DeviceConnect, FeatureListFailures) {
    {
        ScriptedIODevice io;
        // Two unmarked 1600-byte blocks fill the list with no end marker, which ends in a
        // connection-reset exception.
        io.queueBatch({featureBlock(1600, 1, false), featureBlock(1600, 2, false)});
        FakeClockCollector run;
        talvo::test::expectCarriedText<QVIOConnectionResetException>(
            [&] { run.collect(io); },
            "Missing end marker in the last feature list package. Seems to be buffer garbage.");
    }
    {
        // Silence after one block: the limit runs from that block, not from the start.
        ScriptedIODevice io;
        io.queueBatch({});
        io.queueBatch({});
        io.queueBatch({featureBlock(100, 1, false)});
        FakeClockCollector run;
        talvo::test::expectCarriedText<QVIOConnectionResetException>(
            [&] { run.collect(io); }, "Device features readout timeout");
        // Block seen at 20 ms (noted before the third sleep); the first poll noted past 5 s
        // after it throws.
        EXPECT_GT(run.now - 20'000'000, 5'000'000'000);
        EXPECT_LE(run.now - 20'000'000, 5'020'000'000);
    }
    {
        ScriptedIODevice io;
        FakeClockCollector run;
        // The stop check turns true after two sleeps, so collect throws "Device connect stopped."
        // with the poll count left at exactly 2.
        run.collector.stopped = [&run] { return run.polls >= 2; };
        talvo::test::expectCarriedText<QVIOException>([&] { run.collect(io); },
                                                      "Device connect stopped.");
        EXPECT_EQ(2, run.polls);
    }
}

}  // namespace
