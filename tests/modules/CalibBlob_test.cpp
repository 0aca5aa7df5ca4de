/*
 * Tests the binary calibration blob in four ways: the golden fixture must be written and read back
 * byte for byte, text fields must be cut to their fixed widths, malformed blobs must be refused
 * with exact message texts, and shorter layouts must still be read. A blob holds a total size at
 * 0, a version at 4 and a header length H at 8. Each trace then stores its end and data offsets, a
 * condition region from M and points from D. Refusal cases patch one 32-bit word of a fresh golden
 * copy. layoutBlob builds the shorter variants from scratch.
 */
#include "modules/CalibBlob.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "modules/ImpedanceCalibration.h"
#include "support/CalibrationFixtures.h"
#include "support/ExpectThrow.h"

namespace talvo {
namespace {

using test::goldenBlob;
using test::goldenCalibration;

// Golden blob offsets (see the fixture): trace at 176, M 216, D 344, end 664.
constexpr std::size_t kTrace = 176;
// M is where the fixed condition values begin, after both range lists. D holds the point count P,
// and 4 bytes on, the point size B.
constexpr std::size_t kM = 216;
constexpr std::size_t kD = 344;

CalibTraces parse(const std::vector<uint8_t>& blob) {
    CalibTraces calib;
    calib.parseCalibTraceBlob(blob);
    return calib;
}

TEST(CalibBlob, GoldenBlobIsWrittenAndReadByteForByte) {
    std::vector<uint8_t> out;
    goldenCalibration().writeCalibTraceBlob(out);
    EXPECT_EQ(goldenBlob(), out);
    const CalibTraces read = parse(goldenBlob());
    test::expectSameCalibration(goldenCalibration(), read);
    // Parsing alone must leave coefficients in the first interpolator, since nothing else runs
    // between the parse and this check.
    EXPECT_TRUE(read.traces[0].interpolators[0].hasCoefficients());
}

TEST(CalibBlob, RoundTripCutsTextsToTheirFields) {
    CalibTraces calib = goldenCalibration();
    // DEVICE and PREAMP occupy 8 bytes and COMMENT 32, as the expectations below show. TIME reads
    // back only up to its zero byte.
    calib.DEVICE = "device-name-too-long";
    calib.PREAMP = "12345678";  // fills its field: no terminating zero
    calib.TIME = std::string("ab\0cd", 5);
    calib.COMMENT = std::string(40, 'c');
    calib.LASTINTERNALCALIB = "last";
    // With no COMPDELAY values, the written header length is 160, which is checked at offset 8.
    calib.COMPDELAY = {};
    calib.mode = IMPCALIB_LLL;
    // A second, longer trace with three voltage ranges checks that traces of different sizes are
    // written one after another.
    calib.addTrace(calib.traces[0]);
    calib.traces[1].FLAGS = 9;
    calib.traces[1].VOLTAGERANGES = {0.1f, 0.2f, 0.3f};
    std::vector<uint8_t> blob;
    calib.writeCalibTraceBlob(blob);
    EXPECT_EQ(160u, loadLE<uint32_t>(&blob[8]));
    const CalibTraces read = parse(blob);
    // PREAMP needs no change, because its eight characters fit exactly without a terminator.
    calib.DEVICE = "device-n";
    calib.TIME = "ab";
    calib.COMMENT = std::string(32, 'c');
    test::expectSameCalibration(calib, read);

    std::vector<uint8_t> none;
    CalibTraces().writeCalibTraceBlob(none);
    EXPECT_TRUE(none.empty());
}

void patch32(std::vector<uint8_t>& blob, std::size_t offset, uint32_t value) {
    storeLE<uint32_t>(&blob[offset], value);
}

TEST(CalibBlob, RefusedBlobsGiveTheirTexts) {
    struct Case {
        const char* what;
        std::vector<uint8_t> blob;
        const char* text;
    };
    // Each call patches a fresh golden copy, so no case sees another case's change.
    const auto golden = [](std::size_t offset, uint32_t value) {
        std::vector<uint8_t> blob = goldenBlob();
        patch32(blob, offset, value);
        return blob;
    };
    // Size 8 and version 1, with nothing after them.
    std::vector<uint8_t> header8(8, 0);
    patch32(header8, 0, 8);
    patch32(header8, 4, 1);
    // The size field still says 664 while the blob has 665 bytes, the opposite of the "length + 1"
    // case.
    std::vector<uint8_t> longer = goldenBlob();
    longer.push_back(0);
    // Offsets follow the golden layout. kTrace holds the trace end and kTrace + 4 holds D. kTrace
    // + 16 is the voltage range count, and kTrace + 32 is the current range count, which comes
    // after two voltage ranges and the current channel. kD holds P and kD + 4 holds B. Setting D
    // to M + 60 leaves fewer than the 64 condition bytes every trace needs.
    const Case cases[] = {
        {"empty", {}, "Calibration blob is missing size and version."},
        {"7 bytes", {7, 0, 0, 0, 1, 0, 0}, "Calibration blob is missing size and version."},
        {"8 bytes", header8, "Calibration format does not contain a header."},
        {"length + 1", golden(0, 665), "Illegal length of calibration blob."},
        {"byte added", longer, "Illegal length of calibration blob."},
        {"version 2", golden(4, 2), "Calibration format is not yet supported by current software."},
        {"end offset 0", golden(kTrace, 0), "Calibration format does not contain block length."},
        {"data offset 0", golden(kTrace + 4, 0),
         "Calibration format does not contain block length."},
        {"D inside the condition", golden(kTrace + 4, kM + 60),
         "Illegal trace condition end address."},
        {"end before the data end", golden(kTrace, 663), "Illegal trace end address."},
        // Checks this reader adds, all in 64-bit arithmetic before anything is read or reserved.
        {"H below the header", golden(8, 100), "Illegal calibration header length."},
        {"H beyond the blob", golden(8, 0xFFFFFFF0),
         "Calibration blob ends before the data it announces."},
        {"COMPDELAY count", golden(160, 0x20000000),
         "Calibration blob ends before the data it announces."},
        {"nv", golden(kTrace + 16, 0xFFFFFFFF),
         "Calibration blob ends before the data it announces."},
        {"ni", golden(kTrace + 32, 0x40000000),
         "Calibration blob ends before the data it announces."},
        {"D beyond the blob", golden(kTrace + 4, 0xFFFFFF00),
         "Calibration blob ends before the data it announces."},
        {"P", golden(kD, 0xFFFFFFFF), "Illegal trace end address."},
        {"B below 72", golden(kD + 4, 71), "Illegal calibration point size."},
        {"B huge", golden(kD + 4, 0xFFFFFFFF), "Illegal trace end address."},
        {"end beyond the blob", golden(kTrace, 0xFFFFFFFF),
         "Calibration blob ends before the data it announces."},
        {"more traces than bytes", golden(16, 0xFFFFFFFF),
         "Calibration blob ends before the data it announces."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::expectThrowText<QVException>([&] { parse(c.blob); }, c.text);
    }
}

// Builds blobs in the shorter layouts the reader accepts: header length h, condition of
// `conditionBytes` after M (64 to 128), points of `pointBytes`, two points.
std::vector<uint8_t> layoutBlob(uint32_t h, uint32_t conditionBytes, uint32_t pointBytes,
                                uint32_t traces = 1) {
    // The zero-filled header area is h + 8 bytes. START, STOP and POINTS at 136, 144 and 152 are
    // written only when h reaches 152, so that POINTS still fits.
    std::vector<uint8_t> out(h + 8, 0);
    patch32(out, 4, 1);
    patch32(out, 8, h);
    patch32(out, 12, IMPCALIB_SOL);
    patch32(out, 16, traces);
    patch32(out, 20, 1);
    std::memcpy(&out[24], "dev9", 4);
    if (h >= 152) {
        storeLE<double>(&out[136], 5.0);
        storeLE<double>(&out[144], 6.0);
        storeLE<uint64_t>(&out[152], 77);
    }
    // The trace end and data offsets at t start as zeros and are patched once all sizes are known.
    const std::size_t t = out.size();
    out.resize(t + 8);
    for (uint32_t v : {0u, 0u, 1u}) {
        appendLE<uint32_t>(out, v);  // FLAGS, VOLTAGECHANNEL, nv
    }
    appendLE<float>(out, 2.0f);
    for (uint32_t v : {0u, 1u}) {
        appendLE<uint32_t>(out, v);  // CURRENTCHANNEL, ni
    }
    appendLE<float>(out, 0.5f);
    // Unread second models take the values of the six doubles at M. Together with the four 4-byte
    // fields after them, they make up the 64 bytes that every condition holds.
    const std::size_t m = out.size();
    for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) {
        appendLE<double>(out, v);
    }
    appendLE<uint32_t>(out, 0);
    appendLE<float>(out, 1.0f);
    appendLE<float>(out, 1.0f);
    appendLE<uint32_t>(out, 0);
    // The optional tail after M + 64 is laid out as follows. First come the voltage and current
    // offsets 0.5 and 0.75, then the second models 7 to 12, then 99.0 as filler, and the whole is
    // cut to conditionBytes. For example, 120 bytes keep both offsets but only five of the six
    // second-model doubles.
    const double tail[] = {0.5, 0.75, 7, 8, 9, 10, 11, 12};
    for (std::size_t i = 0; out.size() < m + conditionBytes; ++i) {
        appendLE<double>(out, i < 8 ? tail[i] : 99.0);
    }
    out.resize(m + conditionBytes);
    const std::size_t d = out.size();
    appendLE<uint32_t>(out, 2);
    appendLE<uint32_t>(out, pointBytes);
    // Each point holds its frequency, 100 or 200, followed by as many 16-byte pairs (10p + s, -s)
    // as fit. For 104 bytes, that is 8 + 6 × 16, or six pairs.
    for (int p = 0; p < 2; ++p) {
        const std::size_t start = out.size();
        appendLE<double>(out, 100.0 * (p + 1));
        for (int s = 0; out.size() + 16 <= start + pointBytes; ++s) {
            appendLE<double>(out, 10 * p + s);
            appendLE<double>(out, -s);
        }
        out.resize(start + pointBytes, 0xEE);
    }
    // All three values are absolute offsets from the start of the blob.
    patch32(out, t, static_cast<uint32_t>(out.size()));
    patch32(out, t + 4, static_cast<uint32_t>(d));
    patch32(out, 0, static_cast<uint32_t>(out.size()));
    return out;
}

TEST(CalibBlob, ShortHeadersKeepTheirDefaults) {
    // With H at 136 there is no room for START, STOP or POINTS. START and STOP therefore keep 1000
    // and 10000, while POINTS comes out as the two points stored at D.
    CalibTraces h136 = parse(layoutBlob(136, 128, 104));
    EXPECT_EQ(1000.0, h136.START);
    EXPECT_EQ(10000.0, h136.STOP);
    EXPECT_EQ(2u, h136.POINTS);
    EXPECT_TRUE(h136.COMPDELAY.empty());
    EXPECT_EQ("dev9", h136.DEVICE);
    ASSERT_EQ(1u, h136.traces.size());
    EXPECT_EQ((std::vector<double>{100, 200}), h136.traces[0].FREQUENCY);

    // H at 152 reaches POINTS but not the COMPDELAY count at 160, so only that list stays empty.
    CalibTraces h152 = parse(layoutBlob(152, 128, 104));
    EXPECT_EQ(5.0, h152.START);
    EXPECT_EQ(6.0, h152.STOP);
    EXPECT_EQ(77u, h152.POINTS);
    EXPECT_TRUE(h152.COMPDELAY.empty());
    ASSERT_EQ(1u, h152.traces.size());

    // A header with no traces ends the blob, whatever follows.
    EXPECT_TRUE(parse(layoutBlob(160, 128, 104, 0)).traces.empty());
}

TEST(CalibBlob, ConditionLengthsDecideOffsetsAndSecondModels) {
    struct Case {
        uint32_t conditionBytes;
        double voltageOffset;
        Complex short2;
    };
    const Case cases[] = {
        {64, 0.0, {1, 2}},   // D = M + 64: neither
        {72, 0.0, {1, 2}},   // between M + 64 and M + 80: neither
        {80, 0.5, {1, 2}},   // offsets only
        {120, 0.5, {1, 2}},  // offsets, too short for the second models
        {128, 0.5, {7, 8}},  // everything
        {136, 0.5, {7, 8}},  // bytes before D are skipped
    };
    // Every blob here uses H 160 and 104-byte points, and only the condition length varies. The
    // current offset is 0.75 exactly when the voltage offset is read. Unread second models take
    // the values 1 to 6 written at M.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conditionBytes);
        const CalibTraces calib = parse(layoutBlob(160, c.conditionBytes, 104));
        ASSERT_EQ(1u, calib.traces.size());
        const CalibTraceEntry& trace = calib.traces[0];
        EXPECT_EQ(c.voltageOffset, trace.VOLTAGEOFFSET);
        EXPECT_EQ(c.voltageOffset == 0 ? 0.0 : 0.75, trace.CURRENTOFFSET);
        EXPECT_EQ(c.short2, trace.SHORT2TRL);
        EXPECT_EQ(c.short2 == Complex(1, 2) ? Complex(3, 4) : Complex(9, 10), trace.OPEN2TRC);
        EXPECT_EQ(c.short2 == Complex(1, 2) ? Complex(5, 6) : Complex(11, 12), trace.LOAD2TRC);
    }
}

// Points of 72 bytes hold four pairs: the first goes to step0 and the fourth to step8, while step9
// and step10 stay NaN with one entry per point. At 88 bytes, the fifth pair fills step9. At 120
// bytes, the seventh pair fills step10.
TEST(CalibBlob, PointSizesDecideStepsNineAndTen) {
    const CalibTraces p72 = parse(layoutBlob(160, 128, 72));
    ASSERT_EQ(1u, p72.traces.size());
    const CalibTraceEntry& short72 = p72.traces[0];
    EXPECT_EQ((std::vector<Complex>{{0, 0}, {10, 0}}), short72.step0);
    EXPECT_EQ((std::vector<Complex>{{3, -3}, {13, -3}}), short72.step8);
    for (const Complex& z : short72.step9) {
        EXPECT_TRUE(std::isnan(z.real()));
    }
    EXPECT_EQ(2u, short72.step10.size());
    EXPECT_TRUE(std::isnan(short72.step10[1].real()));

    const CalibTraces p88 = parse(layoutBlob(160, 128, 88));
    EXPECT_EQ((std::vector<Complex>{{4, -4}, {14, -4}}), p88.traces[0].step9);
    EXPECT_TRUE(std::isnan(p88.traces[0].step10[0].real()));

    const CalibTraces p120 = parse(layoutBlob(160, 128, 120));
    const CalibTraceEntry& long120 = p120.traces[0];
    EXPECT_EQ((std::vector<double>{100, 200}), long120.FREQUENCY);
    EXPECT_EQ((std::vector<Complex>{{5, -5}, {15, -5}}), long120.step10);
}

}  // namespace
}  // namespace talvo
