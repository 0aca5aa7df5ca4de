/*
 * Checks the value types a Node can hold: their word counts, type codes and defaults, the
 * getDouble numeric read, and the conversion helpers that numeric sets rely on. A table of TypeRow
 * entries, one per type in AllValueTypes, lets a single test build a fresh Node of each type
 * through a type-erased factory and compare it with the expected constants. Further tests pin down
 * double-to-integer and double-to-float results, number, address and board version texts, word
 * parsing of the text subclasses, and the features record.
 */
#include "nodes/ValueTypes.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/DeviceTexts.h"
#include "nodes/Node.h"
#include "nodes/NumericConversion.h"
#include "nodes/ValueTraits.h"

namespace talvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The text a value shows, for the types that have one.
template <class T>
std::string textOf(const T& v) {
    if constexpr (std::is_base_of<StringDeviceAll, T>::value) {
        return v.value;
    } else if constexpr (std::is_same<T, FwLogDeviceVorn>::value ||
                         std::is_same<T, BoardVersionDeviceAll>::value) {
        return v.text;
    } else if constexpr (std::is_same<T, PresetLabelDeviceAll>::value) {
        return v.label;
    } else {
        return "<none>";
    }
}

// One expected row per value type. words and code are compared with valueWordCount and
// valueTypeCode of a freshly built node.
struct TypeRow {
    std::string name;
    uint32_t words;
    int32_t code;
    double defaultNumber;  // getDouble of a fresh node; NaN for types without a number
    std::string defaultText;
    std::function<std::unique_ptr<NodeBase>()> makeNode;  // value-less constructor
    std::function<std::string(const NodeBase&)> currentText;
};

// The factory and currentText lambdas depend only on T, so each row can build and read its own
// Node<T> through NodeBase. The static_cast is valid only on a node made by the same row.
template <class T>
TypeRow row(const char* name, uint32_t words, int32_t code, double number,
            std::string text = "<none>") {
    return TypeRow{
        name,
        words,
        code,
        number,
        std::move(text),
        [] { return std::make_unique<Node<T>>("/dev1/X", 0x10, 0, 0, 0); },
        [](const NodeBase& n) { return textOf(static_cast<const Node<T>&>(n).current); }};
}

// Each type in AllValueTypes needs one row. The first test asserts the row count equals the tuple
// size, so adding a type there without a row fails that assertion.
std::vector<TypeRow> allRows() {
    return {
        row<uint32DeviceAll>("uint32", 1, 2, 0.0),
        row<int32DeviceAll>("int32", 1, -1, 0.0),
        row<uint64DeviceAll>("uint64", 2, 3, 0.0),
        row<floatDeviceAll>("float", 1, 4, 0.0),
        row<doubleDeviceAll>("double", 2, 5, 0.0),
        row<AuDeviceVorn>("Au", 2, -1, 0.0),
        row<StreamPIDDeviceVorn>("StreamPID", 2, -1, 0.0),
        row<StreamPIDValueDeviceVorn>("StreamPIDValue", 2, -1, 0.0),
        row<StreamPIDErrorDeviceVorn>("StreamPIDError", 2, -1, 0.0),
        row<StreamPIDShiftDeviceVorn>("StreamPIDShift", 2, -1, 0.0),
        row<FreqNodeDeviceVorn>("Freq", 2, 7, 0.0),
        row<BoxcarDeviceVorn>("Boxcar", 4, -1, 0.0),
        row<CntDeviceAll>("Cnt", 0, -1, kNaN),
        row<DioNodeDeviceVorn>("Dio", 3, -1, 0.0),
        row<AuxInNodeDeviceVorn>("AuxIn", 3, -1, kNaN),
        row<DemodNodeDeviceVorn>("Demod", 0, -1, kNaN),
        row<SingleDemodDeviceVorn>("SingleDemod", 0, -1, kNaN),
        row<ImpedanceDeviceAll>("Impedance", 0, -1, kNaN),
        row<VectorDeviceAll>("Vector", 0, -1, kNaN),
        row<ScopeDeviceAll>("Scope", 0, -1, kNaN),
        row<PwaDeviceVorn>("Pwa", 0, -1, kNaN),
        row<FeaturesDeviceVorn>("Features", 0, -1, kNaN),
        row<StringDeviceAll>("String", 0, -1, kNaN, "0"),
        row<Ip4DeviceAll>("Ip4", 1, -1, kNaN, "0"),
        row<MacDeviceAll>("Mac", 2, -1, kNaN, "0"),
        row<OptionDeviceVorn>("OptionVorn", 2, -1, kNaN, deviceOptionsTextVorn(0)),
        row<OptionDevicePellon>("OptionPellon", 2, -1, kNaN, deviceOptionsTextPell(0)),
        row<SweepNodeDeviceAll>("Sweep", 2, -1, kNaN, ""),
        row<FwLogDeviceVorn>("FwLog", 1, -1, kNaN, "0"),
        row<PresetLabelDeviceAll>("PresetLabel", 6, -1, kNaN, ""),
        row<BoardVersionDeviceAll>("BoardVersion", 1, -1, kNaN, ""),
        row<scalingAuxInDeviceVorn>("scalingAuxIn", 8, -1, 0.0),
        row<scalingDemodDeviceVorn>("scalingDemod", 8, -1, 0.0),
        row<scalingBoxcarDeviceVorn>("scalingBoxcar", 8, -1, 0.0),
        row<scalingPIDDeviceVorn>("scalingPID", 16, -1, 0.0),
        row<UpdateLengthDevicePellon>("UpdateLength", 1, -1, 0.0),
        row<UpdateResourceDevicePellon>("UpdateResource", 1, -1, 0.0),
    };
}

// A fresh node's getDouble is 0.0 for numeric and scaling types and NaN for the rest. NaN is
// checked with isnan because NaN never compares equal.
TEST(ValueTypes, EveryTypeHasItsConstantsDefaultAndNumericRead) {
    const auto rows = allRows();
    ASSERT_EQ(rows.size(), std::tuple_size<AllValueTypes>::value);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto node = r.makeNode();
        EXPECT_EQ(node->valueWordCount(), r.words);
        EXPECT_EQ(node->valueTypeCode(), r.code);
        if (std::isnan(r.defaultNumber)) {
            EXPECT_TRUE(std::isnan(node->getDouble()));
        } else {
            EXPECT_EQ(node->getDouble(), r.defaultNumber);
        }
        EXPECT_EQ(r.currentText(*node), r.defaultText);
        EXPECT_FALSE(node->hasValue());
        EXPECT_TRUE(node->isEmpty());
        EXPECT_TRUE(node->allPendingSent());
        EXPECT_TRUE(node->isComplete());
        // Of all the rows, only Vector reports isVector.
        EXPECT_EQ(node->isVector(), r.name == "Vector");
    }
}

// Scaling defaults are zero except the PID scalesB, whose 16 entries default to 1.0.
TEST(ValueTypes, DefaultsOfTheRecordTypes) {
    EXPECT_EQ(ValueTraits<scalingAuxInDeviceVorn>::defaultValue().factors,
              std::vector<float>(8, 0.0f));
    EXPECT_EQ(ValueTraits<scalingDemodDeviceVorn>::defaultValue().factors,
              std::vector<float>(8, 0.0f));
    const auto boxcar = ValueTraits<scalingBoxcarDeviceVorn>::defaultValue();
    EXPECT_EQ(boxcar.scales, std::vector<float>(2, 0.0f));
    EXPECT_EQ(boxcar.offsets, std::vector<int64_t>(2, 0));
    const auto pid = ValueTraits<scalingPIDDeviceVorn>::defaultValue();
    EXPECT_EQ(pid.scalesA, std::vector<float>(16, 0.0f));
    EXPECT_EQ(pid.scalesB, std::vector<float>(16, 1.0f));
    EXPECT_EQ(pid.offsets, std::vector<int64_t>(16, 0));

    const ScopeDeviceAll scope;
    EXPECT_EQ(scope.length, 0);
    EXPECT_FALSE(scope.valid);
    EXPECT_EQ(scope.timestamp, 0u);
    const FeaturesDeviceVorn features;
    EXPECT_TRUE(features.words.empty());
    EXPECT_TRUE(features.list.entries.empty());
    const VectorDeviceAll vector;
    EXPECT_TRUE(vector.data.empty());
    EXPECT_EQ(vector.blockLength, 0);
}

// getDouble reads the newest pending sample, converted per type.
TEST(ValueTypes, NumericReadOfStoredValues) {
    // With no pending samples getDouble reads current, as the u32 and i32 cases show. For Dio it
    // reads the bits field, so 0xFFFFFFF0 gives 4294967280.
    Node<uint32DeviceAll> u32("/a", 1, 0, 0, uint32DeviceAll{0, 0xFFFFFFFFu}, 0);
    EXPECT_EQ(u32.getDouble(), 4294967295.0);
    Node<int32DeviceAll> i32("/a", 1, 0, 0, 0);
    i32.current.value = -1;
    EXPECT_EQ(i32.getDouble(), -1.0);
    Node<uint64DeviceAll> u64("/a", 1, 0, 0, uint64DeviceAll{0, uint64_t{1} << 63}, 0);
    EXPECT_EQ(u64.getDouble(), 9223372036854775808.0);
    Node<floatDeviceAll> f32("/a", 1, 0, 0, floatDeviceAll{0, 0.1f}, 0);
    EXPECT_EQ(f32.getDouble(), static_cast<double>(0.1f));
    Node<DioNodeDeviceVorn> dio("/a", 1, 0, 0, 0);
    dio.pending.push_back(DioNodeDeviceVorn{5, 0xFFFFFFF0u, 0});
    EXPECT_EQ(dio.getDouble(), 4294967280.0);
    // PID reads its first scalesA entry and throws std::out_of_range once that list is empty.
    Node<scalingPIDDeviceVorn> pid("/a", 1, 0, 0, 0);
    pid.current.scalesA = {0.5f, 2.0f};
    EXPECT_EQ(pid.getDouble(), 0.5);
    pid.current.scalesA.clear();
    EXPECT_THROW(pid.getDouble(), std::out_of_range);
    // Text types read as NaN even when the text is a number.
    Node<StringDeviceAll> text("/a", 1, 0, 0, StringDeviceAll("12"), 0);
    EXPECT_TRUE(std::isnan(text.getDouble()));
}

// The defined results of doubles that C++ leaves undefined, and the documented wrap-arounds.
TEST(NumericConversion, DoublesIntoIntegerWidths) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    constexpr uint64_t kTop = uint64_t{1} << 63;
    // int32 keeps the truncated value when it fits and otherwise gives INT32_MIN, so 4294967295.0
    // and -2147483649.0 both give INT32_MIN. uint32 takes the low 32 bits of the value truncated
    // to 64 bits, so -2147483649 gives 0x7FFFFFFF and 4294967296 gives 0. uint64 converts [2^63,
    // 2^64) directly and wraps in-range negatives. Values of 2^64 and above, values below -2^63,
    // infinities and NaN all give 2^63, whose low 32 bits are the 0 seen in the uint32 column.
    struct Case {
        double x;
        int32_t i32;
        uint32_t u32;
        uint64_t u64;
    } cases[] = {
        {0.0, 0, 0, 0},
        {3.9, 3, 3, 3},
        {-3.9, -3, 0xFFFFFFFDu, 0xFFFFFFFFFFFFFFFDull},
        {-1.0, -1, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
        {4294967295.0, INT32_MIN, 0xFFFFFFFFu, 4294967295ull},
        {4294967296.0, INT32_MIN, 0, 4294967296ull},
        {2147483647.9, 2147483647, 2147483647u, 2147483647ull},
        {-2147483648.0, INT32_MIN, 0x80000000u, 0xFFFFFFFF80000000ull},
        {-2147483649.0, INT32_MIN, 0x7FFFFFFFu, 0xFFFFFFFF7FFFFFFFull},
        {kTwo63, INT32_MIN, 0, kTop},
        {kTwo63 + 4096.0, INT32_MIN, 0, kTop + 4096},
        {18446744073709549568.0, INT32_MIN, 0, 18446744073709549568ull},  // below 2^64
        {kTwo64, INT32_MIN, 0, kTop},
        {1e300, INT32_MIN, 0, kTop},
        {-kTwo63, INT32_MIN, 0, kTop},
        {-1e300, INT32_MIN, 0, kTop},
        {kInf, INT32_MIN, 0, kTop},
        {-kInf, INT32_MIN, 0, kTop},
        {kNaN, INT32_MIN, 0, kTop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(doubleToInt32(c.x), c.i32);
        EXPECT_EQ(doubleToUint32(c.x), c.u32);
        EXPECT_EQ(doubleToUint64(c.x), c.u64);
    }
}

// Beyond the float range the result is infinity with its sign kept, unless the value still rounds
// to FLT_MAX. NaN stays NaN.
TEST(NumericConversion, DoublesIntoFloat) {
    constexpr float kFltMax = std::numeric_limits<float>::max();
    EXPECT_EQ(doubleToFloat(0.1), 0.1f);
    EXPECT_EQ(doubleToFloat(1e39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(doubleToFloat(-1e39), -std::numeric_limits<float>::infinity());
    // Between FLT_MAX and the half-way point to the next power of two: rounds to FLT_MAX.
    EXPECT_EQ(doubleToFloat(static_cast<double>(kFltMax) * (1 + 1e-9)), kFltMax);
    EXPECT_EQ(doubleToFloat(std::numeric_limits<double>::infinity()),
              std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(doubleToFloat(kNaN)));
}

// Every case matches printf "%.17g": 17 significant digits, trailing zeros dropped, and exponent
// form once the exponent reaches 17. The special values appear as "nan", "-nan", "inf" and "-inf".
TEST(NumericConversion, NumberText) {
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {0.1, "0.10000000000000001"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {1e21, "1e+21"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {kNaN, "nan"},
        {-kNaN, "-nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numberToText(c.x), c.text);
    }
}

// Construction from a number, through the same conversions the numeric sets use.
TEST(ValueTypes, ConstructionFromNumbers) {
    // fromDouble wraps like the conversions above, so 2^63 and 2^64 both give 0x8000000000000000.
    // Text types store numberToText, and option types render the converted uint64, so -1.0 gives
    // all ones.
    EXPECT_EQ(ValueTraits<uint32DeviceAll>::fromDouble(4294967296.0).value, 0u);
    EXPECT_EQ(ValueTraits<uint32DeviceAll>::fromDouble(-1.0).value, 0xFFFFFFFFu);
    EXPECT_EQ(ValueTraits<uint64DeviceAll>::fromDouble(9223372036854775808.0).value,
              0x8000000000000000ull);
    EXPECT_EQ(ValueTraits<uint64DeviceAll>::fromDouble(18446744073709551616.0).value,
              0x8000000000000000ull);
    EXPECT_EQ(ValueTraits<StringDeviceAll>::fromDouble(0.1).value, "0.10000000000000001");
    EXPECT_EQ(ValueTraits<StringDeviceAll>::fromDouble(1.0).value, "1");
    EXPECT_EQ(ValueTraits<OptionDeviceVorn>::fromDouble(3.0).value, deviceOptionsTextVorn(3));
    EXPECT_EQ(ValueTraits<OptionDevicePellon>::fromDouble(-1.0).value,
              deviceOptionsTextPell(~uint64_t{0}));
    // Scaling fromDouble fills every scale with the number and keeps the offsets at zero. fromText
    // parses one number the same way, with PID scalesB staying at 1.0. Trailing characters or
    // empty text throw boost::bad_lexical_cast.
    const auto boxcar = ValueTraits<scalingBoxcarDeviceVorn>::fromDouble(1.5);
    EXPECT_EQ(boxcar.scales, std::vector<float>(2, 1.5f));
    EXPECT_EQ(boxcar.offsets, std::vector<int64_t>(2, 0));
    const auto pid = ValueTraits<scalingPIDDeviceVorn>::fromText("0.25");
    EXPECT_EQ(pid.scalesA, std::vector<float>(16, 0.25f));
    EXPECT_EQ(pid.scalesB, std::vector<float>(16, 1.0f));
    EXPECT_THROW(ValueTraits<scalingPIDDeviceVorn>::fromText("0.25x"), boost::bad_lexical_cast);
    EXPECT_THROW(ValueTraits<scalingPIDDeviceVorn>::fromText(""), boost::bad_lexical_cast);
}

TEST(TextValues, WordTexts) {
    // ipv4WordText reads the lowest byte first. macWordsText takes the first word's four bytes
    // from low to high, then the low two bytes of the second word, in uppercase hex. The second
    // word's top 16 bits are ignored.
    EXPECT_EQ(ipv4WordText(0x0100A8C0u), "192.168.0.1");
    EXPECT_EQ(ipv4WordText(0), "0.0.0.0");
    EXPECT_EQ(ipv4WordText(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(macWordsText(0x33221100u, 0x00005544u), "00:11:22:33:44:55");
    EXPECT_EQ(macWordsText(0, 0), "00:00:00:00:00:00");
    EXPECT_EQ(macWordsText(0xEFBEADDEu, 0xFFFF0AFEu), "DE:AD:BE:EF:FE:0A");  // top bytes hidden
    // Byte 2 is the first number and byte 1 the second. Byte 0, when nonzero, becomes a letter (1
    // gives A, 0x1A gives Z). The top byte is ignored, so 0xFF00FF00 gives "0.255".
    struct Case {
        uint32_t word;
        const char* text;
    } boards[] = {
        {0x00050201u, "5.2.A"},  {0x00050200u, "5.2"},   {0x000A0000u, "10.0"},
        {0x000A001Au, "10.0.Z"}, {0xFF00FF00u, "0.255"}, {0x00000000u, "0.0"},
    };
    for (const auto& c : boards) {
        EXPECT_EQ(boardVersionText(c.word), c.text) << c.word;
    }
}

TEST(TextValues, ParseWordsPerSubclass) {
    // Ip4 reads one word, while Mac reads two, taking C0:A8:00:01 from the first and 44:55 from
    // the second. Option types join the words as low and high halves, so 5 and 1 give 0x100000005.
    // A sweep node keeps its path whatever the words are.
    const uint32_t words[] = {0x0100A8C0u, 0x00005544u};
    Ip4DeviceAll ip;
    ip.parseWords(words);
    EXPECT_EQ(ip.value, "192.168.0.1");
    MacDeviceAll mac;
    mac.parseWords(words);
    EXPECT_EQ(mac.value, "C0:A8:00:01:44:55");
    const uint32_t optionWords[] = {0x5u, 0x1u};
    OptionDeviceVorn vorn;
    vorn.parseWords(optionWords);
    EXPECT_EQ(vorn.value, deviceOptionsTextVorn(0x100000005ull));
    OptionDevicePellon pell;
    pell.parseWords(optionWords);
    EXPECT_EQ(pell.value, deviceOptionsTextPell(0x100000005ull));
    SweepNodeDeviceAll sweep("/DEV1/X");
    sweep.parseWords(words);
    EXPECT_EQ(sweep.value, "/DEV1/X");
    // Polymorphic word counts, as the register append reads them.
    const StringDeviceAll* texts[] = {&ip, &mac, &vorn, &pell, &sweep};
    const uint32_t counts[] = {1, 2, 2, 2, 2};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(texts[i]->wordCount(), counts[i]);
    }
    EXPECT_EQ(StringDeviceAll().wordCount(), 0u);
}

// The byte constructor stores one word per four bytes, so 12 bytes give 3 words, and it leaves the
// list empty for this short input. 10 bytes, which is not a whole number of words, throws
// QVIOInternalException. A null pointer with length 0 gives no words.
TEST(FeaturesValue, KeepsWordsAndParsesFullLists) {
    std::vector<uint8_t> bytes(12, 0);
    const FeaturesDeviceVorn shortList(7, bytes.data(), bytes.size());
    EXPECT_EQ(shortList.timestamp, 7u);
    EXPECT_EQ(shortList.words.size(), 3u);
    EXPECT_TRUE(shortList.list.entries.empty());
    EXPECT_THROW(FeaturesDeviceVorn(0, bytes.data(), 10), QVIOInternalException);
    const FeaturesDeviceVorn empty(0, nullptr, 0);
    EXPECT_TRUE(empty.words.empty());
}

}  // namespace
}  // namespace talvo
