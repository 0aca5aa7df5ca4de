/*
 * Tests for the simulator wire format: they check that request packages encode to exact byte
 * sequences and that the package decoder and the incremental stream decoder recover headers,
 * blocks and faults. They also check the byte layout of demodulator records and feature lists, and
 * the default feature set. Expected bytes are built with the local helpers zeros and cat, and with
 * simWords. Multi-byte fields appear least-significant byte first. Each test builds its own
 * inputs, so no state is shared between tests.
 */
#include "support/SimWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives n zero bytes, used for runs of header fields that a case leaves at their default.
Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

// Joins the parts in the given order into one buffer, so an expected package can be written as
// sync bytes, header fields and block words side by side.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// In each expected package, the header word after the 0x47 0x5A sync bytes carries the package
// length in words in its low byte. That is 3 for the read and the empty write, and 4 where a
// fourth word holds the port or the data. The read case's length word 0x320 is the 800 words
// requested.
TEST(SimWire, RequestsMatchTheProtocolExamples) {
    struct Case {
        const char* name;
        Bytes encoded;
        Bytes expected;
    };
    SimHeader counter5;
    counter5.counter = 5;
    const Case cases[] = {
        {"discovery request", simDiscoveryRequest(),
         cat({{0x47, 0x5A, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
              zeros(12),
              {0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}})},
        {"UDP port message for 8013", simUdpPortMessage(8013),
         cat({{0x47, 0x5A, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},
              zeros(16),
              {0x01, 0x00, 0x00, 0x00, 0x06, 0x10, 0x00, 0x00, 0x4D, 0x1F, 0x00, 0x00}})},
        {"USB read of 800 words at 0", simEncodePackage(counter5, {simReadRequest(7, 0, 800, 0)}),
         cat({{0x47, 0x5A, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
              zeros(8),
              {0x05, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x20, 0x03, 0x00, 0x00, 0x03, 0x00,
               0x00, 0x00}})},
        {"USB write of 4 bytes to 0x1010",
         simEncodePackage(SimHeader{}, {simWriteRequest(0, 0x1010, {0xAA, 0xBB, 0xCC, 0xDD}, 0)}),
         cat({{0x47, 0x5A, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},
              zeros(16),
              {0x01, 0x00, 0x00, 0x00, 0x12, 0x10, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}})},
        {"TCP write with empty data and id 5",
         simEncodePackage(SimHeader{}, {simWriteRequest(5, 0x2000, {}, 1)}),
         cat({{0x47, 0x5A, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
              zeros(12),
              {0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00}})},
    };
    // Each case is checked independently so one mismatch names its case and does not hide the
    // others.
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, c.expected) << c.name;
    }
}

// Each write block takes five words: a flags/id word, a length word, an address word and two data
// words, so 20 bytes. Seven blocks make 35 words. With the 20-byte package header that gives 20 +
// 140 = 160 bytes.
TEST(SimWire, SevenGatheredWritesMakeOnePackageOfLength35) {
    std::vector<SimBlock> blocks;
    for (uint16_t id = 1; id <= 7; ++id) {
        blocks.push_back(simWriteRequest(id, 0x1000 + 8 * id, simWords({id, id}), 1));
    }
    const Bytes package = simEncodePackage(SimHeader{}, blocks);
    ASSERT_EQ(package.size(), 160u);
    EXPECT_EQ(simGet32(package.data() + 4), 35u);
    // Blocks start at byte 20 and follow every 20 bytes. Their first word holds the flags argument
    // 1 in the upper half and the id in the lower half, so block k reads 0x00010000 + k + 1.
    for (std::size_t k = 0, at = 20; k < 7; ++k, at += 20) {
        EXPECT_EQ(simGet32(package.data() + at), 0x00010000u + k + 1) << "block " << k;
    }
}

TEST(SimWire, PackageFlagsAndFieldsDecode) {
    struct Case {
        uint32_t headerWord;
        bool dataStream;
        uint8_t flags;
    };
    const Case cases[] = {
        {0x01000005, true, 0x1}, {0x03000005, true, 0x3}, {0x02000005, false, 0x2}};
    // The three header words differ only in their top byte, which becomes flags. dataStream
    // follows the low bit: 0x1 and 0x3 give true, 0x2 gives false. The low part, 5, is the length
    // of the single five-word block.
    for (const Case& c : cases) {
        Bytes bytes = cat({{0x47, 0x5A, 0x00, 0x00},
                           simWords({c.headerWord}),
                           {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x34, 0x12, 0x78, 0x56},
                           simWords({0x00010009, 2, 0x4001, 0x11, 0x22})});
        const auto packages = simDecodePackages(bytes, SimDirection::FromInstrument);
        ASSERT_EQ(packages.size(), 1u);
        const SimPackage& p = packages[0];
        EXPECT_TRUE(p.fault.empty()) << p.fault;
        EXPECT_EQ(p.header.dataStream(), c.dataStream);
        EXPECT_EQ(p.header.flags, c.flags);
        EXPECT_EQ(p.header.length, 5u);
        EXPECT_EQ(p.header.timeStamp, 0x0102030405060708u);
        EXPECT_EQ(p.header.counter, 0x1234);
        EXPECT_EQ(p.header.orthogonal, 0x5678);
        ASSERT_EQ(p.blocks.size(), 1u);
        EXPECT_EQ(p.blocks[0].id, 9);
        EXPECT_EQ(p.blocks[0].flags, 1);
        // The raw address word 0x4001 must decode as address 0x4000 with isRead set.
        EXPECT_EQ(p.blocks[0].address(), 0x4000u);
        EXPECT_TRUE(p.blocks[0].isRead());
        EXPECT_EQ(p.blocks[0].payload, simWords({0x11, 0x22}));
    }
}

// Decoding depends on direction. Towards the instrument, a read's length word counts requested
// words, not payload, so the following write still parses.
TEST(SimWire, ReadRequestsCarryNoPayloadTowardsTheInstrument) {
    const Bytes bytes = simEncodePackage(
        SimHeader{},
        {simReadRequest(3, 0x2000, 800, 1), simWriteRequest(4, 0x2004, simWords({7}), 1)});
    const auto packages = simDecodePackages(bytes, SimDirection::ToInstrument);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_TRUE(packages[0].fault.empty()) << packages[0].fault;
    ASSERT_EQ(packages[0].blocks.size(), 2u);
    EXPECT_EQ(packages[0].blocks[0].lengthWord, 800u);
    EXPECT_TRUE(packages[0].blocks[0].payload.empty());
    EXPECT_EQ(packages[0].blocks[1].payload, simWords({7}));
    // Read the other way round, the read's 800 words run past the package end.
    const auto asAnswer = simDecodePackages(bytes, SimDirection::FromInstrument);
    ASSERT_EQ(asAnswer.size(), 1u);
    EXPECT_EQ(asAnswer[0].fault, "block payload beyond the package end");
}

// Six bytes are skipped in total: four leading garbage bytes and the lone 0x47 0x5A pair between
// the packages. Cut sizes 1, 3 and 7 split the sync word, header and blocks at different points. A
// cut of the whole stream feeds it at once. Each run must give the same two packages with nothing
// left buffered.
TEST(SimWire, StreamDecoderTakesAnyCutsAndSkipsGarbage) {
    SimHeader second;
    second.counter = 1;
    const Bytes stream =
        cat({{0x01, 0x47, 0x5A, 0x00},  // garbage, including a broken sync word
             simEncodePackage(SimHeader{}, {simWriteRequest(1, 0x10, simWords({1, 2}), 1)}),
             {0x47, 0x5A},
             simEncodePackage(second, {simReadRequest(2, 0x20, 4, 1)})});
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SimStreamDecoder decoder(SimDirection::ToInstrument);
        std::vector<SimPackage> out;
        // The last chunk is shortened with std::min so feed never reads past the stream end.
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            decoder.feed(stream.data() + at, std::min(cut, stream.size() - at));
            while (auto p = decoder.next()) {
                out.push_back(std::move(*p));
            }
        }
        ASSERT_EQ(out.size(), 2u) << "cut " << cut;
        EXPECT_EQ(out[0].blocks.at(0).payload, simWords({1, 2}));
        EXPECT_EQ(out[1].header.counter, 1);
        EXPECT_EQ(out[1].blocks.at(0).lengthWord, 4u);
        EXPECT_EQ(decoder.skippedBytes(), 6u) << "cut " << cut;
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

// Lengths 0 and 0x10001 must each yield exactly one faulted package. The following next() must be
// empty, so the decoder does not loop on or re-emit the bad header.
TEST(SimWire, LengthOutsideTheLimitsIsAFault) {
    for (uint32_t length : {0u, 0x10001u}) {
        const Bytes bytes = cat({{0x47, 0x5A, 0x00, 0x00}, simWords({length, 0, 0, 0})});
        SimStreamDecoder decoder(SimDirection::FromInstrument);
        decoder.feed(bytes.data(), bytes.size());
        const auto p = decoder.next();
        ASSERT_TRUE(p.has_value());
        EXPECT_FALSE(p->fault.empty());
        EXPECT_FALSE(decoder.next().has_value());
    }
    // A three-byte data block is rejected at encode time rather than producing a package.
    EXPECT_THROW(simEncodePackage(SimHeader{}, {simDataBlock(0, 0, 0, {1, 2, 3})}),
                 std::invalid_argument);
}

TEST(SimWire, DemodRecordLayout) {
    // x word 1024 with factor 3, y 0, frequency 1, phase 0.
    const SimDemodWords a = simDemodWords(1024, 3, 0, 1, 0);
    // 1024 is 0x400, and the factor 3 fills the low bits to give 0x403. w2 holds frequency above
    // bit 16 and phase below it, so frequency 1 and phase 0 give 0x10000.
    EXPECT_EQ(a.w0, 0x0000000000000403u);
    EXPECT_EQ(a.w1, 0u);
    EXPECT_EQ(a.w2, 0x0000000000010000u);
    const SimDemodWords b = simDemodWords(-1024, 0, -2048, -1, 32768);
    EXPECT_EQ(b.w0, 0xFFFFFFFFFFFFFC00u);
    EXPECT_EQ(b.w1, 0xFFFFFFFFFFFFF800u);
    // For b, frequency -1 and phase 32768 give all ones down to bit 16, followed by 0x8000.
    EXPECT_EQ(b.w2, 0xFFFFFFFFFFFF8000u);

    SimDemodHead head;
    head.timeStamp = 0x1122334455667788;
    head.mask = 0x0005;
    head.word12 = 0xA0A0A0A0;
    head.word16 = 0xB0B0B0B0;
    head.aux0 = -32768;
    head.aux1 = 32767;
    const Bytes record = simEncodeDemodRecord(head, {a, b});
    const Bytes expectedHead = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                0x05, 0x00, 0x00, 0x00, 0xA0, 0xA0, 0xA0, 0xA0,
                                0xB0, 0xB0, 0xB0, 0xB0, 0x00, 0x80, 0xFF, 0x7F};
    // The record is a 24-byte head followed by three 8-byte words per demodulator. Two
    // demodulators give 24 + 48 = 72 bytes, which puts b.w2 at 24 + 5 × 8 = 64.
    ASSERT_EQ(record.size(), 72u);
    // The head holds the 8-byte timestamp, mask, word12 and word16 as 4 bytes each, then aux0 and
    // aux1 as 2 bytes each. So -32768 appears as 0x00 0x80.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 24), expectedHead);
    EXPECT_EQ(simGet64(record.data() + 24), a.w0);
    EXPECT_EQ(simGet64(record.data() + 64), b.w2);
}

TEST(SimWire, FeatureListLayout) {
    SimFeatureRecord demod = simFeaturePayload("DEMOD", 0x100, 0x10, 8, 2);
    demod.lowField = 1;
    const Bytes list = simEncodeFeatureList({demod});
    // The names are padded with spaces to eight bytes, as "DEMOD" shows.
    const Bytes expected = cat({{'F', 'E', 'A', 'T', 'U', 'R', 'E', ' '},
                                simWords({44, 0x00020001, 32}),
                                {'D', 'E', 'M', 'O', 'D', ' ', ' ', ' '},
                                simWords({0x100, 0, 0x10, 8})});
    EXPECT_EQ(list, expected);
    EXPECT_EQ(list.size(), 44u);

    // One raw word: a record of 20 bytes.
    const Bytes fw = simEncodeFeatureList({simFeatureWords("FW_VER", {0x80009849})});
    EXPECT_EQ(simGet32(fw.data() + 8), 32u);
    EXPECT_EQ(simGet32(fw.data() + 16), 20u);
    EXPECT_EQ(simGet32(fw.data() + 28), 0x80009849u);
    // An eleven-character name cannot fit the eight-byte name field and must throw.
    EXPECT_THROW(simEncodeFeatureList({simFeatureWords("TOOLONGNAME", {})}), std::invalid_argument);
}

TEST(SimWire, DefaultFeaturesIdentifyTheInstrument) {
    const auto records = simDefaultFeatures(4711);
    // An absent name gives an empty body, so each lookup below fails by value instead of crashing.
    auto find = [&](const std::string& name) {
        for (const auto& r : records) {
            if (r.name == name) {
                return r.body;
            }
        }
        return std::vector<uint32_t>{};
    };
    EXPECT_EQ(find("DEVICEID"), std::vector<uint32_t>{4711});
    EXPECT_EQ(find("DEV_TYPE"), std::vector<uint32_t>{2});
    EXPECT_EQ(find("REQ_IFCE"), std::vector<uint32_t>{1});
    EXPECT_EQ(find("CONNECT"), std::vector<uint32_t>{0});
    // The discovery answer must fit the 800-byte receive buffer behind its 32-byte header.
    EXPECT_LE(simEncodeFeatureList(records).size(), 768u);
}

}  // namespace
}  // namespace talvo::test
