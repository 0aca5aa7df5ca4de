/*
 * Tests how APINodeVisitor turns one node's values into a client record in a byte packet, and how
 * much of the node's backlog it consumes. The tests expect every record to start with a
 * little-endian head (u16 type code, u32 entry count, u16 path length, path bytes) followed by
 * entries whose layout depends on the node's value type. The helper write() runs the visitor over
 * a node with a byte budget, a single flag and a time-stamp flag, then returns the packet together
 * with the visitor's lastTimestamp. With the single flag set, the current value is written and
 * sentIndex is left alone. Otherwise pending entries are streamed from sentIndex and it advances
 * by the number written, so repeated calls resume where the last one stopped. Byte budgets decide
 * how many entries fit, except for the record types that are shown going out whole regardless.
 */
#include "nodes/APINodeVisitor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/RecordBytes.h"

namespace talvo {
namespace {

using test::LogCapture;
using test::RecordBytes;

// The record head: code, count, path.
RecordBytes head(uint16_t code, uint32_t count, const std::string& path) {
    RecordBytes r;
    // The head is 8 + L bytes for a path of L bytes, so "/DEV1/D" (L = 7) gives 15. Budgets in the
    // tests below are built from that figure.
    r.u16(code).u32(count).u16(static_cast<uint16_t>(path.size())).text(path);
    return r;
}

// Bundles the packet bytes with the visitor's lastTimestamp, so tests can check both after the
// visitor is gone.
struct Written {
    std::vector<uint8_t> bytes;
    uint64_t lastTimestamp;
};

// The visitor does all its work while it is being constructed, since nothing else is called on it
// before the packet is read. The packet is copied out only after that. The single flag selects the
// current value instead of the pending entries, and ts selects the time-stamped record codes.
Written write(NodeBase& node, uint64_t maxBytes, bool single, bool ts) {
    std::vector<uint8_t> packet;
    APINodeVisitor visitor(node, packet, maxBytes, single, ts);
    return {packet, visitor.lastTimestamp};
}

// A 64 KiB budget, large enough that the small records in these tests are never split.
constexpr uint64_t kBudget = 0x10000;

template <class T>
Node<T> node(const std::string& path = "/DEV1/X") {
    // The default path "/DEV1/X" is 7 bytes, giving a 15-byte head. The remaining constructor
    // arguments are the same in every test.
    return Node<T>(path, 0x10, 0, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Numbers

TEST(NumberRecords, StreamedWithinTheBudget) {
    auto n = node<doubleDeviceAll>("/DEV1/D");  // L = 7
    n.pending = {{10, 1.5}, {11, 2.5}, {12, 3.5}};
    // Plain doubles use code 1 with 8-byte entries. 25 bytes of room hold three entries, so the
    // record is 15 + 24 = 39 bytes.
    const Written plain = write(n, 40, false, false);  // (40 - 15) / 8 = 3 entries
    RecordBytes expected = head(1, 3, "/DEV1/D");
    expected.f64(1.5).f64(2.5).f64(3.5);
    EXPECT_EQ(plain.bytes, expected.bytes);
    EXPECT_EQ(plain.bytes.size(), 39u);
    // lastTimestamp is the last written entry's stamp (12), even though plain records carry no
    // stamps.
    EXPECT_EQ(plain.lastTimestamp, 12u);
    EXPECT_EQ(n.sentIndex, 3u);

    // Resetting sentIndex re-queues the same pending entries for the time-stamped pass.
    n.sentIndex = 0;
    // Stamped doubles use code 32 with a u64 stamp before each value, 16 bytes per entry. 25 / 16
    // leaves room for only the first entry.
    const Written stamped = write(n, 40, false, true);  // (40 - 15) / 16 = 1 entry
    RecordBytes one = head(32, 1, "/DEV1/D");
    one.u64(10).f64(1.5);
    EXPECT_EQ(stamped.bytes, one.bytes);
    EXPECT_EQ(n.sentIndex, 1u);
    // The next call resumes at sentIndex 1 and sends the remaining two entries under a fresh head.
    const Written rest = write(n, kBudget, false, true);
    RecordBytes two = head(32, 2, "/DEV1/D");
    two.u64(11).f64(2.5).u64(12).f64(3.5);
    EXPECT_EQ(rest.bytes, two.bytes);
    EXPECT_TRUE(n.allPendingSent());
}

TEST(NumberRecords, NoRoomForAnEntryWritesNothing) {
    auto n = node<doubleDeviceAll>("/DEV1/D");
    n.pending = {{10, 1.5}};
    // A budget of exactly the head size leaves no room for an 8-byte entry. Nothing is written,
    // not even an empty head.
    EXPECT_TRUE(write(n, 15, false, false).bytes.empty());  // maxBytes = L + 8
    EXPECT_TRUE(write(n, 3, false, false).bytes.empty());   // smaller than the head
    // A write that produced nothing consumes nothing from the backlog.
    EXPECT_EQ(n.sentIndex, 0u);
}

// Integer types are widened to 64 bits under code 2, or 33 with stamps. Floating types go out as
// f64 under code 1 or 32. Each case is run once in each form.
TEST(NumberRecords, SingleValuesOfEveryNumericType) {
    struct Case {
        std::string name;
        // run takes the time-stamp flag, so one closure produces both the plain and the stamped
        // record.
        std::function<Written(bool)> run;
        RecordBytes plain;
        RecordBytes stamped;
    };
    auto i32 = node<int32DeviceAll>();
    i32.current = {7, -5};
    auto u32 = node<uint32DeviceAll>();
    // 0xFFFFFFFF must come out as 4294967295, not -1, so an unsigned 32-bit value is zero-extended
    // when widened.
    u32.current = {7, 0xFFFFFFFFu};
    auto u64 = node<uint64DeviceAll>();
    // A value with the top bit set still goes out under code 2 as its raw 64-bit pattern.
    u64.current = {7, 0x8000000000000001ull};
    auto f = node<floatDeviceAll>();
    // 0.25 is exact in float, so widening to f64 gives byte-identical output.
    f.current = {7, 0.25f};
    auto freq = node<FreqNodeDeviceVorn>();
    freq.current = {7, 1e6};
    auto box = node<BoxcarDeviceVorn>();
    box.current = {7, -3.5};
    auto au = node<AuDeviceVorn>();
    au.current.timestamp = 7;
    au.current.value = 4.0;
    // The lambdas capture the nodes by reference, so the visitor writes the nodes configured above
    // rather than copies.
    std::vector<Case> cases = {
        {"int32", [&](bool ts) { return write(i32, kBudget, true, ts); },
         head(2, 1, "/DEV1/X").i64(-5), head(33, 1, "/DEV1/X").u64(7).i64(-5)},
        {"uint32", [&](bool ts) { return write(u32, kBudget, true, ts); },
         head(2, 1, "/DEV1/X").i64(4294967295ll), head(33, 1, "/DEV1/X").u64(7).i64(4294967295ll)},
        {"uint64", [&](bool ts) { return write(u64, kBudget, true, ts); },
         head(2, 1, "/DEV1/X").u64(0x8000000000000001ull),
         head(33, 1, "/DEV1/X").u64(7).u64(0x8000000000000001ull)},
        {"float", [&](bool ts) { return write(f, kBudget, true, ts); },
         head(1, 1, "/DEV1/X").f64(0.25), head(32, 1, "/DEV1/X").u64(7).f64(0.25)},
        {"freq", [&](bool ts) { return write(freq, kBudget, true, ts); },
         head(1, 1, "/DEV1/X").f64(1e6), head(32, 1, "/DEV1/X").u64(7).f64(1e6)},
        {"boxcar", [&](bool ts) { return write(box, kBudget, true, ts); },
         head(1, 1, "/DEV1/X").f64(-3.5), head(32, 1, "/DEV1/X").u64(7).f64(-3.5)},
        {"au", [&](bool ts) { return write(au, kBudget, true, ts); },
         head(1, 1, "/DEV1/X").f64(4.0), head(32, 1, "/DEV1/X").u64(7).f64(4.0)},
    };
    for (const Case& c : cases) {
        const Written plain = c.run(false);
        EXPECT_EQ(plain.bytes, c.plain.bytes) << c.name;
        EXPECT_EQ(plain.lastTimestamp, 0u) << c.name;  // a get reports no time stamp
        // The stamped form puts the current value's stamp, 7, ahead of the value.
        EXPECT_EQ(c.run(true).bytes, c.stamped.bytes) << c.name;
    }
    // Get mode only reads the current value and leaves the pending cursor untouched.
    EXPECT_EQ(i32.sentIndex, 0u);
}

// ---------------------------------------------------------------------------------------------
// Fixed-size samples

TEST(SampleRecords, EntriesCarryTheirOwnTimeStampsInEitherForm) {
    // Each demodulator entry is 64 bytes: a stamp, four f64, two u32 and two more f64.
    auto demod = node<SingleDemodDeviceVorn>();
    demod.pending = {{1, 0.5, -0.5, 1e3, 0.25, 0xA, 0xB, 1.0, -1.0},
                     {2, 1.5, -1.5, 2e3, 0.75, 0xC, 0xD, 2.0, -2.0}};
    // The demodulator code is 3 in both forms, because the entry always carries its own stamp.
    RecordBytes expected = head(3, 2, "/DEV1/X");
    expected.u64(1).f64(0.5).f64(-0.5).f64(1e3).f64(0.25).u32(0xA).u32(0xB).f64(1.0).f64(-1.0);
    expected.u64(2).f64(1.5).f64(-1.5).f64(2e3).f64(0.75).u32(0xC).u32(0xD).f64(2.0).f64(-2.0);
    const Written w = write(demod, kBudget, false, true);
    EXPECT_EQ(w.bytes, expected.bytes);
    EXPECT_EQ(w.lastTimestamp, 2u);
    demod.sentIndex = 0;
    // After rewinding, the unstamped pass must produce the same bytes as the stamped one.
    EXPECT_EQ(write(demod, kBudget, false, false).bytes, expected.bytes);

    auto aux = node<AuxInNodeDeviceVorn>();
    // Aux-input records use code 5: a stamp and two f64 per entry, even in a get.
    aux.current = {5, 1.25, -2.5};
    EXPECT_EQ(write(aux, kBudget, true, false).bytes,
              head(5, 1, "/DEV1/X").u64(5).f64(1.25).f64(-2.5).bytes);

    auto dio = node<DioNodeDeviceVorn>();
    // Digital I/O records use code 6: a stamp and two u32.
    dio.current = {6, 0xF0F0, 0};
    EXPECT_EQ(write(dio, kBudget, true, true).bytes,
              head(6, 1, "/DEV1/X").u64(6).u32(0xF0F0).u32(0).bytes);

    auto cnt = node<CntDeviceAll>();
    // Counter records use code 46: a stamp, a u32, a u16 and a trailing u16, 16 bytes in all.
    cnt.pending = {{8, 77, 0x1234, 0}};
    EXPECT_EQ(write(cnt, kBudget, false, false).bytes,
              head(46, 1, "/DEV1/X").u64(8).u32(77).u16(0x1234).u16(0).bytes);

    auto imp = node<ImpedanceDeviceAll>();
    // Impedance records use code 68: a stamp, four f64, two u32 and four more f64.
    imp.pending = {{9, 1, 2, 3, 0, 0x55, 0x66, 4, 5, 6, 7}};
    EXPECT_EQ(write(imp, kBudget, false, false).bytes, head(68, 1, "/DEV1/X")
                                                           .u64(9)
                                                           .f64(1)
                                                           .f64(2)
                                                           .f64(3)
                                                           .f64(0)
                                                           .u32(0x55)
                                                           .u32(0x66)
                                                           .f64(4)
                                                           .f64(5)
                                                           .f64(6)
                                                           .f64(7)
                                                           .bytes);
}

TEST(SampleRecords, StreamingSplitsAtTheBudget) {
    auto demod = node<SingleDemodDeviceVorn>("/DEV1/D");
    // resize default-constructs five samples; only their stamps are set, to 100 through 104.
    demod.pending.resize(5);
    for (uint64_t i = 0; i < 5; ++i)
        demod.pending[i].timestamp = 100 + i;
    // 206 bytes hold the head plus two 64-byte entries (143). A third entry would need 207.
    const uint64_t budget = 15 + 2 * 64 + 63;  // room for two entries
    const Written first = write(demod, budget, false, true);
    EXPECT_EQ(first.bytes.size(), 15u + 128u);
    EXPECT_EQ(first.lastTimestamp, 101u);
    EXPECT_EQ(demod.sentIndex, 2u);
    // The middle call sends entries 2 and 3, which leaves only entry 4 for the last call.
    write(demod, budget, false, true);
    const Written last = write(demod, budget, false, true);
    EXPECT_EQ(last.bytes.size(), 15u + 64u);
    EXPECT_EQ(last.lastTimestamp, 104u);
    EXPECT_TRUE(demod.allPendingSent());
    // With the backlog exhausted, a further call writes nothing rather than a zero-count record.
    EXPECT_TRUE(write(demod, budget, false, true).bytes.empty());
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(TextRecords, CurrentValueAndPendingTexts) {
    auto s = node<StringDeviceAll>();
    // Text records use code 7, or 38 with stamps. Each entry is a u32 byte count followed by the
    // bytes, with no terminator.
    s.current = StringDeviceAll(4, "abc");
    EXPECT_EQ(write(s, kBudget, true, false).bytes, head(7, 1, "/DEV1/X").u32(3).text("abc").bytes);
    // No texts are pending yet, so the streaming call writes the current value, and lastTimestamp
    // reports its stamp, 4.
    const Written stamped = write(s, kBudget, false, true);
    EXPECT_EQ(stamped.bytes, head(38, 1, "/DEV1/X").u64(4).u32(3).text("abc").bytes);
    EXPECT_EQ(stamped.lastTimestamp, 4u);

    // Once texts are pending, streaming sends those instead of the current value.
    s.pending = {StringDeviceAll(5, "x"), StringDeviceAll(6, "yz")};
    const Written w = write(s, kBudget, false, true);
    EXPECT_EQ(w.bytes,
              head(38, 2, "/DEV1/X").u64(5).u32(1).text("x").u64(6).u32(2).text("yz").bytes);
    EXPECT_EQ(s.sentIndex, 2u);
    EXPECT_EQ(w.lastTimestamp, 6u);

    auto label = node<PresetLabelDeviceAll>();
    // Preset labels, board versions, firmware log lines and IPv4 texts all produce the same code-7
    // text layout as plain strings.
    label.current.label = "L1";
    EXPECT_EQ(write(label, kBudget, true, false).bytes,
              head(7, 1, "/DEV1/X").u32(2).text("L1").bytes);
    auto board = node<BoardVersionDeviceAll>();
    board.current.text = "5.2";
    EXPECT_EQ(write(board, kBudget, true, false).bytes,
              head(7, 1, "/DEV1/X").u32(3).text("5.2").bytes);
    auto fw = node<FwLogDeviceVorn>();
    // Firmware log entries are streamed from pending even though the record carries no stamps.
    fw.pending = {{3, "boot"}};
    EXPECT_EQ(write(fw, kBudget, false, false).bytes,
              head(7, 1, "/DEV1/X").u32(4).text("boot").bytes);
    auto ip = node<Ip4DeviceAll>();
    ip.current = Ip4DeviceAll(1, "10.0.0.1");
    EXPECT_EQ(write(ip, kBudget, true, false).bytes,
              head(7, 1, "/DEV1/X").u32(8).text("10.0.0.1").bytes);
}

TEST(TextRecords, TextLargerThanTheBudgetGoesOutInARecordOfItsOwnSize) {
    // Path of 10 bytes and a 3-byte text need 25 bytes; with a budget of 24 the record is still
    // written whole instead of failing the session.
    auto s = node<StringDeviceAll>("/DEV1/ABCD");
    s.current = StringDeviceAll(1, "abc");
    // The head is 8 + 10 = 18 bytes and the entry is 4 + 3 = 7 bytes, so a budget of 25 fits the
    // record exactly.
    EXPECT_EQ(write(s, 25, true, false).bytes.size(), 25u);
    // One byte short of the record, which must still come out unchanged rather than be dropped.
    const Written tight = write(s, 24, true, false);
    EXPECT_EQ(tight.bytes, head(7, 1, "/DEV1/ABCD").u32(3).text("abc").bytes);
}

TEST(TextRecords, PendingTextsBeyondTheBudgetFollowInLaterRecords) {
    // Each 10-byte text costs 14 bytes with its count, so a budget of 15 + 28 fits the first two
    // texts.
    auto s = node<StringDeviceAll>("/DEV1/T");  // head 15 bytes
    s.pending = {StringDeviceAll(1, std::string(10, 'a')), StringDeviceAll(2, std::string(10, 'b')),
                 StringDeviceAll(3, std::string(100, 'c'))};
    const Written first = write(s, 15 + 28, false, false);  // two entries of 14 bytes
    EXPECT_EQ(first.bytes, head(7, 2, "/DEV1/T")
                               .u32(10)
                               .text(std::string(10, 'a'))
                               .u32(10)
                               .text(std::string(10, 'b'))
                               .bytes);
    // The stamps of streamed texts still reach lastTimestamp when the record is written without
    // them.
    EXPECT_EQ(first.lastTimestamp, 2u);
    EXPECT_FALSE(s.allPendingSent());
    // The 100-byte text needs 104 bytes after the head, more than the budget, so it is sent by
    // itself in the next record.
    const Written second = write(s, 15 + 28, false, false);  // larger than the budget, alone
    EXPECT_EQ(second.bytes, head(7, 1, "/DEV1/T").u32(100).text(std::string(100, 'c')).bytes);
    EXPECT_TRUE(s.allPendingSent());
}

// ---------------------------------------------------------------------------------------------
// Vector blocks, PWA waves, scope waves

TEST(VectorRecords, OneBlockPerRecordAndNothingForAGet) {
    auto v = node<VectorDeviceAll>();
    // Vector data is sent as blocks rather than as a single value.
    v.current.data = std::vector<uint8_t>(1500, 1);
    v.current.timestamp = 33;
    // pushCurrent queues the current data as pending blocks. For 1500 bytes, two are expected.
    v.pushCurrent();  // two blocks
    ASSERT_EQ(v.pending.size(), 2u);
    // Vector nodes give no record in get mode, so a get yields an empty packet.
    EXPECT_TRUE(write(v, kBudget, true, false).bytes.empty());
    // A 16-byte budget is below even the head plus a block, yet the first block is still written.
    const Written first = write(v, 16, false, false);  // no budget check
    // Code 67 layout: the stamp, a u16 block length, then exactly that many bytes of the block.
    RecordBytes expected = head(67, 1, "/DEV1/X");
    expected.u64(33).u16(v.pending[0].blockLength);
    expected.bytes.insert(expected.bytes.end(), v.pending[0].block.begin(),
                          v.pending[0].block.begin() + v.pending[0].blockLength);
    EXPECT_EQ(first.bytes, expected.bytes);
    EXPECT_EQ(first.lastTimestamp, 33u);
    EXPECT_EQ(v.sentIndex, 1u);
    // The second block needs a call of its own, since each record carries one block.
    write(v, 16, false, false);
    EXPECT_TRUE(v.allPendingSent());
}

// Builds a wave whose header bytes match the fixed fields that waveBytes writes. The two helpers
// only agree for waves made here.
PwaDeviceVorn wave(uint64_t ts, std::size_t bins) {
    PwaDeviceVorn w;
    w.timestamp = ts;
    w.header[3] = 1;     // bin format
    w.header[4] = 0x04;  // mode bit 2
    w.header[5] = 0x55;
    w.header[6] = 0x66;
    w.header[12] = 3;  // harmonic
    w.header[24] = 9;  // count B
    w.completionValue = 1234.5;
    w.flags = 0x81;
    w.completionByte = 42;
    for (std::size_t i = 0; i < bins; ++i)
        w.bins.push_back({0.5 * i, 1.0 * i, 2.0 * i, 7, 0});
    return w;
}

// Expected PWA record with code 8. The fixed part after the head is 48 bytes, and each bin adds 32
// (three f64 and two u32).
RecordBytes waveBytes(const std::string& path, const PwaDeviceVorn& w) {
    RecordBytes r = head(8, 1, path);
    // The 9 and the 0x66, 0x55 and 3 fields are the header bytes set in wave(), written as u64 and
    // u32 fields in that order. The bin count is taken from the wave.
    r.u64(w.timestamp).u64(9).u32(0x66).u32(0x55).u32(3).u32(static_cast<uint32_t>(w.bins.size()));
    // The first u8 is the bin-format byte and the second is mode bit 2 reduced to 1. Then come the
    // flags, the completion byte and a zero u32.
    r.f64(1234.5).u8(1).u8(1).u8(0x81).u8(42).u32(0);
    for (const PwaBin& b : w.bins)
        r.f64(b.axis).f64(b.value1).f64(b.value2).u32(7).u32(0);
    return r;
}

TEST(PwaRecords, WaveEntryAndBins) {
    auto p = node<PwaDeviceVorn>();
    p.current = wave(5, 1);
    // In get mode the current wave is written in the same layout as a streamed one.
    EXPECT_EQ(write(p, kBudget, true, false).bytes, waveBytes("/DEV1/X", p.current).bytes);
    p.pending.push_back(wave(6, 2));
    // Only the first pending wave is written, and its stamp, 6, becomes lastTimestamp.
    const Written w = write(p, kBudget, false, true);
    EXPECT_EQ(w.bytes, waveBytes("/DEV1/X", p.pending[0]).bytes);
    // 15 bytes of head + 48 fixed bytes = 63, written as 56 + 7. The two bins add 64.
    EXPECT_EQ(w.bytes.size(), 56u + 7u + 64u);
    EXPECT_EQ(w.lastTimestamp, 6u);
}

TEST(PwaRecords, WaveLargerThanTheBudgetIsStillSent) {
    auto p = node<PwaDeviceVorn>();
    // 2000 bins are 64000 bytes, roughly twice the 0x8000 budget.
    p.pending.push_back(wave(6, 2000));  // 64 kB of bins
    const Written w = write(p, 0x8000, false, false);
    // The whole wave still goes out in one record, and the backlog counts as sent.
    EXPECT_EQ(w.bytes.size(), 56u + 7u + 32u * 2000u);
    EXPECT_TRUE(p.allPendingSent());
}

// Builds one scope segment. Its data bytes are index * 16 + i, so segments from different
// positions are distinguishable in the output.
ScopeDeviceAll seg(uint32_t wave, uint32_t count, uint32_t index, uint64_t ts,
                   uint16_t length = 60) {
    ScopeDeviceAll s;
    s.length = length;
    s.valid = true;
    s.waveId = wave;
    s.segmentCount = count;
    s.segmentIndex = index;
    s.timestamp = ts;
    s.scopeFormat = 3;
    s.clockBase = 60e6;
    for (uint16_t i = 0; i < length; ++i)
        s.data[i] = static_cast<uint8_t>(index * 16 + i);
    return s;
}

// Expected code-35 record: a u16 format, an f64 clock base, the first segment's u16 length, then
// every segment's data back to back. The per-segment stamps and ids are not written.
RecordBytes scopeBytes(const std::string& path, const std::vector<ScopeDeviceAll>& segments) {
    RecordBytes r = head(35, static_cast<uint32_t>(segments.size()), path);
    r.u16(3).f64(60e6).u16(segments[0].length);
    for (const auto& s : segments) {
        r.bytes.insert(r.bytes.end(), s.data.begin(), s.data.begin() + s.length);
    }
    return r;
}

TEST(ScopeRecords, ConsecutiveSegmentsOfOneWavePerRecord) {
    auto n = node<ScopeDeviceAll>();
    // Index 2 is missing, so segments 0 and 1 are consecutive but segment 3 is not.
    n.pending = {seg(1, 5, 0, 10), seg(1, 5, 1, 11), seg(1, 5, 3, 13)};
    // Scope nodes give no record in get mode.
    EXPECT_TRUE(write(n, kBudget, true, false).bytes.empty());
    const Written first = write(n, kBudget, false, false);
    EXPECT_EQ(first.bytes, scopeBytes("/DEV1/X", {n.pending[0], n.pending[1]}).bytes);
    // lastTimestamp is the stamp of the last segment placed in the record.
    EXPECT_EQ(first.lastTimestamp, 11u);
    // Segment 3 starts a new record because it does not follow segment 1.
    const Written second = write(n, kBudget, false, false);
    EXPECT_EQ(second.bytes, scopeBytes("/DEV1/X", {n.pending[2]}).bytes);
}

TEST(ScopeRecords, LastSegmentEndsTheRecordAndTheBudgetSplitsIt) {
    auto n = node<ScopeDeviceAll>();
    // Index 3 of a four-segment wave is that wave's last segment, so the record holds it alone
    // even with budget to spare.
    n.pending = {seg(1, 4, 3, 10), seg(2, 4, 0, 11), seg(2, 4, 1, 12), seg(2, 4, 2, 13)};
    EXPECT_EQ(write(n, kBudget, false, false).bytes, scopeBytes("/DEV1/X", {n.pending[0]}).bytes);
    // Head 15 + 10 scope bytes, room for two segments of 60.
    const Written w = write(n, 7 + 10 + 120, false, false);
    EXPECT_EQ(w.bytes, scopeBytes("/DEV1/X", {n.pending[1], n.pending[2]}).bytes);
    // A segment larger than the budget still goes out, alone.
    const Written alone = write(n, 20, false, false);
    EXPECT_EQ(alone.bytes, scopeBytes("/DEV1/X", {n.pending[3]}).bytes);
    EXPECT_TRUE(n.allPendingSent());
}

TEST(ScopeRecords, OverloadDropsTheBacklog) {
    LogCapture log;
    auto n = node<ScopeDeviceAll>();
    // 61 one-segment waves of 1000 bytes against a budget of about one: over 50 budgets behind.
    for (uint32_t i = 0; i < 61; ++i)
        n.pending.push_back(seg(i, 1, 0, i, 1000));
    // 61 waves of 1000 bytes is 61000 bytes against 50 * 1030 = 51500, so the backlog is over the
    // limit.
    const Written w = write(n, 1000 + 30, false, false);
    EXPECT_TRUE(log.contains("Too many scope frames per poll, dropping. Reduce scope data rate."));
    // sentIndex jumps to the end of the backlog, so every queued segment is discarded, not only
    // the ones written.
    EXPECT_EQ(n.sentIndex, n.pending.size());                         // the backlog counts as sent
    EXPECT_EQ(w.bytes, scopeBytes("/DEV1/X", {n.pending[0]}).bytes);  // the record still goes

    // Fewer than 50 budgets behind: no drop.
    LogCapture quiet;
    auto light = node<ScopeDeviceAll>();
    for (uint32_t i = 0; i < 40; ++i)
        light.pending.push_back(seg(i, 1, 0, i, 1000));
    // 40000 bytes stays under 51500, so only the first one-segment wave is sent and the rest wait.
    write(light, 1000 + 30, false, false);
    EXPECT_EQ(light.sentIndex, 1u);
    EXPECT_FALSE(quiet.contains("Too many scope frames"));
}

// ---------------------------------------------------------------------------------------------
// Golden bytes: whole records spelled out byte for byte from the record layouts.

std::vector<uint8_t> fromHex(const std::string& hex) {
    // Reads two hex digits per byte. A trailing odd digit is ignored, and any non-hex pair makes
    // stoul throw.
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(GoldenBytes, RecordsSpelledOut) {
    // int32 -5, get without time stamps: code 2, count 1, L 7, "/dev1/x", i64 -5.
    Node<int32DeviceAll> i32("/dev1/x", 0x10, 0, 0, 0);
    i32.current = {7, -5};
    EXPECT_EQ(write(i32, kBudget, true, false).bytes, fromHex("0200"
                                                              "01000000"
                                                              "0700"
                                                              "2f646576312f78"
                                                              "fbffffffffffffff"));

    // double 0.5 at 0x1122, streamed with time stamps: code 32.
    Node<doubleDeviceAll> d("/d", 0x10, 0, 0, 0);
    d.pending = {{0x1122, 0.5}};
    // The stamp 0x1122 appears byte-swapped as 2211 at the low end. 0.5 is the IEEE double
    // 0x3FE0000000000000, stored least significant byte first.
    EXPECT_EQ(write(d, kBudget, false, true).bytes, fromHex("2000"
                                                            "01000000"
                                                            "0200"
                                                            "2f64"
                                                            "2211000000000000"
                                                            "000000000000e03f"));

    // Demodulator sample: ts, x, y, frequency, phase, statusA, statusB, auxIn0, auxIn1.
    Node<SingleDemodDeviceVorn> demod("/d", 0x10, 0, 0, 0);
    demod.pending = {{1, 1.0, -2.0, 3.0, 0.5, 0xA1, 0xB2, 10.0, -10.0}};
    EXPECT_EQ(write(demod, kBudget, false, false).bytes, fromHex("0300"
                                                                 "01000000"
                                                                 "0200"
                                                                 "2f64"
                                                                 "0100000000000000"
                                                                 "000000000000f03f"
                                                                 "00000000000000c0"
                                                                 "0000000000000840"
                                                                 "000000000000e03f"
                                                                 "a1000000"
                                                                 "b2000000"
                                                                 "0000000000002440"
                                                                 "00000000000024c0"));

    // Counter: ts, u32 count, u16 extra, u16 0.
    Node<CntDeviceAll> cnt("/c", 0x10, 0, 0, 0);
    cnt.pending = {{2, 0x01020304, 0x0506, 0}};
    // The count 0x01020304 comes out as 04030201 and 0x0506 as 0605, which confirms little-endian
    // fields throughout.
    EXPECT_EQ(write(cnt, kBudget, false, false).bytes, fromHex("2e00"
                                                               "01000000"
                                                               "0200"
                                                               "2f63"
                                                               "0200000000000000"
                                                               "04030201"
                                                               "0605"
                                                               "0000"));

    // Text with time stamp: code 38, ts, u32 n, the bytes.
    Node<StringDeviceAll> text("/t", 0x10, 0, 0, 0);
    text.pending = {StringDeviceAll(0x0102, "ab")};
    // The text bytes "ab" follow their u32 count directly, with no terminator or padding.
    EXPECT_EQ(write(text, kBudget, false, true).bytes, fromHex("2600"
                                                               "01000000"
                                                               "0200"
                                                               "2f74"
                                                               "0201000000000000"
                                                               "02000000"
                                                               "6162"));

    // Vector block: code 67, ts, u16 n, the block.
    Node<VectorDeviceAll> vec("/v", 0x10, 0, 0, 0);
    // The block is filled by hand, and blockLength 3 limits the output to three bytes of block
    // data.
    VectorDeviceAll block;
    block.timestamp = 5;
    block.blockLength = 3;
    block.block[0] = 1;
    block.block[1] = 2;
    block.block[2] = 3;
    vec.pending.push_back(block);
    EXPECT_EQ(write(vec, kBudget, false, false).bytes, fromHex("4300"
                                                               "01000000"
                                                               "0200"
                                                               "2f76"
                                                               "0500000000000000"
                                                               "0300"
                                                               "010203"));

    // PWA wave of one bin: ts, count B, header bytes 6 and 5, harmonic, bin count, frequency,
    // bin format, mode bit 2, flags, count spread, u32 0, then the bin.
    Node<PwaDeviceVorn> pwa("/p", 0x10, 0, 0, 0);
    PwaDeviceVorn w;
    w.timestamp = 3;
    w.header[3] = 1;
    w.header[4] = 0x04;
    w.header[5] = 0x55;
    w.header[6] = 0x66;
    // With header bytes 12 and 13 set to 2 and 1, the harmonic field comes out as 02010000, so
    // both bytes reach that u32.
    w.header[12] = 2;
    w.header[13] = 1;
    w.header[24] = 9;
    w.completionValue = 1.0;
    w.flags = 0x81;
    // The completion byte 0x7F appears as the last u8 before the zero u32.
    w.completionByte = 0x7F;
    w.bins.push_back({0.25, 2.0, -1.0, 5, 0});
    pwa.pending.push_back(w);
    EXPECT_EQ(write(pwa, kBudget, false, false).bytes, fromHex("0800"
                                                               "01000000"
                                                               "0200"
                                                               "2f70"
                                                               "0300000000000000"
                                                               "0900000000000000"
                                                               "66000000"
                                                               "55000000"
                                                               "02010000"
                                                               "01000000"
                                                               "000000000000f03f"
                                                               "01"
                                                               "01"
                                                               "81"
                                                               "7f"
                                                               "00000000"
                                                               "000000000000d03f"
                                                               "0000000000000040"
                                                               "000000000000f0bf"
                                                               "05000000"
                                                               "00000000"));

    // Scope: code 35, count 2, u16 format, f64 clock base, u16 segment length, the segments.
    Node<ScopeDeviceAll> scope("/s", 0x10, 0, 0, 0);
    // Two four-byte segments of one wave, indices 0 and 1, are consecutive and so share one
    // record.
    for (uint32_t i = 0; i < 2; ++i) {
        ScopeDeviceAll s;
        s.length = 4;
        s.valid = true;
        s.waveId = 1;
        s.segmentCount = 2;
        s.segmentIndex = i;
        s.timestamp = 10 + i;
        s.scopeFormat = 2;
        s.clockBase = 1.0;
        s.data[0] = static_cast<uint8_t>(0xA0 + i);
        s.data[3] = 0xEE;
        scope.pending.push_back(s);
    }
    const Written sw = write(scope, kBudget, false, false);
    // Only each segment's first four data bytes appear, and the format, clock base and length are
    // taken once for the record.
    EXPECT_EQ(sw.bytes, fromHex("2300"
                                "02000000"
                                "0200"
                                "2f73"
                                "0200"
                                "000000000000f03f"
                                "0400"
                                "a00000ee"
                                "a10000ee"));
    // The record's lastTimestamp is that of its second segment, 11.
    EXPECT_EQ(sw.lastTimestamp, 11u);
}

// ---------------------------------------------------------------------------------------------
// Types that clients do not receive

TEST(NoRecord, FeatureListsWarnAndTheOthersAreSilent) {
    LogCapture log;
    // Features, demodulator nodes and PID scaling nodes all produce no record. Only the features
    // type is expected to log a warning.
    auto features = node<FeaturesDeviceVorn>();
    features.pending.emplace_back();
    EXPECT_TRUE(write(features, kBudget, false, false).bytes.empty());
    EXPECT_TRUE(
        log.contains("Warning: No API conversion available for node type FeaturesDeviceVorn."));
    auto demod = node<DemodNodeDeviceVorn>();
    demod.pending.emplace_back();
    EXPECT_TRUE(write(demod, kBudget, false, false).bytes.empty());
    auto scaling = node<scalingPIDDeviceVorn>();
    EXPECT_TRUE(write(scaling, kBudget, true, false).bytes.empty());
    // Exactly one warning across all three writes shows the other two types are silent.
    EXPECT_EQ(log.count("No API conversion"), 1u);
}

}  // namespace
}  // namespace talvo
