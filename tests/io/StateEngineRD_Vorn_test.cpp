#include "io/StateEngineRD_Vorn.h"

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/DevicePackets.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/MemoryReadBuffer.h"

namespace talvo {
namespace {

using test::append;
using test::BlockSpec;
using test::countingBytes;
using test::devicePackage;
using test::MemoryReadBuffer;

constexpr uint32_t kData = 0x1;            // header flag bit 24
constexpr uint32_t kDataDiscard = 0x3;     // bits 24 and 25
constexpr uint32_t kCommandDiscard = 0x2;  // bit 25 alone

// A record with its payload copied out, comparable after the buffers are reused.
struct Rec {
    std::vector<uint8_t> bytes;
    uint32_t address;
    uint16_t id;
    uint16_t flags;
    uint32_t counter;
    int64_t timeStamp;

    bool operator==(const Rec& o) const {
        return std::tie(bytes, address, id, flags, counter, timeStamp) ==
               std::tie(o.bytes, o.address, o.id, o.flags, o.counter, o.timeStamp);
    }
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "{len " << r.bytes.size() << " addr " << r.address << " id " << r.id << " flags "
              << r.flags << " counter " << r.counter << " ts " << r.timeStamp << "}";
}

Rec copyOf(const Seq_t& s) {
    return Rec{std::vector<uint8_t>(s.data, s.data + s.length),
               s.address,
               s.id,
               s.flags,
               s.packageCounter,
               s.timeStamp};
}

// Feeds the stream cut at the given offsets, one read each, calling process again on a buffer
// the engine stopped inside (after the records were consumed), as the read pool does.
std::vector<Rec> decode(StateEngineRD_Vorn& engine, const std::vector<uint8_t>& stream,
                        std::vector<std::size_t> cuts = {}) {
    cuts.push_back(stream.size());
    std::vector<Rec> records;
    MemoryReadBuffer buffer;
    std::vector<Seq_t> out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        buffer.fill(stream.data() + from, cut - from);
        for (int calls = 0; calls < 100000; ++calls) {
            engine.process(buffer, out, 0);
            for (const Seq_t& s : out) {
                records.push_back(copyOf(s));
            }
            out.clear();
            if (buffer.size() == 0) {
                break;
            }
        }
        from = cut;
    }
    return records;
}

std::vector<uint8_t> payload(std::size_t words, uint8_t first) {
    return countingBytes(words * 4, first);
}

// Blocks of 0, 1 and many words, a discarded data package and a second command package.
std::vector<uint8_t> recordedStream() {
    std::vector<uint8_t> s{0x11, 0x47, 0x00};  // noise and a broken sync before the first
    append(s, devicePackage(0, 1000, 1,
                            {{1, 0, 0x1001, {}},
                             {2, 0x10, 0x2000, payload(1, 0x40)},
                             {3, 0x1, 0x3001, payload(40, 0x80)}}));
    append(s, devicePackage(kDataDiscard, 1100, 5, {{0, 0, 0xC000, payload(6, 0)}}));
    append(s, devicePackage(kCommandDiscard, 1200, 2, {{4, 0x20, 0x4000, payload(3, 7)}}));
    return s;
}

std::vector<Rec> expectedRecords() {
    return {
        {{}, 0x1001, 1, 0, 1, 1000},
        {payload(1, 0x40), 0x2000, 2, 0x10, 1, 1000},
        {payload(40, 0x80), 0x3001, 3, 0x1, 1, 1000},
        {payload(3, 7), 0x4000, 4, 0x20, 2, 1200},
    };
}

void expectStreamCounters(const StateEngineRD_Vorn& engine) {
    const IOStatistics cmd = engine.getStatistics(IOPROTO_TCP);
    EXPECT_EQ(2u, cmd.packagesReceived);
    EXPECT_EQ(2 * 20u + 4 * 12u + (0 + 1 + 40 + 3) * 4u, cmd.bytesReceived);
    EXPECT_EQ(0u, cmd.packageLossCounter);
    const IOStatistics data = engine.getStatistics(IOPROTO_UDP);
    EXPECT_EQ(1u, data.packagesReceived);
    EXPECT_EQ(20u + 12u + 24u, data.bytesReceived);
}

TEST(StateEngineTest, SplitReadsGiveTheSameRecordsAndCounters) {
    const std::vector<uint8_t> stream = recordedStream();
    // Offsets into the stream: the first package starts at 3.
    const std::size_t pkg1 = 3;
    const std::size_t block3 = pkg1 + 20 + 12 + 16;  // block header of the 40-word block
    struct Case {
        const char* where;
        std::vector<std::size_t> cuts;
    };
    const std::vector<Case> cases{
        {"whole", {}},
        {"inside the sync word", {pkg1 + 2}},
        {"inside the package header", {pkg1 + 9}},
        {"inside a block header", {block3 + 5}},
        {"inside a payload", {block3 + 12 + 77}},
        {"on a package boundary", {pkg1 + 20 + 12 + 16 + 172}},
        {"on a block boundary", {block3}},
        {"after a zero-length block header", {pkg1 + 20 + 12}},
        {"every byte", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> cuts = c.cuts;
        if (std::string(c.where) == "every byte") {
            for (std::size_t i = 1; i < stream.size(); ++i) {
                cuts.push_back(i);
            }
        }
        StateEngineRD_Vorn engine;
        EXPECT_EQ(expectedRecords(), decode(engine, stream, cuts)) << c.where;
        expectStreamCounters(engine);
    }

    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        while (true) {
            at += 1 + random() % 60;
            if (at >= stream.size()) {
                break;
            }
            cuts.push_back(at);
        }
        StateEngineRD_Vorn engine;
        EXPECT_EQ(expectedRecords(), decode(engine, stream, cuts)) << "round " << round;
        expectStreamCounters(engine);
    }
}

TEST(StateEngineTest, CutPayloadComesFromTheAssemblyStoreAndStopsTheCall) {
    std::vector<uint8_t> stream =
        devicePackage(0, 10, 1, {{1, 0, 0x100, payload(8, 0)}, {2, 0, 0x200, payload(2, 0x50)}});
    StateEngineRD_Vorn engine;
    MemoryReadBuffer buffer;
    std::vector<Seq_t> out;
    buffer.fill(stream.data(), 40);  // 8 bytes into the first payload
    engine.process(buffer, out, 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0u, buffer.size());

    buffer.fill(stream.data() + 40, stream.size() - 40);
    engine.process(buffer, out, 0);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(payload(8, 0), copyOf(out[0]).bytes);
    const uint8_t* begin = buffer.data();
    EXPECT_FALSE(out[0].data >= begin && out[0].data < begin + buffer.storageSize());
    EXPECT_EQ(24u, buffer.position());  // right after the assembled block
    EXPECT_EQ(stream.size() - 40, buffer.size());

    out.clear();
    engine.process(buffer, out, 0);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(begin + 24 + 12, out[0].data);  // in place
    EXPECT_EQ(0u, buffer.size());
}

TEST(StateEngineTest, ZeroLengthBlockEndingAReadIsHandedOnInThatCall) {
    const std::vector<uint8_t> stream =
        devicePackage(0, 10, 1, {{1, 0, 0x100, {}}, {2, 0, 0x200, payload(1, 9)}});
    StateEngineRD_Vorn engine;
    MemoryReadBuffer buffer;
    std::vector<Seq_t> out;
    buffer.fill(stream.data(), 32);
    engine.process(buffer, out, 0);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0u, out[0].length);
    EXPECT_EQ(buffer.data() + 32, out[0].data);
    out.clear();
    buffer.fill(stream.data() + 32, stream.size() - 32);
    engine.process(buffer, out, 0);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(2, out[0].id);
}

TEST(StateEngineTest, BrokenPartialSyncByteIsNotLookedAtAgain) {
    std::vector<uint8_t> stream{0x47};
    append(stream, devicePackage(0, 10, 1, {{1, 0, 0x100, {}}}));
    append(stream, devicePackage(0, 11, 2, {{2, 0, 0x100, {}}}));
    StateEngineRD_Vorn engine;
    const auto records = decode(engine, stream);
    // 47 47 5A 00 00 misses the first sync word; the second package decodes.
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(2, records[0].id);
}

uint64_t lossAfter(const std::vector<std::pair<uint32_t, uint16_t>>& packages) {
    std::vector<uint8_t> stream;
    uint64_t ts = 1;
    for (const auto& p : packages) {
        append(stream, devicePackage(p.first, ts++, p.second, {{0, 0, 0, payload(1, 0)}}));
    }
    StateEngineRD_Vorn engine;
    decode(engine, stream);
    return engine.getStatistics(IOPROTO_TCP).packageLossCounter +
           engine.getStatistics(IOPROTO_UDP).packageLossCounter;
}

TEST(StateEngineTest, PackageCounterCheck) {
    struct Case {
        std::vector<std::pair<uint32_t, uint16_t>> packages;  // stream flag, counter
        uint64_t lost;
    };
    const std::vector<Case> cases{
        {{{0, 7}, {0, 10}}, 2},
        {{{0, 7}, {0, 8}, {0, 12}}, 3},
        {{{0, 65535}, {0, 0}}, 0},
        {{{0, 7}, {0, 5}}, 0},
        {{{0, 7}, {kData, 100}, {0, 8}}, 0},
        {{{kData, 7}, {kData, 9}}, 1},
        {{{0, 0}, {0, 32768}}, 0},  // a jump of 32768 reads as negative
        {{{0, 0}, {0, 32767}}, 32766},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.lost, lossAfter(c.packages)) << c.packages.size() << " packages";
    }

    test::LogCapture log;
    EXPECT_EQ(0u, lossAfter({{0, 7}, {0, 7}}));
    EXPECT_TRUE(log.contains("Illegal package counter (delta = 0): 7, packageLossCounter=0"));
}

TEST(StateEngineTest, TimeStampGoingBackWithinTheLimitIsRejected) {
    test::LogCapture log;
    // The rejected header holds a sync word in its time stamp: the search restarts inside it
    // and finds the package that begins there.
    std::vector<uint8_t> stream = devicePackage(0, 0x300005A48ull, 1, {{1, 0, 0x100, {}}});
    test::RecordBytes rejected;
    rejected.u32(0x00005A47).u32(3).u64(0x0000000300005A47ull).u16(9).u16(0);  // 1 tick back
    rejected.u32(0x10).u16(2).u16(0);  // the rest of the hidden package's header
    rejected.u16(0x77).u16(0).u32(0).u32(0x40);
    append(stream, rejected.bytes);
    StateEngineRD_Vorn engine;
    const auto records = decode(engine, stream);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(0x77, records[1].id);
    EXPECT_EQ(0x0000001000000009ll, records[1].timeStamp);
    EXPECT_TRUE(log.contains(
        "Found package timestamp within fragment assembly limit. This is likely due to fragment "
        "loss and ID mixing."));
    EXPECT_TRUE(log.contains("Package length: 12, time stamp: 12884924999, count 9"));
    EXPECT_EQ(2u, engine.getStatistics(IOPROTO_TCP).packagesReceived);

    struct Case {
        int64_t back;
        bool accepted;
    };
    const Case cases[] = {{1, false}, {108000000000LL, false}, {108000000001LL, true}, {0, true}};
    for (const Case& c : cases) {
        const uint64_t t = 200000000000ull;
        std::vector<uint8_t> s = devicePackage(0, t, 1, {{1, 0, 0, {}}});
        append(s, devicePackage(0, t - c.back, 2, {{2, 0, 0, {}}}));
        StateEngineRD_Vorn e;
        EXPECT_EQ(c.accepted ? 2u : 1u, decode(e, s).size()) << c.back;
    }

    // The streams are checked apart: a data package far behind the command stream passes.
    std::vector<uint8_t> s = devicePackage(0, 5000, 1, {{1, 0, 0, {}}});
    append(s, devicePackage(kData, 10, 1, {{2, 0, 0, {}}}));
    StateEngineRD_Vorn e;
    EXPECT_EQ(2u, decode(e, s).size());
}

// Records and command-stream loss after a first package (time stamp 1e6, counter 1) and then
// packages of the given time stamp steps and counters.
struct JumpResult {
    std::size_t records;
    uint64_t lost;
};
JumpResult afterJumps(const std::vector<std::pair<int64_t, uint16_t>>& steps) {
    uint64_t ts = 1000000;
    std::vector<uint8_t> s = devicePackage(0, ts, 1, {{1, 0, 0x100, {}}});
    for (const auto& step : steps) {
        ts += static_cast<uint64_t>(step.first);
        append(s, devicePackage(0, ts, step.second, {{2, 0, 0x100, {}}}));
    }
    StateEngineRD_Vorn engine;
    const std::size_t records = decode(engine, s).size();
    return {records, engine.getStatistics(IOPROTO_TCP).packageLossCounter};
}

TEST(StateEngineTest, HeaderJumpingFarAheadIsRefused) {
    test::LogCapture log;
    {
        // After an illegal-address answer the sync search finds a header inside the next
        // block's payload, stamped 2^56: refused, counted lost, logged once; the next package
        // of the stream decodes.
        std::vector<uint8_t> s = test::illegalAddressAnswerWithJunk();
        append(s, devicePackage(0, 2901, 2, {{0x55, 0x1, 0x1001, payload(1, 9)}}, 10));
        StateEngineRD_Vorn engine;
        const auto records = decode(engine, s);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(0x55, records[0].id);
        EXPECT_EQ(2901, records[0].timeStamp);
        const IOStatistics cmd = engine.getStatistics(IOPROTO_TCP);
        EXPECT_EQ(2u, cmd.packagesReceived);
        EXPECT_EQ(1u, cmd.packageLossCounter);
        EXPECT_EQ(1u, log.count("Found package timestamp too far ahead of its stream. This is "
                                "likely a package header inside corrupt data."));
        EXPECT_TRUE(log.contains("Package length: 12, time stamp: 72057594037927936, count 4660"));
    }
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, uint16_t>> steps;  // time stamp step, counter
        JumpResult expected;
    };
    const Case cases[] = {
        {"at the limit", {{36000000000LL, 7}}, {2, 5}},
        {"past the limit", {{36000000001LL, 7}}, {1, 1}},
        // A long quiet spell: the stream's next package counter vouches for the time stamp.
        {"next counter", {{1000000000000000LL, 2}}, {2, 0}},
        // A clock that really moved on while a package was lost: the package after the refused
        // one continues it and is taken up; the three missing and the refused one count lost.
        {"clock moved on", {{1000000000000LL, 5}, {100, 6}}, {2, 4}},
        {"not vouched for by a later time", {{1000000000000LL, 5}, {-100, 6}}, {1, 2}},
        // Two refused in a row, then the stream goes on.
        {"junk twice",
         {{1000000000000LL, 0x1234}, {1000000000000LL, 0x4321}, {-1999999999990LL, 2}},
         {2, 2}},
    };
    for (const Case& c : cases) {
        const JumpResult r = afterJumps(c.steps);
        EXPECT_EQ(c.expected.records, r.records) << c.name;
        EXPECT_EQ(c.expected.lost, r.lost) << c.name;
    }
    EXPECT_EQ(1u + 4u, log.count("Found package timestamp too far ahead of its stream."));

    // The first package of a stream has nothing to be measured against.
    StateEngineRD_Vorn fresh;
    EXPECT_EQ(1u, decode(fresh, devicePackage(0, 1ull << 56, 9, {{1, 0, 0x100, {}}})).size());
}

// A refused header says nothing about the other stream: it neither holds the stream back nor
// drops the rest of the read.
TEST(StateEngineTest, RefusedHeaderDrivesNoInterleave) {
    const int64_t t = 100000000000LL;
    std::vector<uint8_t> s = devicePackage(kData, t, 1, {{1, 0, 0xC000, {}}}, 5);
    // 40e9 ticks back: refused; measured against the other stream it would be dropped data.
    append(s, devicePackage(kData, t - 40000000000LL, 2, {{2, 0, 0xC000, {}}}, 6));
    append(s, devicePackage(kData, t + 1, 3, {{3, 0, 0xC000, {}}}, 5));
    test::LogCapture log;
    StateEngineRD_Vorn engine;
    engine.setOtherStream(true, t + 1, 5);
    const auto records = decode(engine, s);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(3, records[1].id);
    EXPECT_FALSE(log.contains("!!!! Dropped data"));
}

TEST(StateEngineTest, HostileTimeStampsWrapInsteadOfOverflowing) {
    // INT64_MIN after INT64_MAX: the wrapped difference is +1, accepted.
    std::vector<uint8_t> s = devicePackage(0, 0x7FFFFFFFFFFFFFFFull, 1, {{1, 0, 0, {}}});
    append(s, devicePackage(0, 0x8000000000000000ull, 2, {{2, 0, 0, {}}}));
    StateEngineRD_Vorn engine;
    EXPECT_EQ(2u, decode(engine, s).size());
    // The interleave difference INT64_MAX - INT64_MIN wraps to -1: held back, then decoded.
    StateEngineRD_Vorn other;
    other.setOtherStream(true, INT64_MAX, 77);
    EXPECT_EQ(1u,
              decode(other, devicePackage(0, 0x8000000000000000ull, 1, {{3, 0, 0, {}}})).size());
}

TEST(StateEngineTest, FramingErrors) {
    test::LogCapture log;
    {
        // Discard: counted, nothing handed on.
        StateEngineRD_Vorn engine;
        EXPECT_TRUE(
            decode(engine, devicePackage(kDataDiscard, 1, 1, {{1, 0, 0, payload(2, 0)}})).empty());
        EXPECT_EQ(1u, engine.getStatistics(IOPROTO_UDP).packagesReceived);
        EXPECT_EQ(20u + 12 + 8, engine.getStatistics(IOPROTO_UDP).bytesReceived);
    }
    {
        // Illegal address space: the rest of the package is dropped, the next one decodes.
        std::vector<uint8_t> s = devicePackage(
            0, 1, 1, {{0x12, 0x8, 0x1002, payload(2, 0)}, {0x13, 0, 0x1000, payload(1, 0)}});
        append(s, devicePackage(0, 2, 2, {{0x14, 0, 0x1000, payload(1, 0)}}));
        StateEngineRD_Vorn engine;
        const auto records = decode(engine, s);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(0x14, records[0].id);
        EXPECT_TRUE(log.contains(
            "Detected access to illegal address space on FW. Block header: 8, 0x00001002."));
    }
    {
        // The package ends inside its block: logged, nothing handed on, the next decodes.
        std::vector<uint8_t> s = devicePackage(0, 1, 1, {{1, 0, 0x100, payload(2, 0)}}, 0, 4);
        const std::size_t packageEnd = 20 + 16;
        append(s, devicePackage(0, 2, 2, {{2, 0, 0x100, {}}}));
        StateEngineRD_Vorn engine;
        const auto records = decode(engine, s, {packageEnd});
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(2, records[0].id);
        EXPECT_TRUE(
            log.contains("Illegal block size detected. Package ended before the block end."));
    }
    {
        // The same block past its package end inside one read.
        StateEngineRD_Vorn engine;
        MemoryReadBuffer buffer;
        buffer.fill(devicePackage(0, 1, 1, {{1, 0, 0x100, payload(2, 0)}}, 0, 4));
        std::vector<Seq_t> out;
        test::expectThrowText<QVIOInternalException>(
            [&] { engine.process(buffer, out, 0); },
            "Illegal package size. Please ensure that the firmware is up-to-date. Use the tool "
            "'Firmware upgrade'.");
        EXPECT_TRUE(
            log.contains("Illegal package size detected. Package size 20 is larger "
                         "than 16 specified in header."));
    }
    {
        // A block header beyond the package length.
        std::vector<uint8_t> s = devicePackage(0, 1, 1, {{1, 0, 0x100, {}}}, 0, 2);
        append(s, devicePackage(0, 2, 2, {{2, 0, 0x100, {}}}));
        StateEngineRD_Vorn engine;
        const auto records = decode(engine, s);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(2, records[0].id);
        EXPECT_TRUE(log.contains("Found block header outside package."));
    }
    StateEngineRD_Vorn engine;
    for (uint32_t which : {0u, 3u}) {
        test::expectThrowText<QVIOException>(
            [&] { engine.getStatistics(static_cast<IOProtoType_enum>(which)); },
            "Illegal protocol for statistics.");
    }
}

TEST(StateEngineTest, OverlongPackageResynchronisesInsideItsHeader) {
    for (bool cutHeader : {false, true}) {
        test::LogCapture log;
        // Length 0x10001 words; its payload would swallow the next package.
        std::vector<uint8_t> s = devicePackage(0, 1, 1, {{1, 0, 0x100, payload(4, 0)}}, 0, 0x10001);
        append(s, devicePackage(0, 2, 2, {{2, 0, 0x200, payload(1, 0)}}));
        StateEngineRD_Vorn engine;
        const auto records = decode(
            engine, s, cutHeader ? std::vector<std::size_t>{10} : std::vector<std::size_t>{});
        ASSERT_EQ(1u, records.size()) << cutHeader;
        EXPECT_EQ(2, records[0].id);
        EXPECT_EQ(1u, engine.getStatistics(IOPROTO_TCP).packagesReceived);
        EXPECT_TRUE(log.contains("Package length: 262148, time stamp: 1, count 1"));
    }
    // 0x10000 words is still a package.
    std::vector<uint8_t> big = devicePackage(0, 1, 1, {{1, 0, 0x100, payload(0xFFFD, 0)}});
    StateEngineRD_Vorn engine;
    EXPECT_EQ(1u, decode(engine, big, {5000, 100000}).size());
}

TEST(StateEngineTest, InterleaveWithTheOtherStream) {
    const std::vector<uint8_t> s =
        devicePackage(kData, 1000, 1, {{1, 0, 0xC000, payload(2, 0)}}, /*orthogonal=*/5);
    {
        // The other stream lags: return right after the header.
        StateEngineRD_Vorn engine;
        engine.setOtherStream(true, 999, 4);
        MemoryReadBuffer buffer;
        buffer.fill(s);
        std::vector<Seq_t> out;
        engine.process(buffer, out, 0);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(20u, buffer.position());
        EXPECT_EQ(s.size(), buffer.size());
        engine.setOtherStream(true, 1000, 4);
        engine.process(buffer, out, 0);
        EXPECT_EQ(1u, out.size());
        EXPECT_EQ(0u, buffer.size());
    }
    test::LogCapture log;
    {
        StateEngineRD_Vorn engine;
        engine.setOtherStream(true, 1000 + 36000000001LL, 4);
        std::vector<uint8_t> two = s;
        append(two, devicePackage(kData, 1001, 2, {{2, 0, 0xC000, {}}}, 5));
        EXPECT_TRUE(decode(engine, two).empty());  // the rest of the read is dropped
        EXPECT_TRUE(log.contains("!!!! Dropped data 36000000001"));
        EXPECT_EQ(0u, engine.state());
    }
    {
        StateEngineRD_Vorn engine;
        engine.setOtherStream(true, 1000 + 18000000001LL, 4);
        EXPECT_EQ(1u, decode(engine, s).size());
        EXPECT_TRUE(log.contains("!!!! Too big delta between TCP and UDP data 18000000001"));
    }
    {
        // An orthogonal count equal to the other stream's counter checks nothing.
        StateEngineRD_Vorn engine;
        engine.setOtherStream(true, 0, 5);
        EXPECT_EQ(1u, decode(engine, s).size());
    }
}

TEST(StateEngineTest, HeaderLinesAndHexDumps) {
    uint8_t bytes[16] = {};
    storeLE<uint32_t>(bytes, 0x10000003);
    storeLE<uint64_t>(bytes + 4, 5);
    storeLE<uint16_t>(bytes + 12, 2);
    EXPECT_EQ("Package length: 12, time stamp: 5, count 2, orthogonal count 0, flags 0, version 1",
              packageHeaderText(PackageHeader::decode(bytes)));
    BlockHeader block;
    block.id = 18;
    block.flags = 8;
    block.lengthWords = 2;
    block.address = 4098;
    EXPECT_EQ("Block request length: 8, address: 0x00001002, id: 0x0012, flags: 0x0008",
              blockHeaderText(block));

    const std::vector<uint8_t> thirty = countingBytes(30);
    EXPECT_EQ("#19 1a 1b 1c 1d", hexDumpFrom(thirty.data(), thirty.size(), 25));
    const std::vector<uint8_t> three = countingBytes(300);
    std::string expected;
    for (int line = 0; line < 10; ++line) {
        char label[16];
        std::snprintf(label, sizeof(label), "0x%04x:", line * 20);
        expected += label;
        for (int i = 0; i < 20; ++i) {
            char b[8];
            std::snprintf(b, sizeof(b), "%c%02x", line == 0 && i == 0 ? '#' : ' ',
                          (line * 20 + i) & 0xFF);
            expected += b;
        }
        expected += "\n";
    }
    EXPECT_EQ(expected, hexDumpFrom(three.data(), three.size(), 0));
    EXPECT_NE(std::string::npos, expected.find("0x00b4:"));

    // Around the position: 19 blank places line the first label up, the storage size bounds
    // the window.
    EXPECT_EQ(std::string(57, ' ') +
                  "0x0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13\n"
                  "0x0014: 14 15 16 17 18#19 1a 1b 1c 1d",
              hexDumpAround(thirty.data(), thirty.size(), 25));
    const std::string around = hexDumpAround(three.data(), three.size(), 150);
    EXPECT_EQ(0u, around.find(" 32 33"));  // from 50
    EXPECT_NE(std::string::npos, around.find("\n0x003c: 3c"));
    EXPECT_NE(std::string::npos, around.find("#96"));
    EXPECT_EQ(std::string::npos, around.find("0x00fa:"));  // up to 249
    EXPECT_NE(std::string::npos, around.find("0x00f0:"));

    // A length of 0 is logged with the dump of the storage, not of the valid bytes only.
    test::LogCapture log;
    StateEngineRD_Vorn engine;
    decode(engine, devicePackage(0, 1, 1, {}, 0, 0));
    EXPECT_TRUE(log.contains("Package length: 0, time stamp: 1, count 1"));
    EXPECT_TRUE(log.contains("0x0000: 47 5a 00 00#00"));
}

}  // namespace
}  // namespace talvo
