// Sets of node values from numbers, texts and other nodes (Node<T>::setDouble, setString,
// assignFrom).
#include "nodes/Node.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/DeviceTexts.h"
#include "nodes/NumericConversion.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

// A quiet NaN used as a number input; its negation feeds the Mac row.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One line that tells what a value holds (time stamp left out).
template <class T>
std::string show(const T& v) {
    // Each branch prints the fields that the expected strings below compare for that value type,
    // joined by fixed separators.
    std::ostringstream s;
    // Tested first with is_base_of, so types derived from StringDeviceAll also print their value
    // text.
    if constexpr (std::is_base_of<StringDeviceAll, T>::value) {
        s << v.value;
    } else if constexpr (std::is_same<T, FwLogDeviceVorn>::value ||
                         std::is_same<T, BoardVersionDeviceAll>::value) {
        s << v.text;
    } else if constexpr (std::is_same<T, PresetLabelDeviceAll>::value) {
        s << v.label;
    } else if constexpr (std::is_same<T, FreqNodeDeviceVorn>::value) {
        s << numberToText(v.frequency);
    } else if constexpr (std::is_same<T, CntDeviceAll>::value) {
        s << v.count << "/" << v.extra;
    } else if constexpr (std::is_same<T, DioNodeDeviceVorn>::value) {
        s << v.bits << "/" << v.reserved;
    } else if constexpr (std::is_same<T, AuxInNodeDeviceVorn>::value) {
        s << v.ch0 << "," << v.ch1;
    } else if constexpr (std::is_same<T, SingleDemodDeviceVorn>::value) {
        s << v.x << "," << v.y << "," << v.frequency << "," << v.statusA;
    } else if constexpr (std::is_same<T, DemodNodeDeviceVorn>::value) {
        s << v.mask << "," << v.x[0] << "," << v.frequency[7];
    } else if constexpr (std::is_same<T, ImpedanceDeviceAll>::value) {
        s << v.realZ << "," << v.flags << "," << v.bias;
    } else if constexpr (std::is_same<T, PwaDeviceVorn>::value) {
        s << v.bins.size() << "," << v.framesReceived;
    } else if constexpr (std::is_same<T, FeaturesDeviceVorn>::value) {
        s << v.words.size() << "," << v.list.entries.size();
    } else if constexpr (std::is_same<T, UpdateLengthDevicePellon>::value ||
                         std::is_same<T, UpdateResourceDevicePellon>::value) {
        s << "kind " << v.kind;
    } else if constexpr (std::is_same<T, scalingAuxInDeviceVorn>::value ||
                         std::is_same<T, scalingDemodDeviceVorn>::value) {
        // An empty factor list prints 0 instead of reading past the end.
        s << v.factors.size() << "x" << (v.factors.empty() ? 0.0f : v.factors[0]);
    } else if constexpr (std::is_same<T, scalingBoxcarDeviceVorn>::value) {
        // at(0) throws on an empty list, so these rows also check that every list holds entries.
        s << v.scales.size() << "x" << v.scales.at(0) << "|" << v.offsets.size() << "x"
          << v.offsets.at(0);
    } else if constexpr (std::is_same<T, scalingPIDDeviceVorn>::value) {
        s << v.scalesA.size() << "x" << v.scalesA.at(0) << "|" << v.scalesB.size() << "x"
          << v.scalesB.at(0) << "|" << v.offsets.size() << "x" << v.offsets.at(0);
    } else if constexpr (std::is_same<T, floatDeviceAll>::value) {
        s << numberToText(v.value);
    } else if constexpr (std::is_integral<decltype(v.value)>::value) {
        s << std::to_string(v.value);
    } else {
        s << numberToText(v.value);
    }
    return s.str();
}

// One table row: a value type's input number and text, and the shown current value expected after
// each kind of set.
struct SetRow {
    std::string name;
    double number;
    std::string afterNumber;
    std::string text;
    std::string afterText;
    // Sets a fresh node holding five pending samples, checks the common rule and returns the
    // shown current value.
    std::function<std::string(bool useText, double x, const std::string& t)> apply;
};

// Builds a row for value type T. The lambda captures nothing and makes a fresh node on each call,
// so rows and the two calls per row cannot affect each other.
template <class T>
SetRow row(const char* name, double x, std::string afterNumber, std::string t,
           std::string afterText) {
    return SetRow{name,
                  x,
                  std::move(afterNumber),
                  std::move(t),
                  std::move(afterText),
                  [](bool useText, double number, const std::string& text) {
                      Node<T> node("/dev1/N", 0x10, 0, 0, 0);
                      // Five pending samples, one queued reply tagged 3, send position 4 and the
                      // response flag give the set something to clear and something that must
                      // stay.
                      node.pending.resize(5);
                      node.queueAsyncReply(3);
                      node.sentIndex = 4;
                      node.responseFlag = true;
                      if (useText) {
                          node.setString(text, 1234);
                      } else {
                          node.setDouble(number, 1234);
                      }
                      // A set collapses the pending list to a single sample, stamped like the
                      // current value and showing the same fields.
                      EXPECT_EQ(node.pending.size(), 1u);
                      EXPECT_TRUE(node.hasValue());
                      EXPECT_EQ(node.current.timestamp, 1234u);
                      EXPECT_EQ(node.pending[0].timestamp, 1234u);
                      EXPECT_EQ(show(node.pending[0]), show(node.current));
                      // Flags, response flag, send position and replies stay.
                      EXPECT_EQ(node.asyncReplies.size(), 1u);
                      EXPECT_EQ(node.sentIndex, 4u);
                      EXPECT_TRUE(node.responseFlag);
                      return show(node.current);
                  }};
}

TEST(NodeSetValue, EveryValueTypeFromANumberAndFromAText) {
    // The expected option texts come from deviceOptionsTextVorn and deviceOptionsTextPell for 3
    // and 5 instead of being written out.
    const std::string vornOptions3 = deviceOptionsTextVorn(3);
    const std::string pellOptions5 = deviceOptionsTextPell(5);
    // Worked cases: an int32 set truncates toward zero (3.9 gives 3, -3.9 gives -3). NaN becomes
    // -2147483648 from a number, but the out-of-range text "2147483648" falls back to 0. uint32
    // takes -1.0 as 4294967295 and 4294967296.0 as 0. Scaling types copy the number or text into
    // every entry of their first list and keep the defaults of the others. Several structured
    // stream types show zeros whatever is set.
    const std::vector<SetRow> rows = {
        row<doubleDeviceAll>("double", 0.1, "0.10000000000000001", "-2.5e3", "-2500"),
        row<floatDeviceAll>("float", 0.1, numberToText(0.1f), "1.5", "1.5"),
        row<int32DeviceAll>("int32 up", 3.9, "3", "-17", "-17"),
        row<int32DeviceAll>("int32 down", -3.9, "-3", "+8", "8"),
        row<int32DeviceAll>("int32 NaN", kNaN, "-2147483648", "2147483648", "0"),
        row<uint32DeviceAll>("uint32", -1.0, "4294967295", "4294967295", "4294967295"),
        row<uint32DeviceAll>("uint32 wrap", 4294967296.0, "0", "4294967296", "0"),
        row<uint64DeviceAll>("uint64", 1e300, "9223372036854775808", "18446744073709551615",
                             "18446744073709551615"),
        row<FreqNodeDeviceVorn>("freq", 1234.5, "1234.5", "99", "0"),
        row<AuDeviceVorn>("Au", 2.5, "2.5", "7", "0"),
        row<StreamPIDDeviceVorn>("StreamPID", 2.5, "2.5", "7", "0"),
        row<StreamPIDValueDeviceVorn>("StreamPIDValue", 2.5, "2.5", "7", "0"),
        row<StreamPIDErrorDeviceVorn>("StreamPIDError", 2.5, "2.5", "7", "0"),
        row<StreamPIDShiftDeviceVorn>("StreamPIDShift", 2.5, "2.5", "7", "0"),
        row<BoxcarDeviceVorn>("Boxcar", -0.5, "-0.5", "7", "0"),
        row<CntDeviceAll>("Cnt", -1.0, "4294967295/0", "7", "0/0"),
        row<DioNodeDeviceVorn>("Dio", 6.7, "6/0", "7", "0/0"),
        row<StringDeviceAll>("String", 0.1, "0.10000000000000001", " any text ", " any text "),
        row<Ip4DeviceAll>("Ip4", 1.0, "1", "not an address", "not an address"),
        row<MacDeviceAll>("Mac", -kNaN, "-nan", "zz", "zz"),
        row<FwLogDeviceVorn>("FwLog", 1e21, "1e+21", "log", "log"),
        row<OptionDeviceVorn>("OptionVorn", 3.0, vornOptions3, "XYZ\n", "XYZ\n"),
        row<OptionDevicePellon>("OptionPellon", 5.0, pellOptions5, "XYZ\n", "XYZ\n"),
        row<PresetLabelDeviceAll>("PresetLabel", 5.0, "", "My <label>", "My <label>"),
        row<BoardVersionDeviceAll>("BoardVersion", 5.0, "", "5.2.A", "5.2.A"),
        row<SweepNodeDeviceAll>("Sweep", 5.0, "", "/dev1/demods/0/Rate_x", "/DEV1/DEMODS/0/RATE_X"),
        row<scalingDemodDeviceVorn>("scalingDemod", 0.5, "8x0.5", "2", "8x2"),
        row<scalingAuxInDeviceVorn>("scalingAuxIn", 0.5, "8x0.5", "2", "8x2"),
        row<scalingBoxcarDeviceVorn>("scalingBoxcar", 0.5, "2x0.5|2x0", "2", "2x2|2x0"),
        row<scalingPIDDeviceVorn>("scalingPID", 0.5, "16x0.5|16x1|16x0", "2", "16x2|16x1|16x0"),
        row<AuxInNodeDeviceVorn>("AuxIn", 3.0, "0,0", "3", "0,0"),
        row<DemodNodeDeviceVorn>("Demod", 3.0, "0,0,0", "3", "0,0,0"),
        row<SingleDemodDeviceVorn>("SingleDemod", 3.0, "0,0,0,0", "3", "0,0,0,0"),
        row<PwaDeviceVorn>("Pwa", 3.0, "0,0", "3", "0,0"),
        row<FeaturesDeviceVorn>("Features", 3.0, "0,0", "3", "0,0"),
        row<ImpedanceDeviceAll>("Impedance", 3.0, "0,0,0", "3", "0,0,0"),
        row<UpdateLengthDevicePellon>("UpdateLength", 2.9, "kind 2", "1", "kind 1"),
        row<UpdateResourceDevicePellon>("UpdateResource", -1.0, "kind 4294967295", "x1", "kind 0"),
    };
    // Each row is applied twice on fresh nodes: once with its number and an empty text, once with
    // its text and 0.0.
    for (const auto& r : rows) {
        // SCOPED_TRACE adds the row name to failures raised inside apply as well.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.apply(false, r.number, ""), r.afterNumber);
        EXPECT_EQ(r.apply(true, 0.0, r.text), r.afterText);
    }
}

// Each text is rejected as a whole. Trailing letters, a leading or trailing space, a value out of
// float range and the empty text all store 0 and log one warning.
TEST(NodeSetValue, TextThatIsNoNumberStoresZeroWithAWarning) {
    struct Case {
        std::function<void(const std::string&)> set;
        std::string text;
    } cases[] = {
        {[](const std::string& t) { Node<uint32DeviceAll>("/u", 1, 0, 0, 0).setString(t, 1); },
         "12abc"},
        {[](const std::string& t) { Node<int32DeviceAll>("/i", 1, 0, 0, 0).setString(t, 1); },
         " 5"},
        {[](const std::string& t) { Node<uint64DeviceAll>("/l", 1, 0, 0, 0).setString(t, 1); },
         "5 "},
        {[](const std::string& t) { Node<floatDeviceAll>("/f", 1, 0, 0, 0).setString(t, 1); },
         "1e40"},
        {[](const std::string& t) { Node<doubleDeviceAll>("/d", 1, 0, 0, 0).setString(t, 1); }, ""},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so each count covers only that case's set.
        test::LogCapture capture;
        c.set(c.text);
        EXPECT_EQ(
            capture.count("Could not convert '" + c.text + "' to a number. Will use fall back 0."),
            1u)
            << c.text;
        // The warning is the only record, and its severity is warning.
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].severity, logging::warning);
    }

    // Starts from the value 9, so storing the fallback 0 is visible.
    Node<uint32DeviceAll> node("/u", 1, 0, 0, uint32DeviceAll{0, 9}, 0);
    test::LogCapture capture;
    node.setString("12abc", 77);
    EXPECT_EQ(node.current.value, 0u);
    EXPECT_EQ(node.current.timestamp, 77u);
    // The fallback still counts as a stored value, stamped with the set's time.
    EXPECT_TRUE(node.hasValue());
    // A number that converts logs nothing.
    node.setString("12", 78);
    EXPECT_EQ(node.current.value, 12u);
    // Still the single record from the failed set above.
    EXPECT_EQ(capture.records().size(), 1u);
}

TEST(NodeSetValue, ScalingTextThatIsNoNumberThrowsAfterEmptyingThePendingList) {
    // The first set gives the node a current value stamped 3 to compare against after the failure.
    Node<scalingPIDDeviceVorn> node("/p", 1, 0, 0, 0);
    node.setDouble(0.5, 3);
    node.pending.resize(3);
    // Unlike the plain numeric types, a scaling text does not fall back to 0; the
    // boost::bad_lexical_cast reaches the caller.
    EXPECT_THROW(node.setString("0.5x", 4), boost::bad_lexical_cast);
    EXPECT_TRUE(node.pending.empty());
    EXPECT_EQ(node.current.scalesA.at(0), 0.5f);  // nothing new stored
    EXPECT_EQ(node.current.timestamp, 3u);
}

TEST(NodeSetValue, VectorAndScopeSetsChangeNothing) {
    // Neither kind of set touches a vector node: its two pending blocks, its missing value and its
    // zero time stamp all remain.
    Node<VectorDeviceAll> vector("/v", 1, 0, 0, 0);
    vector.pending.resize(2);
    vector.setDouble(1.0, 5);
    vector.setString("1", 5);
    EXPECT_EQ(vector.pending.size(), 2u);
    EXPECT_FALSE(vector.hasValue());
    EXPECT_EQ(vector.current.timestamp, 0u);

    // A scope node stays empty in the same way.
    Node<ScopeDeviceAll> scope("/s", 1, 0, 0, 0);
    scope.setDouble(1.0, 5);
    scope.setString("1", 5);
    EXPECT_TRUE(scope.isEmpty());
    EXPECT_FALSE(scope.hasValue());
}

TEST(NodeSetValue, AssignFromCopiesTheOtherCurrentValueWithItsTimestamp) {
    // The source is built with time stamp 42 and value 6.5.
    Node<doubleDeviceAll> source("/d", 1, 0, 0, doubleDeviceAll{42, 6.5}, 0);
    Node<doubleDeviceAll> target("/d", 1, 0, 0, 0);
    // Four pending samples collapse to one that carries the source's time stamp.
    target.pending.resize(4);
    target.assignFrom(source);
    ASSERT_EQ(target.pending.size(), 1u);
    EXPECT_EQ(target.pending[0].timestamp, 42u);
    EXPECT_EQ(target.current.value, 6.5);
    EXPECT_EQ(target.current.timestamp, 42u);
    EXPECT_TRUE(target.hasValue());

    // Another value type: bad_cast before anything changes.
    Node<floatDeviceAll> other("/f", 1, 0, 0, floatDeviceAll{1, 1.0f}, 0);
    target.pending.resize(3);
    // The type check comes first, so the pending list and the value set just above survive.
    EXPECT_THROW(target.assignFrom(other), std::bad_cast);
    EXPECT_EQ(target.pending.size(), 3u);
    EXPECT_EQ(target.current.value, 6.5);

    Node<StringDeviceAll> text("/t", 1, 0, 0, StringDeviceAll("x"), 0);
    Node<Ip4DeviceAll> ip("/i", 1, 0, 0, 0);
    EXPECT_THROW(ip.assignFrom(text), std::bad_cast);  // a subclass is another type
}

TEST(NodeSetValue, AssignFromOfAVectorTakesTheWholeVectorWithoutPendingBlocks) {
    // The block fields are filled too, to show which parts assignFrom copies.
    VectorDeviceAll value;
    value.timestamp = 8;
    value.elementType = 5;
    value.data = {1, 2, 3, 4, 5, 6, 7, 8};
    value.blockLength = 40;
    value.numBlocks = 3;
    Node<VectorDeviceAll> source("/v", 1, 0, 0, 0);
    source.current = value;
    Node<VectorDeviceAll> target("/v", 1, 0, 0, 0);
    target.pending.resize(2);
    target.assignFrom(source);
    // The target's pending blocks are dropped, and the node still counts as holding a value.
    EXPECT_TRUE(target.isEmpty());
    EXPECT_TRUE(target.hasValue());
    EXPECT_EQ(target.current.timestamp, 8u);
    EXPECT_EQ(target.current.elementType, 5u);
    EXPECT_EQ(target.current.data, value.data);
    EXPECT_EQ(target.current.blockLength, 0u);  // single-block fields are not copied
    EXPECT_EQ(target.current.numBlocks, 0u);
}

}  // namespace
}  // namespace talvo
