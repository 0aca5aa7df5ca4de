/*
 * Tests the JSON form of a calibration. The writer must reproduce a hand-written reference
 * document byte for byte, and that document must read back to the same calibration. The reader
 * must accept keys in any case and skip unknown ones. It must also fill bad or missing values with
 * NaN, log and drop traces that lack ranges, refuse internal calibrations from another device, and
 * report unconvertible or oversized input as the parser's own error. Most reader cases wrap a
 * condition and a trace body in traceDoc. They then inspect the result together with the log lines
 * written during that parse.
 */
#include "modules/CalibJson.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "modules/ImpedanceCalibration.h"
#include "support/CalibrationFixtures.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using boost::property_tree::json_parser::json_parser_error;
using test::goldenCalibration;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The buffer starts with a stray 'x', so the exact comparisons against the reference prove that
// the writer replaces the buffer rather than appending to it.
std::string json(const CalibTraces& calib) {
    std::vector<uint8_t> out{'x'};
    calib.writeCalibTraceJSON(out);
    return std::string(out.begin(), out.end());
}

// dev1234 is the golden calibration's device, so internal calibrations naming it pass the device
// check.
CalibTraces read(const std::string& text, const std::string& deviceId = "dev1234") {
    CalibTraces calib;
    calib.parseCalibTraceJSON(bytes(text), deviceId);
    return calib;
}

// Reference text written by hand (Python, %.8g) for the golden calibration.
const char* const kGoldenDocument = R"({
  "HEADER":
  {
    "MODE": "SOL",
    "VERSION": 3,
    "TIME": "2026-12-14 10:00:00",
    "DEVICE": "dev1234",
    "COMMENT": "golden \"SOL\"",
    "PREAMP": "pre",
    "LASTINTERNALCALIB": "",
    "START": 1000,
    "STOP": 100000,
    "POINTS": 3,
    "COMPDELAY": [2.5e-09]
  },
  "TRACES":
  [
    {
      "CONDITION":
      {
        "FLAGS": 5,
        "VOLTAGECHANNEL": 1,
        "VOLTAGERANGES": [1 ,10],
        "CURRENTCHANNEL": 0,
        "CURRENTRANGES": [0.001],
        "OUTPUTCHANNEL": 1,
        "EXTVOLTAGEGAIN": 1,
        "EXTCURRENTGAIN": 2.5,
        "VOLTAGEOFFSET": 0.125,
        "CURRENTOFFSET": -0.25,
        "SHORTRL": [0.001, 0],
        "OPENRC": [0, 1e-13],
        "LOADRC": [1000, 0],
        "SHORT2TRL": [0.002, 0],
        "OPEN2TRC": [0, 2e-13],
        "LOAD2TRC": [1001, 0]
      },
      "TRACE":
      {
        "FREQUENCY": [1000 ,10000 ,100000],
        "LOAD": [[100, 1] ,[101, 2] ,[102, 3]],
        "OPEN": [[0.5, -0.5] ,[0.25, -0.75] ,[0.125, -1]],
        "SHORT": [[1, 2] ,[3, 4] ,[5, 6]]
      }
    }
  ]
}
)";

TEST(CalibJson, GoldenDocumentByteForByteAndBack) {
    const std::string text = json(goldenCalibration());
    EXPECT_EQ(kGoldenDocument, text);
    EXPECT_EQ(47, std::count(text.begin(), text.end(), '\n'));
    test::expectSameCalibration(goldenCalibration(), read(text));
}

TEST(CalibJson, EmptyCalibrationAndEmptyInput) {
    // Without traces, the header block is written empty and the traces list has no entries.
    EXPECT_EQ("{\n  \"HEADER\":\n  {\n  },\n  \"TRACES\":\n  [\n  ]\n}\n", json(CalibTraces()));
    // An empty header reads as the default header.
    CalibTraces calib = goldenCalibration();
    // An empty header leaves only defaults, with the golden traces gone, so reading resets the
    // whole calibration before applying the document.
    calib.parseCalibTraceJSON(bytes(json(CalibTraces())), "dev1234");
    test::expectSameCalibration(CalibTraces(), calib);
    // Empty input changes nothing.
    calib = goldenCalibration();
    // Zero bytes of input leave every field, including the traces, as it was.
    calib.parseCalibTraceJSON({}, "dev1234");
    test::expectSameCalibration(goldenCalibration(), calib);
}

// A minimal trace document around a CONDITION and TRACE body.
std::string traceDoc(const std::string& header, const std::string& condition,
                     const std::string& trace) {
    // Callers pass raw member text, so a body can repeat keys or hold values of the wrong type.
    return "{\"HEADER\": {" + header + "}, \"TRACES\": [{\"CONDITION\": {" + condition +
           "}, \"TRACE\": {" + trace + "}}]}";
}
// A trace needs both range lists to be kept. kData gives two frequencies with a matching SHORT
// step.
const std::string kRanges = "\"VOLTAGERANGES\": [1], \"CURRENTRANGES\": [2]";
const std::string kData = "\"FREQUENCY\": [1, 2], \"SHORT\": [[1, 2], [3, 4]]";

struct ReadCase {
    const char* what;
    std::string document;
    std::function<void(const CalibTraces&, const test::LogCapture&)> check;
};

TEST(CalibJson, ReaderEdgeCases) {
    const ReadCase cases[] = {
        {"keys in any case; unknown keys ignored",
         "{\"header\": {\"mode\": \"sol\", \"Version\": 4, \"extra\": [1, {}]}, \"Traces\": "
         "[{\"condition\": {\"voltageRanges\": [1], \"currentranges\": [2], \"x\": 1}, \"trace\": "
         "{\"frequency\": [5], \"open\": [[1, 1]], \"UNKNOWN\": [[2, 2]]}}], \"other\": 1}",
         [](const CalibTraces& c, const test::LogCapture&) {
             // OPEN lands in step1 and the unknown trace key is skipped. VERSION 4 is stored as
             // read.
             EXPECT_EQ(IMPCALIB_SOL, c.mode);
             EXPECT_EQ(4u, c.VERSION);
             ASSERT_EQ(1u, c.traces.size());
             EXPECT_EQ(Complex(1, 1), c.traces[0].step1[0]);
         }},
        {"lll in lower case", traceDoc("\"MODE\": \"lll\"", kRanges, kData),
         [](const CalibTraces& c, const test::LogCapture&) { EXPECT_EQ(IMPCALIB_LLL, c.mode); }},
        {"unknown mode", traceDoc("\"MODE\": \"SOLX\"", kRanges, kData),
         [](const CalibTraces& c, const test::LogCapture&) { EXPECT_EQ(IMPCALIB_NONE, c.mode); }},
        {"one number as a range list",
         traceDoc("", "\"VOLTAGERANGES\": 0.1, \"CURRENTRANGES\": [2, 3]", kData),
         [](const CalibTraces& c, const test::LogCapture&) {
             // A lone number is taken as a one-element list.
             ASSERT_EQ(1u, c.traces.size());
             EXPECT_EQ(std::vector<float>{0.1f}, c.traces[0].VOLTAGERANGES);
             EXPECT_EQ((std::vector<float>{2.0f, 3.0f}), c.traces[0].CURRENTRANGES);
         }},
        {"LOAD0 in a SOL calibration fills step 0",
         traceDoc("\"MODE\": \"SOL\"", kRanges, "\"FREQUENCY\": [1], \"LOAD0\": [[7, 8]]"),
         [](const CalibTraces& c, const test::LogCapture&) {
             // Step 0 is always written under SHORT, so the LOAD0 name does not survive a round
             // trip.
             EXPECT_EQ(std::vector<Complex>{Complex(7, 8)}, c.traces[0].step0);
             EXPECT_NE(std::string::npos, json(c).find("\"SHORT\": [[7, 8]]\n"));
         }},
        {"a trace without ranges is dropped", traceDoc("", "\"VOLTAGERANGES\": [1]", kData),
         [](const CalibTraces& c, const test::LogCapture& log) {
             // The missing CURRENTRANGES drops the trace and logs the reason exactly once.
             EXPECT_TRUE(c.traces.empty());
             EXPECT_EQ(1u, log.count("Calib trace is invalid as some data is missing."));
         }},
        {"a trace without steps is kept and written with FREQUENCY last",
         traceDoc("\"MODE\": \"SO\"", kRanges, "\"FREQUENCY\": [1, 2]"),
         [](const CalibTraces& c, const test::LogCapture&) {
             // With no step data, step0 still holds one NaN per frequency, and FREQUENCY is the
             // last member of the trace block.
             ASSERT_EQ(1u, c.traces.size());
             EXPECT_TRUE(std::isnan(c.traces[0].step0[1].real()));
             EXPECT_NE(std::string::npos,
                       json(c).find("\"FREQUENCY\": [1 ,2]\n      }\n    }\n  ]\n}\n"));
         }},
        {"texts as given, DEVICE XML-escaped",
         traceDoc("\"COMMENT\": \"say \\\"a&b\\\"\", \"DEVICE\": \"a&b<c>\"", kRanges, kData),
         [](const CalibTraces& c, const test::LogCapture& log) {
             // COMMENT keeps its text. DEVICE is stored, logged and written with &, < and >
             // replaced by entities.
             EXPECT_EQ("say \"a&b\"", c.COMMENT);
             EXPECT_EQ("a&amp;b&lt;c&gt;", c.DEVICE);
             EXPECT_EQ(1u, log.count("Found device: a&amp;b&lt;c&gt;"));
             const std::string text = json(c);
             EXPECT_NE(std::string::npos, text.find("\"COMMENT\": \"say \\\"a&b\\\"\",\n"));
             EXPECT_NE(std::string::npos, text.find("\"DEVICE\": \"a&amp;b&lt;c&gt;\",\n"));
             EXPECT_EQ(c.COMMENT, read(text).COMMENT);
         }},
        {"eight significant digits",
         traceDoc("\"START\": 1234.56789, \"STOP\": 1e-300", kRanges, kData),
         [](const CalibTraces& c, const test::LogCapture&) {
             // Numbers are written with eight significant digits, so 1234.56789 becomes 1234.5679
             // and 1e-300 keeps its exponent form.
             const std::string text = json(c);
             EXPECT_NE(std::string::npos, text.find("\"START\": 1234.5679,\n"));
             EXPECT_NE(std::string::npos, text.find("\"STOP\": 1e-300,\n"));
         }},
        {"bad pairs and bad values become NaN",
         traceDoc("", kRanges + ", \"SHORTRL\": [1], \"OPENRC\": [1, 2, 3]",
                  "\"FREQUENCY\": [1, 2], \"OPEN\": [[1, 2], 5]"),
         [](const CalibTraces& c, const test::LogCapture& log) {
             // SHORTRL with one number loses both parts, and OPENRC with three numbers at least
             // loses its imaginary part. Each of these logs one pair message. The bare 5 in OPEN
             // logs the impedance message and leaves step1[1] as NaN.
             const CalibTraceEntry& t = c.traces[0];
             EXPECT_TRUE(std::isnan(t.SHORTRL.real()) && std::isnan(t.SHORTRL.imag()));
             EXPECT_TRUE(std::isnan(t.OPENRC.imag()));
             EXPECT_EQ(2u, log.count("Illegal data pair in JSON."));
             EXPECT_EQ(1u, log.count("Illegal impedance value in JSON."));
             EXPECT_TRUE(std::isnan(t.step1[1].real()));
             // An incomplete step is not written again.
             EXPECT_EQ(std::string::npos, json(c).find("\"OPEN\""));
         }},
        {"second models need all three",
         traceDoc("",
                  kRanges + ", \"SHORTRL\": [1, 2], \"LOADRC\": [5, 6], "
                            "\"SHORT2TRL\": [9, 9], \"OPEN2TRC\": [9, 9]",
                  kData),
         [](const CalibTraces& c, const test::LogCapture&) {
             // Only two of the three second models are given, so none of them is used. Each second
             // model copies its first model, and OPENRC, which is absent here, gives 0.
             EXPECT_EQ(Complex(1, 2), c.traces[0].SHORT2TRL);
             EXPECT_EQ(Complex(0, 0), c.traces[0].OPEN2TRC);
             EXPECT_EQ(Complex(5, 6), c.traces[0].LOAD2TRC);
         }},
        {"repeated keys overwrite, COMPDELAY appends",
         traceDoc("\"TIME\": \"a\", \"TIME\": \"b\", \"COMPDELAY\": [1], \"COMPDELAY\": [2, 3]",
                  kRanges + ", \"FLAGS\": 1, \"FLAGS\": 2", kData),
         [](const CalibTraces& c, const test::LogCapture&) {
             // For single values the last key wins, while each COMPDELAY list is appended to the
             // previous one.
             EXPECT_EQ("b", c.TIME);
             EXPECT_EQ((std::vector<double>{1, 2, 3}), c.COMPDELAY);
             EXPECT_EQ(2u, c.traces[0].FLAGS);
         }},
        {"an internal calibration of this device (DEVICE in any case)",
         traceDoc("\"MODE\": \"INTERNAL\", \"DEVICE\": \"DEV1234\"", kRanges, kData),
         [](const CalibTraces& c, const test::LogCapture&) {
             // The device check compares DEVICE with the reader's device id, ignoring case.
             EXPECT_EQ(IMPCALIB_INTERNAL, c.mode);
             EXPECT_EQ(1u, c.traces.size());
         }},
        {"DEVICE before MODE is not checked",
         traceDoc("\"DEVICE\": \"dev9\", \"MODE\": \"INTERNAL\"", kRanges, kData),
         [](const CalibTraces& c, const test::LogCapture&) { EXPECT_EQ("dev9", c.DEVICE); }},
        {"null reads as NaN",
         traceDoc("\"START\": null", kRanges, "\"FREQUENCY\": [1], \"SHORT\": [[null, 2]]"),
         [](const CalibTraces& c, const test::LogCapture&) {
             // null reads as NaN both for a header number and inside a pair.
             EXPECT_TRUE(std::isnan(c.START));
             EXPECT_TRUE(std::isnan(c.traces[0].step0[0].real()));
         }},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture exists before read runs, so it holds exactly this parse's messages.
        test::LogCapture log;
        c.check(read(c.document), log);
    }
}

TEST(CalibJson, ForeignInternalCalibrationIsRefused) {
    const std::string traces =
        "\"TRACES\": [{\"CONDITION\": {" + kRanges + "}, \"TRACE\": {" + kData + "}}]";
    const std::string header = "\"HEADER\": {\"MODE\": \"INTERNAL\", \"DEVICE\": \"dev9\"}";
    test::expectThrowText<QVException>(
        [&] { read("{" + header + ", " + traces + "}"); },
        "Internal calibration cannot be transferred between devices.");
    // Traces before the header stay; the header is not replaced.
    CalibTraces calib;
    // The traces come first here, so they are already read when the header throws. Neither the
    // header's reset nor its values reach calib, so COMMENT and mode stay as they were.
    calib.COMMENT = "kept";
    EXPECT_THROW(calib.parseCalibTraceJSON(bytes("{" + traces + ", " + header + "}"), "dev1234"),
                 QVException);
    EXPECT_EQ("kept", calib.COMMENT);
    EXPECT_EQ(IMPCALIB_NONE, calib.mode);
    EXPECT_EQ(1u, calib.traces.size());
}

TEST(CalibJson, UnreadableDocumentsThrowTheParserError) {
    // Syntax errors, values of the wrong type, a gain beyond float range and input past the depth
    // or size limits all surface as json_parser_error.
    const std::string unreadable[] = {
        "{\"HEADER\": ",
        "{\"HEADER\": {\"START\": 1,}}",
        "not json",
        // Members that do not convert: reported as parser errors, not conversion errors.
        traceDoc("", "\"VOLTAGERANGES\": [], \"CURRENTRANGES\": [2]", kData),
        traceDoc("\"START\": \"fast\"", kRanges, kData),
        traceDoc("\"VERSION\": 1.5", kRanges, kData),
        traceDoc("", kRanges, "\"FREQUENCY\": [{}]"),
        traceDoc("", kRanges + ", \"EXTVOLTAGEGAIN\": 1e39", kData),
        // Deeper than the document can be, or more values than any calibration holds.
        "{\"TRACES\": [[[[[[[[[1]]]]]]]]]}",
        "[" + std::string(1000000, '[') + "]",
    };
    for (const std::string& text : unreadable) {
        SCOPED_TRACE(text.substr(0, 80));
        // Each case starts from the golden calibration, and only the exception type is checked.
        CalibTraces calib = goldenCalibration();
        EXPECT_THROW(calib.parseCalibTraceJSON(bytes(text), "dev1234"), json_parser_error);
    }
    // 500001 zero frequencies make a well-formed document that still holds more values than the
    // reader accepts.
    std::string many = "{\"TRACES\": [{\"TRACE\": {\"FREQUENCY\": [0";
    for (int i = 0; i < 500000; ++i) {
        many += ",0";
    }
    many += "]}}]}";
    EXPECT_THROW(read(many), json_parser_error);
}

TEST(CalibJson, NonFiniteNumbersAndOddTextsStayValidJson) {
    CalibTraces calib = goldenCalibration();
    const double inf = std::numeric_limits<double>::infinity();
    // Non-finite numbers are written as null, which reads back as NaN, so infinity does not
    // survive a round trip.
    calib.START = kNaN;
    calib.STOP = inf;
    calib.COMPDELAY = {-inf, 1.0};
    // The largest float needs the exponent form 3.4028235e+38, which reads back as exactly that
    // float. Negative zero is written as -0.
    calib.traces[0].VOLTAGERANGES = {std::numeric_limits<float>::max(), -0.0f};
    calib.traces[0].SHORTRL = Complex(kNaN, inf);
    calib.traces[0].step0[1] = Complex(1, kNaN);  // complete: only the real parts count
    calib.COMMENT = std::string("tab\tnul\0bell\x07", 13);
    calib.TIME = "bad \xff\xfe utf-8";
    const std::string text = json(calib);
    EXPECT_NE(std::string::npos, text.find("\"START\": null,\n"));
    EXPECT_NE(std::string::npos, text.find("\"COMPDELAY\": [null ,1]\n"));
    EXPECT_NE(std::string::npos, text.find("\"VOLTAGERANGES\": [3.4028235e+38 ,-0],\n"));
    EXPECT_NE(std::string::npos, text.find("\"SHORTRL\": [null, null],\n"));
    EXPECT_NE(std::string::npos, text.find("\"COMMENT\": \"tab\\u0009nul\\u0000bell\\u0007\",\n"));
    EXPECT_NE(std::string::npos, text.find("\"TIME\": \"bad \\ufffd\\ufffd utf-8\",\n"));
    const CalibTraces back = read(text);
    EXPECT_TRUE(std::isnan(back.START));
    EXPECT_TRUE(std::isnan(back.STOP));
    EXPECT_EQ(calib.COMMENT, back.COMMENT);
    EXPECT_EQ("bad \xef\xbf\xbd\xef\xbf\xbd utf-8", back.TIME);
    ASSERT_EQ(1u, back.traces.size());
    EXPECT_EQ(std::numeric_limits<float>::max(), back.traces[0].VOLTAGERANGES[0]);
    // The NaN imaginary part of the complete step comes back as NaN.
    EXPECT_EQ(Complex(1, 2), back.traces[0].step0[0]);
    EXPECT_TRUE(std::isnan(back.traces[0].step0[1].imag()));
}

TEST(CalibJson, InvalidModeWithTracesLeavesTheOutputAlone) {
    CalibTraces calib = goldenCalibration();
    // A mode value outside the enumeration makes the writer throw while traces exist, and the
    // buffer keeps its old bytes.
    calib.mode = static_cast<ImpedanceCalibMode_enum>(9);
    std::vector<uint8_t> out{'k', 'e', 'e', 'p'};
    test::expectThrowText<QVException>([&] { calib.writeCalibTraceJSON(out); },
                                       "Invalid ImpedanceCalibMode_enum value");
    EXPECT_EQ(bytes("keep"), out);
    calib.traces.clear();
    calib.writeCalibTraceJSON(out);  // no traces: the mode is not written
    // This time the old bytes are replaced entirely by the empty document.
    EXPECT_EQ(json(CalibTraces()), std::string(out.begin(), out.end()));
}

}  // namespace
}  // namespace talvo
