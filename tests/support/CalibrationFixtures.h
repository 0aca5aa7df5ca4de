/*
 * Builds a fixed SOL calibration with one three-point trace, turns the hex text of its encoded
 * form into bytes, and compares two calibrations through gtest expectations. expectSameCalibration
 * checks the header fields and then hands each pair of traces to expectSameTrace. That function
 * compares the channels, ranges, gains, offsets, complex constants and frequencies, then every
 * step listed in kTraceSteps and the interpolator slopes. Every floating-point comparison goes
 * through sameNumber, so NaN matches NaN.
 */
#pragma once
// One SOL calibration with a single trace, its blob as written by an independent encoder, and a
// NaN-aware comparison of calibrations, for the calibration format and storage tests.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/ImpedanceCalibration.h"

namespace talvo::test {

// POINTS is 3, and FREQUENCY and steps 0, 1 and 2 each hold three entries to match it. Steps 8 to
// 10 are filled with NaN, so a round trip only passes when NaN is compared as equal to NaN.
inline CalibTraces goldenCalibration() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CalibTraces calib;
    calib.mode = IMPCALIB_SOL;
    calib.VERSION = 3;
    calib.DEVICE = "dev1234";
    calib.PREAMP = "pre";
    calib.TIME = "2026-12-14 10:00:00";
    calib.COMMENT = "golden \"SOL\"";
    calib.START = 1000.0;
    calib.STOP = 100000.0;
    calib.POINTS = 3;
    calib.COMPDELAY = {2.5e-9};
    CalibTraceEntry trace;
    trace.FLAGS = 5;
    trace.VOLTAGECHANNEL = 1;
    trace.VOLTAGERANGES = {1.0f, 10.0f};
    trace.CURRENTCHANNEL = 0;
    trace.CURRENTRANGES = {0.001f};
    trace.SHORTRL = {0.001, 0};
    trace.OPENRC = {0, 1e-13};
    trace.LOADRC = {1000, 0};
    trace.OUTPUTCHANNEL = 1;
    trace.EXTVOLTAGEGAIN = 1.0f;
    trace.EXTCURRENTGAIN = 2.5f;
    trace.VOLTAGEOFFSET = 0.125;
    trace.CURRENTOFFSET = -0.25;
    trace.SHORT2TRL = {0.002, 0};
    trace.OPEN2TRC = {0, 2e-13};
    trace.LOAD2TRC = {1001, 0};
    trace.FREQUENCY = {1000.0, 10000.0, 100000.0};
    trace.step0 = {{1, 2}, {3, 4}, {5, 6}};
    trace.step1 = {{0.5, -0.5}, {0.25, -0.75}, {0.125, -1}};
    trace.step2 = {{100, 1}, {101, 2}, {102, 3}};
    // The chained assignment gives all three steps the same three entries, each with a NaN real
    // part and a zero imaginary part.
    trace.step8 = trace.step9 = trace.step10 = std::vector<Complex>(3, Complex(nan, 0));
    calib.addTrace(trace);
    return calib;
}

// goldenCalibration() as a blob: 664 bytes, H 168, the trace at 176, M 216, D 344.
inline std::vector<uint8_t> goldenBlob() {
    static const char kHex[] =
        "9802000001000000a800000007000000010000000300000064657631323334007072650000000000323032362d"
        "31322d31342031303a30303a303000000000000000000000000000676f6c64656e2022534f4c22000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000408f4000000000006af840030000000000000001000000000000003a8c30e28e79253e98020000"
        "580100000500000001000000020000000000803f0000204100000000010000006f12833afca9f1d24d62503f00"
        "00000000000000000000000000000082764968c2253c3d0000000000408f400000000000000000010000000000"
        "803f0000204000000000000000000000c03f000000000000d0bffca9f1d24d62603f0000000000000000000000"
        "000000000082764968c2254c3d0000000000488f40000000000000000003000000680000000000000000408f40"
        "000000000000f03f0000000000000040000000000000e03f000000000000e0bf00000000000059400000000000"
        "00f03f000000000000f87f0000000000000000000000000000f87f0000000000000000000000000000f87f0000"
        "000000000000000000000088c34000000000000008400000000000001040000000000000d03f000000000000e8"
        "bf00000000004059400000000000000040000000000000f87f0000000000000000000000000000f87f00000000"
        "00000000000000000000f87f000000000000000000000000006af8400000000000001440000000000000184000"
        "0000000000c03f000000000000f0bf00000000008059400000000000000840000000000000f87f000000000000"
        "0000000000000000f87f0000000000000000000000000000f87f0000000000000000";
    std::vector<uint8_t> bytes;
    // Each pair of hex digits becomes one byte; for example, "98" is parsed in base 16 as 152. The
    // loop stops at the terminating character, so the text must hold an even number of digits.
    for (std::size_t i = 0; kHex[i] != '\0'; i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(kHex + i, 2), nullptr, 16)));
    }
    return bytes;
}

// Equal, or both NaN.
inline bool sameNumber(double a, double b) {
    // The == test also counts 0.0 and -0.0 as equal, and it matches equal infinities.
    return a == b || (std::isnan(a) && std::isnan(b));
}

inline bool sameComplex(const Complex& a, const Complex& b) {
    return sameNumber(a.real(), b.real()) && sameNumber(a.imag(), b.imag());
}

template <typename T>
bool sameVector(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // With if constexpr, the branch that does not apply is never instantiated, so sameNumber
        // is never called with a Complex. Float elements, such as the voltage ranges, are widened
        // to double when passed to sameNumber.
        if constexpr (std::is_same<T, Complex>::value) {
            if (!sameComplex(a[i], b[i])) {
                return false;
            }
        } else if (!sameNumber(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

inline void expectSameTrace(const CalibTraceEntry& a, const CalibTraceEntry& b) {
    EXPECT_EQ(a.FLAGS, b.FLAGS);
    EXPECT_EQ(a.VOLTAGECHANNEL, b.VOLTAGECHANNEL);
    EXPECT_EQ(a.CURRENTCHANNEL, b.CURRENTCHANNEL);
    EXPECT_EQ(a.OUTPUTCHANNEL, b.OUTPUTCHANNEL);
    EXPECT_TRUE(sameVector(a.VOLTAGERANGES, b.VOLTAGERANGES));
    EXPECT_TRUE(sameVector(a.CURRENTRANGES, b.CURRENTRANGES));
    EXPECT_TRUE(sameNumber(a.EXTVOLTAGEGAIN, b.EXTVOLTAGEGAIN));
    EXPECT_TRUE(sameNumber(a.EXTCURRENTGAIN, b.EXTCURRENTGAIN));
    EXPECT_TRUE(sameNumber(a.VOLTAGEOFFSET, b.VOLTAGEOFFSET));
    EXPECT_TRUE(sameNumber(a.CURRENTOFFSET, b.CURRENTOFFSET));
    EXPECT_TRUE(sameComplex(a.SHORTRL, b.SHORTRL));
    EXPECT_TRUE(sameComplex(a.OPENRC, b.OPENRC));
    EXPECT_TRUE(sameComplex(a.LOADRC, b.LOADRC));
    EXPECT_TRUE(sameComplex(a.SHORT2TRL, b.SHORT2TRL));
    EXPECT_TRUE(sameComplex(a.OPEN2TRC, b.OPEN2TRC));
    EXPECT_TRUE(sameComplex(a.LOAD2TRC, b.LOAD2TRC));
    EXPECT_TRUE(sameVector(a.FREQUENCY, b.FREQUENCY));
    // The result of stepData is dereferenced, so both traces must have data for every step in
    // kTraceSteps.
    for (uint64_t step : kTraceSteps) {
        EXPECT_TRUE(sameVector(*a.stepData(step), *b.stepData(step))) << "step " << step;
    }
    // The loop count comes from a's interpolators, so b must have at least as many; otherwise the
    // index runs past b's list.
    for (std::size_t i = 0; i < a.interpolators.size(); ++i) {
        EXPECT_TRUE(sameVector(a.interpolators[i].slopes(), b.interpolators[i].slopes()))
            << "interpolator " << i;
    }
}

inline void expectSameCalibration(const CalibTraces& a, const CalibTraces& b) {
    EXPECT_EQ(a.VERSION, b.VERSION);
    EXPECT_EQ(a.DEVICE, b.DEVICE);
    EXPECT_EQ(a.TIME, b.TIME);
    EXPECT_EQ(a.COMMENT, b.COMMENT);
    EXPECT_EQ(a.PREAMP, b.PREAMP);
    EXPECT_EQ(a.LASTINTERNALCALIB, b.LASTINTERNALCALIB);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_TRUE(sameNumber(a.START, b.START));
    EXPECT_TRUE(sameNumber(a.STOP, b.STOP));
    EXPECT_EQ(a.POINTS, b.POINTS);
    EXPECT_TRUE(sameVector(a.COMPDELAY, b.COMPDELAY));
    // ASSERT_EQ returns from this void function on a mismatch, so the traces are never indexed
    // past the shorter list. The header checks above it have already reported their failures by
    // then.
    ASSERT_EQ(a.traces.size(), b.traces.size());
    for (std::size_t i = 0; i < a.traces.size(); ++i) {
        expectSameTrace(a.traces[i], b.traces[i]);
    }
}

}  // namespace talvo::test
