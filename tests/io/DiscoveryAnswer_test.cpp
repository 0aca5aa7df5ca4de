/*
 * Tests parseDiscoveryAnswer, which turns one discovery datagram into a DiscoveryAnswerResult. The
 * result's kind is device, ignored, illegal or notRequested, and for a device a DeviceInfo is
 * filled from the tagged feature records after the fixed header. answerOf builds a datagram from
 * SimFeatureRecord lists behind a filler header. identity gives the records of a complete answer,
 * and parse passes a fixed device name and source text.
 */
#include "io/DiscoveryAnswer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/SimWire.h"

namespace talvo {
namespace {

using test::simEncodeFeatureList;
using test::SimFeatureRecord;
using test::simFeatureWords;

std::vector<uint8_t> answerOf(const std::vector<SimFeatureRecord>& records) {
    // The header bytes are all 0xAB, yet parsing still succeeds, which shows only the feature list
    // after the header is read.
    std::vector<uint8_t> datagram(kDiscoveryAnswerHeaderSize, 0xAB);
    const std::vector<uint8_t> list = simEncodeFeatureList(records);
    datagram.insert(datagram.end(), list.begin(), list.end());
    return datagram;
}

std::vector<SimFeatureRecord> identity(uint32_t serial) {
    // Later tests drop DEVICEID, CONNECT or the REQ_IFCE value from this set to get the other
    // kinds.
    return {simFeatureWords("DEVICEID", {serial}),     simFeatureWords("CONNECT", {0x0A01A8C0}),
            simFeatureWords("REQ_IFCE", {1}),          simFeatureWords("DEV_TYPE", {4}),
            simFeatureWords("INTERFAC", {0x00020003}), simFeatureWords("FW_VER", {0x80009849}),
            simFeatureWords("VERSION", {37167}),       simFeatureWords("SERV_VER", {24000})};
}

DiscoveryAnswerResult parse(const std::vector<uint8_t>& datagram) {
    // The first text becomes info.device; the second appears in the illegal-content log message.
    return parseDiscoveryAnswer(datagram.data(), datagram.size(), "10.0.0.7", "10.0.0.7:8012");
}

TEST(DiscoveryAnswer, ReadsEveryFieldOfAValidAnswer) {
    const DiscoveryAnswerResult r = parse(answerOf(identity(1234)));
    ASSERT_EQ(r.kind, DiscoveryAnswerKind_enum::device);
    EXPECT_EQ(r.info.serial, 1234u);
    EXPECT_EQ(r.info.host, "192.168.1.10");
    EXPECT_EQ(r.info.deviceType, 4u);
    // INTERFAC 0x00020003 splits into available 3 from the low half and active 2 from the high
    // half.
    EXPECT_EQ(r.info.available, 3);
    EXPECT_EQ(r.info.active, 2);
    // FW_VER's top bit sets fwFactory and its low half gives fwRev 0x9849 (38985); VERSION has no
    // top bit, so hwFactory is false.
    EXPECT_EQ(r.info.fwRev, 38985u);
    EXPECT_TRUE(r.info.fwFactory);
    EXPECT_EQ(r.info.hwRev, 37167u);
    EXPECT_FALSE(r.info.hwFactory);
    EXPECT_EQ(r.info.minServVer, 24000u);
    EXPECT_EQ(r.info.device, "10.0.0.7");
    // No record carries a length, so flLength keeps its default.
    EXPECT_EQ(r.info.flLength, kDeviceInfoDefaultFlLength);
}

TEST(DiscoveryAnswer, OptionWordsByCount) {
    struct Case {
        std::vector<uint32_t> words;
        uint64_t bits;
    };
    const std::vector<Case> cases = {{{0x11111111}, 0x11111111u},
                                     {{0x11111111, 0x22222222}, 0x2222222211111111u},
                                     {{1, 2, 3}, 0}};
    for (const Case& c : cases) {
        auto records = identity(1);
        records.push_back(simFeatureWords("DEV_SFC", c.words));
        const DiscoveryAnswerResult r = parse(answerOf(records));
        ASSERT_EQ(r.kind, DiscoveryAnswerKind_enum::device);
        EXPECT_EQ(r.info.sfc, c.bits) << c.words.size() << " words";
    }
}

TEST(DiscoveryAnswer, MissingTagsTakeTheirDefaults) {
    const DiscoveryAnswerResult r =
        parse(answerOf({simFeatureWords("DEVICEID", {9}), simFeatureWords("CONNECT", {0}),
                        simFeatureWords("REQ_IFCE", {1})}));
    ASSERT_EQ(r.kind, DiscoveryAnswerKind_enum::device);
    // With no DEV_TYPE, FW_VER or SERV_VER record, those fields take the defaults checked here.
    EXPECT_EQ(r.info.deviceType, 2u);
    EXPECT_EQ(r.info.host, "0.0.0.0");
    EXPECT_EQ(r.info.minServVer, kDeviceInfoNoMinServVer);
    EXPECT_EQ(r.info.fwRev, 0u);
}

TEST(DiscoveryAnswer, SizesAndContentThatAreNoDevice) {
    test::LogCapture log;
    std::vector<uint8_t> short31(31, 0);
    // A 31-byte datagram is ignored rather than treated as illegal.
    EXPECT_EQ(parse(short31).kind, DiscoveryAnswerKind_enum::ignored);

    // A valid list padded to exactly 216 bytes is ignored; grown to 220 bytes it is taken.
    std::vector<SimFeatureRecord> records = {simFeatureWords("DEVICEID", {5}),
                                             simFeatureWords("CONNECT", {0}),
                                             simFeatureWords("REQ_IFCE", {1})};
    const std::size_t base = answerOf(records).size();
    ASSERT_LT(base + 16, 216u);
    // Each record takes 16 bytes beyond its words, so base + 16 + 4 * padWords comes to exactly
    // 216; the assert above keeps padWords from going negative.
    const std::size_t padWords = (216 - base) / 4 - 4;
    records.push_back(simFeatureWords("PADDING", std::vector<uint32_t>(padWords, 0)));
    const std::vector<uint8_t> at216 = answerOf(records);
    ASSERT_EQ(at216.size(), 216u);
    EXPECT_EQ(parse(at216).kind, DiscoveryAnswerKind_enum::ignored);
    // One more word in the padding body brings the datagram to 220 bytes.
    records.back().body.push_back(0);
    const std::vector<uint8_t> at220 = answerOf(records);
    ASSERT_EQ(at220.size(), 220u);
    EXPECT_EQ(parse(at220).kind, DiscoveryAnswerKind_enum::device);
    EXPECT_FALSE(log.contains("illegal content"));

    // The first list lacks DEVICEID and the second lacks CONNECT; either one makes the answer
    // illegal and logs the source text.
    const std::vector<std::vector<SimFeatureRecord>> illegal = {
        {simFeatureWords("CONNECT", {0}), simFeatureWords("REQ_IFCE", {1})},
        {simFeatureWords("DEVICEID", {1}), simFeatureWords("REQ_IFCE", {1})}};
    for (const auto& list : illegal) {
        log.clear();
        EXPECT_EQ(parse(answerOf(list)).kind, DiscoveryAnswerKind_enum::illegal);
        EXPECT_TRUE(log.contains(
            "AsyncList: Got a multicast answer with illegal content from 10.0.0.7:8012"));
    }
    // A list whose length is not a multiple of 4 does not parse.
    std::vector<uint8_t> odd = answerOf(identity(1));
    odd.push_back(0);
    EXPECT_EQ(parse(odd).kind, DiscoveryAnswerKind_enum::illegal);
    // A list cut short keeps the records read so far (answers carry only the head of a long
    // list), so an answer whose identity records arrived whole still names the instrument.
    std::vector<uint8_t> cut = answerOf(identity(1));
    // Dropping 8 bytes cuts into the last record, SERV_VER, while the records before it stay
    // whole.
    cut.resize(cut.size() - 8);
    EXPECT_EQ(parse(cut).kind, DiscoveryAnswerKind_enum::device);

    // A REQ_IFCE record whose value is 0, or which has no value at all, gives notRequested and is
    // not logged as illegal.
    for (const std::vector<uint32_t>& req : {std::vector<uint32_t>{0}, std::vector<uint32_t>{}}) {
        log.clear();
        const DiscoveryAnswerResult r =
            parse(answerOf({simFeatureWords("DEVICEID", {1}), simFeatureWords("CONNECT", {0}),
                            simFeatureWords("REQ_IFCE", req)}));
        EXPECT_EQ(r.kind, DiscoveryAnswerKind_enum::notRequested);
        EXPECT_FALSE(log.contains("illegal content"));
    }
}

}  // namespace
}  // namespace talvo
