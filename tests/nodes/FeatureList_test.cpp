#include "nodes/FeatureList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using Words = std::vector<uint32_t>;

uint32_t word(const std::string& four) {
    return static_cast<uint32_t>(static_cast<uint8_t>(four[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(four[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(four[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(four[3])) << 24;
}

// One record: head with the given length field (default: the real length) and an 8-byte name.
Words record(const std::string& name8, const Words& body, uint16_t lowField = 0,
             uint16_t version = 0, int64_t lengthField = -1) {
    std::string name = name8;
    name.resize(8, ' ');
    const uint32_t length =
        lengthField < 0 ? static_cast<uint32_t>(16 + 4 * body.size()) : uint32_t(lengthField);
    Words w{static_cast<uint32_t>(lowField) | static_cast<uint32_t>(version) << 16, length,
            word(name.substr(0, 4)), word(name.substr(4, 4))};
    w.insert(w.end(), body.begin(), body.end());
    return w;
}

// "FEATURE ", L covering the header and the records, the records, then `trailing` words that
// lie beyond the list.
Words list(const std::vector<Words>& records, const Words& trailing = {},
           int64_t lengthField = -1) {
    Words w{word("FEAT"), word("URE "), 0};
    for (const Words& r : records)
        w.insert(w.end(), r.begin(), r.end());
    w[2] = lengthField < 0 ? static_cast<uint32_t>(4 * w.size()) : uint32_t(lengthField);
    w.insert(w.end(), trailing.begin(), trailing.end());
    return w;
}

std::vector<uint8_t> bytes(const Words& words) {
    std::vector<uint8_t> b;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return b;
}

FeatureListVorn parse(const Words& words) {
    const std::vector<uint8_t> b = bytes(words);
    return FeatureListVorn(b.data(), b.size());
}

// Parses and returns the message of the QVIOInternalException it must throw.
std::string parseError(const std::vector<uint8_t>& b) {
    try {
        FeatureListVorn parsed(b.data(), b.size());
    } catch (const QVIOInternalException& e) {
        EXPECT_EQ(e.code(), 0x8000);
        return e.message();
    }
    ADD_FAILURE() << "no exception";
    return std::string();
}

TEST(FeatureListTest, TooShortDataIsAnError) {
    for (std::size_t n : {0u, 4u, 8u}) {
        EXPECT_EQ(parseError(std::vector<uint8_t>(n, 0)), "Illegal length of feature list header.")
            << n;
    }
    EXPECT_EQ(parseError(std::vector<uint8_t>(13, 0)), "Illegal length of feature list.");
}

TEST(FeatureListTest, WrongMagicGivesAnEmptyList) {
    EXPECT_TRUE(parse(Words{word("FEAT"), word("URE!"), 12}).entries.empty());
    // "FEATURE" followed by a NUL instead of the blank.
    EXPECT_TRUE(parse(Words{word("FEAT"), word(std::string("URE\0", 4)), 12}).entries.empty());
    EXPECT_TRUE(parse(list({})).entries.empty());
}

// A record that ends exactly at the end of the list keeps its body, and words after the list
// (a fixed-size read brings them) are not parsed as records.
TEST(FeatureListTest, RecordEndingAtTheListEndKeepsItsBody) {
    for (const Words& trailing : {Words{}, Words{0, 0, 0}, Words(40, 0xFFFFFFFF)}) {
        const FeatureListVorn parsed = parse(list({record("FW_VER", {38326})}, trailing));
        ASSERT_EQ(parsed.entries.size(), 1u) << trailing.size();
        EXPECT_EQ(parsed.entries[0].name, "FW_VER");
        EXPECT_EQ(parsed.entries[0].words, Words{38326});
        EXPECT_EQ(parsed.getFeature("FW_VER").words, Words{38326});
    }
}

TEST(FeatureListTest, BodyIsReadAsPayloadsOrRawWords) {
    struct Case {
        Words body;
        std::size_t payloads;
        std::size_t words;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{1, 2, 3}, 0, 3},
        {{0x1000, 7, 0x100, 4}, 1, 0},
        {{1, 2, 3, 4, 5}, 0, 5},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 2, 0},
    };
    for (const Case& c : cases) {
        const FeatureListVorn parsed = parse(list({record("DEMOD", c.body), record("OSC", {9})}));
        ASSERT_EQ(parsed.entries.size(), 2u);
        const FeatureEntry& e = parsed.entries[0];
        EXPECT_EQ(e.payloads.size(), c.payloads) << c.body.size();
        EXPECT_EQ(e.words.size(), c.words) << c.body.size();
        EXPECT_EQ(parsed.entries[1].words, Words{9});
    }
    const FeatureListVorn parsed = parse(list({record("DEMOD", {0x1000, 7, 0x100, 4})}));
    const Payload& p = parsed.getPayload("DEMOD");
    EXPECT_EQ(p.baseAddress, 0x1000u);
    EXPECT_EQ(p.reserved, 7u);
    EXPECT_EQ(p.stride, 0x100u);
    EXPECT_EQ(p.count, 4u);
}

TEST(FeatureListTest, HeadFieldsAndNames) {
    const FeatureListVorn parsed =
        parse(list({record("SCOPEDAT", {1}, 0xBEEF, 5),
                    record(std::string("AB\0\0\0\0\0\0", 8), {2}), record("OSC", {3})}));
    ASSERT_EQ(parsed.entries.size(), 3u);
    EXPECT_EQ(parsed.entries[0].name, "SCOPEDAT");
    EXPECT_EQ(parsed.entries[0].lowField, 0xBEEFu);
    EXPECT_EQ(parsed.entries[0].version, 5u);
    // Trailing NUL bytes are kept, trailing blanks are not.
    EXPECT_EQ(parsed.entries[1].name, std::string("AB\0\0\0\0\0\0", 8));
    EXPECT_EQ(parsed.entries[2].name, "OSC");
    test::LogCapture capture;
    EXPECT_TRUE(parsed.getFeature("AB").words.empty());
    EXPECT_EQ(parsed.getFeature("OSC").words, Words{3});
}

TEST(FeatureListTest, LengthNotMultipleOfFourEndsTheParse) {
    test::LogCapture capture;
    Words bad = record("BAD", {0, 0, 0}, 3, 4, 18);
    const FeatureListVorn parsed =
        parse(list({record("DEMOD", {0x40, 0, 0x10, 6}), bad, record("OSC", {1})}));
    EXPECT_EQ(capture.count("Must be a integer count of double words."), 1u);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.getPayload("DEMOD").count, 6u);
    EXPECT_EQ(parsed.entries[1].name, "");
    EXPECT_EQ(parsed.entries[1].lowField, 3u);
    EXPECT_EQ(parsed.entries[1].version, 4u);
}

// Data that ends early or a malformed record ends the walk: the entries read so far stay, a
// line is logged, nothing is thrown, nothing is read outside the data and no length field
// drives an allocation or a loop.
TEST(FeatureListTest, ListsEndingEarlyKeepWhatWasRead) {
    const Words osc = record("OSC", {0x100, 0, 0x10, 2});
    Words cut = list({osc, record("DEMOD", {1, 2, 3, 4})});
    cut.resize(cut.size() - 2);  // the data ends before L says, inside the DEMOD body
    Words partialHead = list({osc});
    partialHead.insert(partialHead.end(), {5, 6});
    partialHead[2] += 8;  // two words of a next record head inside the list
    Words discovery = list({osc, record("FW_VER", {38326})}, {}, 3200);  // L of a long list
    struct Case {
        const char* what;
        Words words;
        std::size_t entries;  // OSC first, then the entry where the walk ended
        const char* lastName;
        const char* logLine;
    };
    const Case cases[] = {
        {"data shorter than L", cut, 2, "DEMOD", "before the length of"},
        {"L of a long list, data of a short one", discovery, 2, "FW_VER", "before the length of"},
        {"L far beyond the data", list({osc}, {}, 0xFFFFFFFF), 1, "OSC", "before the length of"},
        {"record past the end", list({osc, record("A", {1}, 0, 0, 64)}), 2, "A",
         "runs past the end"},
        {"record length 0xFFFFFFFC", list({osc, record("A", {1}, 0, 0, 0xFFFFFFFC)}), 2, "A",
         "runs past the end"},
        {"partial record head", partialHead, 2, "", "inside a record head"},
        {"record length 0", list({osc, record("A", {}, 0, 0, 0)}), 2, "", "shorter than its head"},
        {"record length 4", list({osc, record("A", {}, 0, 0, 4)}, {0, 0, 0, 0}), 2, "",
         "shorter than its head"},
        {"record length 12", list({osc, record("A", {}, 0, 0, 12)}), 2, "",
         "shorter than its head"},
    };
    for (const Case& c : cases) {
        test::LogCapture capture;
        const FeatureListVorn parsed = parse(c.words);
        ASSERT_EQ(parsed.entries.size(), c.entries) << c.what;
        EXPECT_EQ(parsed.getPayload("OSC").count, 2u) << c.what;
        EXPECT_EQ(parsed.entries.back().name, c.lastName) << c.what;
        EXPECT_TRUE(capture.contains(c.logLine)) << c.what;
    }
    // A record cut short keeps its head fields but no body.
    const FeatureListVorn parsed = parse(cut);
    EXPECT_TRUE(parsed.entries[1].payloads.empty());
    EXPECT_TRUE(parsed.entries[1].words.empty());

    // A header length below the header itself gives an empty list.
    for (uint32_t l : {0u, 8u}) {
        EXPECT_TRUE(parse(list({}, {}, l)).entries.empty()) << l;
    }
}

TEST(FeatureListTest, LaterRecordOfTheSameNameWins) {
    const FeatureListVorn parsed =
        parse(list({record("DEMOD", {0, 0, 0, 4}), record("DEMOD", {0, 0, 0, 8})}));
    EXPECT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.getFeature("DEMOD").payloads.at(0).count, 8u);
}

TEST(FeatureListTest, UnknownNames) {
    const FeatureListVorn parsed = parse(list({record("OSC", {1})}));
    test::LogCapture capture;
    const FeatureEntry& missing = parsed.getFeature("DEMOD");
    EXPECT_EQ(&missing, &parsed.defaultEntry);
    EXPECT_EQ(missing.version, 0u);
    EXPECT_EQ(missing.lowField, ~uint64_t{0});
    EXPECT_TRUE(missing.payloads.empty());
    parsed.getFeature("DEMOD");
    EXPECT_EQ(capture.count("Feature 'DEMOD' not found. This usually indicates outdated device "
                            "firmware."),
              2u);
    // Name comparison is exact.
    parsed.getFeature("osc");
    EXPECT_EQ(capture.count("Feature 'osc' not found."), 1u);

    capture.clear();
    try {
        parsed.getPayload("DEMOD");
        ADD_FAILURE();
    } catch (const QVIOInternalException& e) {
        EXPECT_EQ(e.message(), "Feature 'DEMOD' not available.");
    }
    try {
        parsed.getPayload("OSC");
        ADD_FAILURE();
    } catch (const QVIOInternalException& e) {
        EXPECT_EQ(e.message(), "Feature 'OSC' has no base address.");
    }
    EXPECT_TRUE(capture.records().empty());
}

TEST(FeatureListTest, OptionWordAndOptions) {
    struct Case {
        Words sfc;
        uint64_t word;
    };
    const Case cases[] = {{{0x1}, 0x1}, {{0x1, 0x2}, 0x200000001}, {{1, 2, 3}, 0}, {{}, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(parse(list({record("DEV_SFC", c.sfc)})).optionWord(), c.word) << c.sfc.size();
    }
    // Bit 7 is option 15 on Pell instruments only; bit 11 is option 10 on Vorn, 12 on Pell.
    const Words sfc = {(1u << 7) | (1u << 11)};
    const std::vector<uint8_t> b = bytes(list({record("DEV_SFC", sfc)}));
    const FeatureListVorn vorn(b.data(), b.size());
    const FeatureListPell pell(b.data(), b.size());
    EXPECT_FALSE(vorn.hasOption(15));
    EXPECT_TRUE(pell.hasOption(15));
    EXPECT_TRUE(vorn.hasOption(10));
    EXPECT_FALSE(vorn.hasOption(12));
    EXPECT_TRUE(pell.hasOption(12));
    EXPECT_FALSE(pell.hasOption(10));

    // Without the record: the warning, and no option installed.
    test::LogCapture capture;
    EXPECT_FALSE(parse(list({})).hasOption(0));
    EXPECT_TRUE(capture.contains("Feature 'DEV_SFC' not found."));
}

TEST(FeatureListTest, SerializeWritesTheByteFormat) {
    const Words one = list({record("DEMOD", {0x2000, 0, 0x40, 6}, 1, 2)});
    const FeatureListVorn parsed = parse(one);
    Words out;
    parsed.serialize(out);
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[2], 44u);
    EXPECT_EQ(out[3], 0x00020001u);
    EXPECT_EQ(out, one);

    // A round trip through the writer gives the same list.
    const Words several =
        list({record("FW_VER", {38326}), record("DEMOD", {1, 2, 3, 4, 5, 6, 7, 8}),
              record("SCOPEDAT", {}, 9, 7), record("DEV_SFC", {1, 2})});
    Words again;
    parse(several).serialize(again);
    EXPECT_EQ(again, several);

    Words empty;
    FeatureListVorn().serialize(empty);
    EXPECT_EQ(empty, list({}));
}

TEST(FeatureListTest, SerializeRefusesNamesLongerThanEight) {
    FeatureListVorn built;
    built.entries.push_back(FeatureEntry{"NINECHARS", 0, 0, {}, {}});
    Words out;
    EXPECT_THROW(built.serialize(out), QVIOInternalException);
}

}  // namespace
}  // namespace talvo
