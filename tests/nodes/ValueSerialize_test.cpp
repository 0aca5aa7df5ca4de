/*
 * Tests how node values become the little-endian bytes sent to a device, along with the helpers
 * this relies on: frequency quantization, auxiliary-input raw scaling, address parsing, XML
 * escaping and entity-aware truncation. Each value is wrapped in a one-sample Node and passed
 * through serializePending, so the checked bytes are exactly what a device set appends. Expected
 * bytes are built with le32, le64 and cat, and floats are compared by their bit patterns. One test
 * installs process-wide update encoders and clears them again before it ends.
 */
#include "nodes/ValueSerialize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the lowest byte first, so le32(0x0100000A) is the bytes 0A 00 00 01, the order every
// expected field here uses.
Bytes le32(uint32_t v) {
    Bytes b;
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

Bytes le64(uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Joins the parts in argument order, so multi-field records can be laid out field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// memcpy is the defined C++ way to read a float's bit pattern as an integer, which lets float
// fields be compared byte for byte.
uint32_t f32Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

uint64_t f64Bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// The bytes a device set writes: a node holding exactly the value as its one pending sample.
template <class T>
Bytes pendingBytes(const T& value, const GlobalState& state = GlobalState()) {
    Node<T> node("/DEV1/NODE", 0x100, 0, 0, 0);
    node.pending.push_back(value);
    Bytes out;
    node.serializePending(out, state);
    return out;
}

// Goes through setDouble, so the number first passes the type's numeric conversion; the converted
// sample then ends up in the pending list that serializePending writes.
template <class T>
Bytes setDoubleBytes(double x, const GlobalState& state = GlobalState()) {
    Node<T> node("/DEV1/NODE", 0x100, 0, 0, 0);
    node.setDouble(x, 0);
    Bytes out;
    node.serializePending(out, state);
    return out;
}

// The step count is f divided by step, rounded and clamped to max, so 7e7 at step 1 gives
// 60000000. Exact halves go toward zero here (1000.5 gives 1000, and 0.75 / 0.5 = 1.5 gives 1),
// while 1000.6 and -1000.6 round away from zero. NaN gives 0.
TEST(ValueSerializeTest, QuantizeFrequency) {
    struct Case {
        double f, step, max;
        int64_t steps;
    };
    const Case cases[] = {
        {1000.4, 1, 60e6, 1000},   {1000.5, 1, 60e6, 1000},    {1000.6, 1, 60e6, 1001},
        {-1000.6, 1, 60e6, -1001}, {7e7, 1, 60e6, 60000000},   {-7e7, 1, 60e6, -60000000},
        {0.75, 0.5, 60e6, 1},      {1234.5, 0.25, 60e6, 4938}, {0.0, 1, 60e6, 0},
        {5.0, 1, -1.0, 0},  // negative max: clamped to 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quantizeFrequency(c.f, c.step, c.max), c.steps) << c.f << " " << c.step;
    }
    EXPECT_EQ(quantizeFrequency(std::nan(""), 1, 60e6), 0);
}

// The raw value is value / scale * 32768, truncated toward zero and clamped to int16. For example,
// 5/10 gives 16384, 0.0003 gives 0.98 and so 0, and -0.0007 gives -2.29 and so -2. Full scale
// 10/10 would be 32768 and is clamped to 32767. A zero scale divides to infinity and also clamps
// to 32767.
TEST(ValueSerializeTest, AuxInRawIsClampedToSixteenBits) {
    struct Case {
        double value, scale;
        int16_t raw;
    };
    const Case cases[] = {
        {5.0, 10.0, 16384},    {-10.0, 10.0, -32768}, {10.0, 10.0, 32767}, {20.0, 10.0, 32767},
        {-20.0, 10.0, -32768}, {0.0003, 10.0, 0},     {-0.0007, 10.0, -2}, {1.0, 1.0, 32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(auxInRaw(c.value, c.scale), c.raw) << c.value << " / " << c.scale;
    }
    EXPECT_EQ(auxInRaw(std::nan(""), 10.0), 0);
    EXPECT_EQ(auxInRaw(1.0, 0.0), 32767);
}

// Integer types truncate and wrap, so -1.0 becomes 0xFFFFFFFF and -3.9 becomes -3, that is
// 0xFFFFFFFD. Float and double types are written as their IEEE bits, so 1.5 gives 0x3FC00000 and
// 0x3FF8000000000000.
TEST(ValueSerializeTest, NumbersAndFrequency) {
    EXPECT_EQ(setDoubleBytes<uint32DeviceAll>(3.0), le32(3));
    EXPECT_EQ(setDoubleBytes<uint32DeviceAll>(-1.0), le32(0xFFFFFFFF));
    EXPECT_EQ(setDoubleBytes<int32DeviceAll>(-3.9), le32(0xFFFFFFFD));
    EXPECT_EQ(setDoubleBytes<uint64DeviceAll>(1099511627776.0), le64(uint64_t{1} << 40));
    EXPECT_EQ(setDoubleBytes<floatDeviceAll>(1.5), le32(0x3FC00000));
    EXPECT_EQ(setDoubleBytes<doubleDeviceAll>(1.5), le64(0x3FF8000000000000));
    EXPECT_EQ(setDoubleBytes<AuDeviceVorn>(-2.0), le64(f64Bits(-2.0)));
    EXPECT_EQ(setDoubleBytes<StreamPIDValueDeviceVorn>(0.25), le64(f64Bits(0.25)));

    // Frequency nodes write step counts based on the state's resolution: 1234.5 / 0.25 = 4938.
    // With maxFrequency 5e6 at step 1, -9e6 is clamped to -5000000 and written as a two's
    // complement.
    GlobalState state;
    state.frequencyResolution = 0.25;
    EXPECT_EQ(setDoubleBytes<FreqNodeDeviceVorn>(1234.5, state), le64(4938));
    state.frequencyResolution = 1.0;
    state.maxFrequency = 5e6;
    EXPECT_EQ(setDoubleBytes<FreqNodeDeviceVorn>(-9e6, state),
              le64(static_cast<uint64_t>(-5000000)));
}

// The aux record is the 8-byte timestamp followed by one int16 per channel. ch1 is -2.5 against
// scale 5.0, which is -16384, or the bytes 00 C0.
TEST(ValueSerializeTest, StreamRecords) {
    GlobalState state;
    state.auxInScale = {10.0, 5.0};
    AuxInNodeDeviceVorn aux;
    aux.timestamp = 0x1122334455667788;
    aux.ch0 = 10.0;  // full scale: the largest raw value, not -32768
    aux.ch1 = -2.5;
    EXPECT_EQ(pendingBytes(aux, state),
              cat({le64(0x1122334455667788), {0xFF, 0x7F}, {0x00, 0xC0}}));

    DioNodeDeviceVorn dio;
    dio.timestamp = 7;
    dio.bits = 0xA5A5;
    EXPECT_EQ(pendingBytes(dio), cat({le64(7), le32(0xA5A5)}));

    // The 72 bytes are a 24-byte header plus six 8-byte words. The header holds the timestamp, a
    // 4-byte mask, statusB before statusA, and two int16 aux inputs. The aux inputs use the same
    // state.auxInScale as the aux record, so 5.0 / 10 gives 16384, or 00 40.
    DemodNodeDeviceVorn demod;
    demod.timestamp = 9;
    demod.mask = 0x05;
    demod.statusA = 0xAAAA;
    demod.statusB = 0xBBBB;
    demod.auxIn0 = 5.0;
    demod.auxIn1 = -2.5;  // full scale 5
    // Each x and y is written as a count of K, so 4096 * K becomes 4096 and -4096 * K becomes its
    // two's complement.
    const double K = 3.14018491736755e-16;
    demod.x[0] = 4096 * K;
    demod.y[0] = -4096 * K;
    demod.x[1] = 1.0;       // not present: not written
    demod.x[2] = 1025 * K;  // the ten low bits are cleared
    demod.y[2] = 0.0;
    const Bytes b = pendingBytes(demod, state);
    ASSERT_EQ(b.size(), 72u);
    EXPECT_EQ(b, cat({le64(9),
                      {0x05, 0x00, 0x00, 0x00},
                      le32(0xBBBB),
                      le32(0xAAAA),
                      {0x00, 0x40},
                      {0x00, 0xC0},
                      le64(4096),
                      le64(static_cast<uint64_t>(-4096)),
                      le64(0),
                      le64(1024),
                      le64(0),
                      le64(0)}));
}

// Factor lists are written as consecutive 32-bit floats. Boxcar entries are 16 bytes each: a float
// scale, an int64 offset and four zero bytes. An offset of -1 becomes eight FF bytes.
TEST(ValueSerializeTest, Scaling) {
    scalingAuxInDeviceVorn aux;
    aux.factors = {10.0f, 2.5f};
    EXPECT_EQ(pendingBytes(aux), cat({le32(f32Bits(10.0f)), le32(f32Bits(2.5f))}));
    scalingDemodDeviceVorn demod;
    demod.factors = {1.0f};
    EXPECT_EQ(pendingBytes(demod), le32(0x3F800000));
    scalingBoxcarDeviceVorn boxcar;
    boxcar.scales = {2.0f, 0.5f};
    boxcar.offsets = {-1, 3};
    EXPECT_EQ(pendingBytes(boxcar), cat({le32(f32Bits(2.0f)), le64(~uint64_t{0}), le32(0),
                                         le32(f32Bits(0.5f)), le64(3), le32(0)}));
    // PID entries are two floats followed by an int64 offset, which is also 16 bytes per entry.
    scalingPIDDeviceVorn pid;
    pid.scalesA = {4.0f};
    pid.scalesB = {1.0f};
    pid.offsets = {-2};
    EXPECT_EQ(pendingBytes(pid),
              cat({le32(f32Bits(4.0f)), le32(0x3F800000), le64(static_cast<uint64_t>(-2))}));
    // A numeric set of the PID scaling gives sixteen entries of 16 bytes.
    EXPECT_EQ(setDoubleBytes<scalingPIDDeviceVorn>(2.0).size(), 16u * 16u);
}

TEST(ValueSerializeTest, AddressTexts) {
    EXPECT_EQ(pendingBytes(Ip4DeviceAll("10.0.0.1")), le32(0x0100000A));
    EXPECT_EQ(pendingBytes(Ip4DeviceAll("192.168.0.1")), le32(0x0100A8C0));
    EXPECT_EQ(pendingBytes(MacDeviceAll("0a:1B:2c:3d:4e:5f")),
              cat({le32(0x3D2C1B0A), le32(0x00005F4E)}));
    // A three-digit group overlaps the next byte up.
    EXPECT_EQ(pendingBytes(MacDeviceAll("1ff:0:0:0:0:0")), le64(0x1FF));

    // A wrong group count, a trailing space, empty text, other separators and non-hex digits are
    // all rejected with QVIOInternalException, code 0x8000 and a per-format message.
    struct Bad {
        std::string text;
        bool mac;
        const char* message;
    };
    const Bad bad[] = {
        {"10.0.0", false, "Illegal format of IPv4 address."},
        {"10.0.0.1 ", false, "Illegal format of IPv4 address."},
        {"", false, "Illegal format of IPv4 address."},
        {"0a:1b:2c:3d:4e", true, "Illegal format of mac address."},
        {"0a:1b:2c:3d:4e:5f:60", true, "Illegal format of mac address."},
        {"0a-1b-2c-3d-4e-5f", true, "Illegal format of mac address."},
        {"0g:1b:2c:3d:4e:5f", true, "Illegal format of mac address."},
    };
    // ADD_FAILURE runs only when nothing is thrown, so a malformed text that gets accepted fails
    // the case instead of passing.
    for (const Bad& c : bad) {
        try {
            c.mac ? pendingBytes(MacDeviceAll(c.text)) : pendingBytes(Ip4DeviceAll(c.text));
            ADD_FAILURE() << c.text;
        } catch (const QVIOInternalException& e) {
            EXPECT_EQ(e.message(), c.message) << c.text;
            EXPECT_EQ(e.code(), 0x8000);
        }
    }
}

// Labels are XML-escaped, cut to at most 24 bytes without splitting an entity, and then NUL-padded
// to exactly 24. For example, 22 x's plus "&" would escape to 27 bytes, so the whole "&amp;" is
// dropped. Likewise, "&lt;" stays as it is and leaves room for 20 y's. In the fourth case, "&#0;"
// escapes to "&amp;#0;" and the cut at 24 keeps only the "&amp;".
TEST(ValueSerializeTest, PresetLabels) {
    struct Case {
        std::string label;
        std::string device;  // before NUL padding
    };
    const Case cases[] = {
        {"a<b>&c", "a&lt;b&gt;&amp;c"},
        {std::string(22, 'x') + "&", std::string(22, 'x')},
        {"&lt;" + std::string(30, 'y'), "&lt;" + std::string(20, 'y')},
        {"&#65;&#x4A;&gt&amp;&#0;", "&#65;&#x4A;&gt&amp;&amp;"},
        {"", ""},
        {std::string(24, 'z'), std::string(24, 'z')},
    };
    for (const Case& c : cases) {
        Bytes expected(c.device.begin(), c.device.end());
        expected.resize(24, 0);
        EXPECT_EQ(pendingBytes(PresetLabelDeviceAll{0, c.label}), expected) << c.label;
    }
}

TEST(ValueSerializeTest, EscapeAndTruncate) {
    // The escaping keeps "&amp;", "&#x1F;" and the unterminated "&#12". It escapes a bare "&" and
    // the ampersands of "&#0;" and "&#x0;", and it turns "<" and ">" into "&lt;" and "&gt;".
    std::string text = "&amp; & &#0; &#x0; &#x1F; &#12 <>";
    escapeXml(text);
    EXPECT_EQ(text, "&amp; &amp; &amp;#0; &amp;#x0; &#x1F; &#12 &lt;&gt;");

    struct Case {
        std::string text;
        uint64_t n;
        std::string result;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abcdefghi&amp;xyz", 11, "abcdefghi"},
        {"abcdefghi&amp;xyz", 9, "abcdefghi&amp;xyz"},   // cut before the entity
        {"abcdefghi&amp;xyz", 14, "abcdefghi&amp;xyz"},  // cut after it
        {"ab;cd&ef", 6, "ab;cd&ef"},                     // no ";" after the cut
        {"&lt;abcdefghijklmnop&gt;", 22, "&lt;abcdefghijklmnop"},
    };
    // truncateEscaped cuts only when position n falls inside an entity, that is, when an "&" comes
    // before n and its ";" is at or after n; it then cuts at that "&". For example, n=11 in
    // "abcdefghi&amp;xyz" cuts at 9. In every other case the text stays whole even when longer
    // than n, as the n=9 and n=14 rows show.
    for (const Case& c : cases) {
        std::string t = c.text;
        truncateEscaped(t, c.n);
        EXPECT_EQ(t, c.result) << c.text << " at " << c.n;
    }
}

// A sweep node writes the target's address and type code from state.nodeIndex, here 0x3000 and 7.
// An unknown path writes address 0 and 0xFFFFFFFF. A known node with type -1 also writes
// 0xFFFFFFFF. Both cases log "Undefined FW data type" with the path.
TEST(ValueSerializeTest, SweepNodeNamesAnotherNode) {
    GlobalState state;
    state.nodeIndex.add("/DEV1/OSCS/0/FREQ", 0x3000, 7);
    state.nodeIndex.add("/DEV1/FEATURES/OPTIONS", 0x80, -1);
    // The capture starts before the first write, so the negative check also covers the known node.
    test::LogCapture capture;
    EXPECT_EQ(pendingBytes(SweepNodeDeviceAll("/DEV1/OSCS/0/FREQ"), state),
              cat({le32(0x3000), le32(7)}));
    EXPECT_FALSE(capture.contains("Undefined FW data type"));
    EXPECT_EQ(pendingBytes(SweepNodeDeviceAll("/DEV1/NONE"), state),
              cat({le32(0), le32(0xFFFFFFFF)}));
    EXPECT_TRUE(capture.contains("Undefined FW data type for node /DEV1/NONE"));
    EXPECT_EQ(pendingBytes(SweepNodeDeviceAll("/DEV1/FEATURES/OPTIONS"), state),
              cat({le32(0x80), le32(0xFFFFFFFF)}));
    EXPECT_TRUE(capture.contains("Undefined FW data type for node /DEV1/FEATURES/OPTIONS"));
}

// The exception class is a template parameter, so each refused type is checked for its exact
// class, message and code. A value that serializes without throwing records a failure.
template <class Exception, class T>
void expectRefused(const T& value, const std::string& message, int32_t code) {
    try {
        pendingBytes(value);
        ADD_FAILURE() << message;
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.code(), code) << message;
    }
}

// Unwritable types throw QVIOInternalException with code 0x8000, while types without serialization
// throw QVInternalException with code 0x800F. The demod sample's message names no type.
TEST(ValueSerializeTest, RefusedTypes) {
    expectRefused<QVIOInternalException>(
        BoxcarDeviceVorn{}, "BoxcarDeviceVorn values cannot be written to the device.", 0x8000);
    expectRefused<QVIOInternalException>(OptionDeviceVorn("MF\n"),
                                         "OptionDeviceVorn values cannot be written to the device.",
                                         0x8000);
    expectRefused<QVIOInternalException>(
        OptionDevicePellon("MC\n"), "OptionDevicePellon values cannot be written to the device.",
        0x8000);
    expectRefused<QVInternalException>(CntDeviceAll{},
                                       "serialization of CntDeviceAll is not supported!", 0x800F);
    expectRefused<QVInternalException>(SingleDemodDeviceVorn{},
                                       "serialization of demod sample is not supported!", 0x800F);
    expectRefused<QVInternalException>(
        ImpedanceDeviceAll{}, "serialization of ImpedanceDeviceAll is not supported!", 0x800F);
    expectRefused<QVInternalException>(
        VectorDeviceAll{}, "serialization of VectorDeviceAll is not supported!", 0x800F);
}

// These types append no bytes and throw nothing. Only the board version also logs, once per write.
TEST(ValueSerializeTest, TypesWithoutDeviceBytes) {
    EXPECT_TRUE(pendingBytes(StringDeviceAll("text")).empty());
    EXPECT_TRUE(pendingBytes(FwLogDeviceVorn{0, "log"}).empty());
    EXPECT_TRUE(pendingBytes(ScopeDeviceAll{}).empty());
    EXPECT_TRUE(pendingBytes(PwaDeviceVorn{}).empty());
    EXPECT_TRUE(pendingBytes(FeaturesDeviceVorn{}).empty());
    test::LogCapture capture;
    EXPECT_TRUE(pendingBytes(BoardVersionDeviceAll{0, "5.2"}).empty());
    EXPECT_EQ(capture.count("Serialization of the board version is not supported."), 1u);
}

// Update values have no built-in encoding, so writing one without installed encoders throws. The
// installed lambdas get the value and the output buffer, so 0xA0 + kind 2 gives 0xA2.
TEST(ValueSerializeTest, UpdateValuesUseTheInstalledEncoders) {
    UpdateLengthDevicePellon length;
    length.kind = 2;
    EXPECT_THROW(pendingBytes(length), QVInternalException);
    setUpdateEncoders(
        [](const UpdateLengthDevicePellon& v, Bytes& out, const GlobalState&) {
            out.push_back(static_cast<uint8_t>(0xA0 + v.kind));
        },
        [](const UpdateResourceDevicePellon& v, Bytes& out, const GlobalState&) {
            out.push_back(static_cast<uint8_t>(0xB0 + v.kind));
        });
    UpdateResourceDevicePellon resource;
    resource.kind = 1;
    EXPECT_EQ(pendingBytes(length), (Bytes{0xA2}));
    EXPECT_EQ(pendingBytes(resource), (Bytes{0xB1}));
    // Clearing the encoders makes writes throw again, as the last check confirms, so later tests
    // do not run with these lambdas.
    setUpdateEncoders(nullptr, nullptr);
    EXPECT_THROW(pendingBytes(resource), QVInternalException);
}

// serializePending appends after existing bytes (0xEE stays first), writes each pending value in
// order and ignores current. serializeCurrent writes only current.
TEST(ValueSerializeTest, PendingAndCurrent) {
    // Every pending sample in order; the bytes before a refused sample stay.
    Node<uint32DeviceAll> numbers("/DEV1/N", 0x10, 0, 0, 0);
    numbers.pending = {uint32DeviceAll{1, 5}, uint32DeviceAll{2, 6}};
    numbers.current = uint32DeviceAll{2, 9};
    Bytes out = {0xEE};
    numbers.serializePending(out, GlobalState());
    EXPECT_EQ(out, cat({{0xEE}, le32(5), le32(6)}));
    out.clear();
    numbers.serializeCurrent(out, GlobalState());
    EXPECT_EQ(out, le32(9));

    // A refusing type without pending samples writes nothing and does not throw.
    Node<CntDeviceAll> counter("/DEV1/CNT", 0x20, 0, 0, 0);
    out.clear();
    EXPECT_NO_THROW(counter.serializePending(out, GlobalState()));
    EXPECT_TRUE(out.empty());
    // serializeCurrent encodes the current value regardless of the pending list, so the refusal
    // throws even with nothing pending.
    EXPECT_THROW(counter.serializeCurrent(out, GlobalState()), QVInternalException);

    // Only vector nodes take vector writes.
    const uint8_t data[4] = {1, 2, 3, 4};
    out.clear();
    // A non-vector node returns false and leaves out untouched.
    EXPECT_FALSE(numbers.serializeVector(out, 4, 0, 4, 0, data, 0));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace talvo
