// Writer and reader of the calibration JSON document; the layout is in CalibJson.h.
#include "modules/CalibJson.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "modules/ImpedanceCalibration.h"
#include "nodes/ValueSerialize.h"

namespace talvo {

namespace {

using boost::algorithm::iequals;
using boost::property_tree::ptree;
using boost::property_tree::json_parser::json_parser_error;

// Stands for JSON null, the form writeNumber gives to any non-finite value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Steps in the order the document lists them.
constexpr uint64_t kDocumentSteps[] = {2, 1, 0, 8, 9, 10};

// Writes the fixed layout: one member per line, two blanks of indent per level.
class LayoutWriter {
  public:
    // Precision 8 in the default float format gives at most 8 significant digits, so 1/3 prints as
    // 0.33333333. The opening brace is written here, and finish adds the closing one.
    LayoutWriter() {
        text_.precision(8);
        text_ << "{\n";
        indent_ = 2;
    }

    // Call once, after all members. The result is the whole document with a trailing newline.
    std::string finish() {
        text_ << "}\n";
        return text_.str();
    }

    // Key line and opening line of an object or array member; an element has no key.
    void open(const char* key, char bracket) {
        // A key line is written only for object members. The bracket then goes on its own line,
        // and the indent grows by two for the contents.
        if (key != nullptr) {
            pad() << jsonQuote(key) << ":\n";
        }
        pad() << bracket << '\n';
        indent_ += 2;
    }
    // Must pair with an earlier open. `more` decides whether a comma follows, which keeps the last
    // member of each level free of a trailing comma.
    void close(char bracket, bool more) {
        indent_ -= 2;
        pad() << bracket << separator(more);
    }

    // Scalar members take one line: indent, quoted key, a colon and blank, the value, then the
    // separator. Pass more = false only for the last member of an object.
    void text(const char* key, const std::string& value, bool more = true) {
        line(key) << jsonQuote(value) << separator(more);
    }
    template <typename Integer>
    void integer(const char* key, Integer value, bool more = true) {
        line(key) << value << separator(more);
    }
    void number(const char* key, double value, bool more = true) {
        writeNumber(line(key), value) << separator(more);
    }
    void pair(const char* key, const Complex& value, bool more = true) {
        writePair(line(key), value) << separator(more);
    }
    template <typename Number>
    void numbers(const char* key, const std::vector<Number>& values, bool more = true) {
        // Values are written on one line, separated by " ,", so an empty vector gives [].
        std::ostream& out = line(key) << '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            writeNumber(out << (i == 0 ? "" : " ,"), values[i]);
        }
        out << ']' << separator(more);
    }
    void pairs(const char* key, const std::vector<Complex>& values, bool more) {
        std::ostream& out = line(key) << '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            writePair(out << (i == 0 ? "" : " ,"), values[i]);
        }
        out << ']' << separator(more);
    }

  private:
    std::ostream& pad() { return text_ << std::string(indent_, ' '); }
    std::ostream& line(const char* key) { return pad() << jsonQuote(key) << ": "; }
    static const char* separator(bool more) { return more ? ",\n" : "\n"; }

    // JSON has no literal for NaN or infinities: null, which the reader takes as NaN.
    static std::ostream& writeNumber(std::ostream& out, double value) {
        // NaN and both infinities all become null, so an infinity reads back as NaN.
        if (!std::isfinite(value)) {
            return out << "null";
        }
        return out << value;
    }
    // A complex is written as a two-element array, real part first, which is the form toPair
    // expects.
    static std::ostream& writePair(std::ostream& out, const Complex& value) {
        out << '[';
        writeNumber(out, value.real()) << ", ";
        return writeNumber(out, value.imag()) << ']';
    }

    std::ostringstream text_;
    // Counts blanks. It is 2 inside the outer braces, as set by the constructor.
    std::size_t indent_ = 0;
};

// Writes the header members in a fixed order, with MODE first. COMPDELAY is last, so it carries no
// comma.
void writeHeader(LayoutWriter& out, const CalibTraces& calib) {
    out.text("MODE", impedanceCalibrationModeToString(calib.mode));
    out.integer("VERSION", calib.VERSION);
    out.text("TIME", calib.TIME);
    out.text("DEVICE", calib.DEVICE);
    out.text("COMMENT", calib.COMMENT);
    out.text("PREAMP", calib.PREAMP);
    out.text("LASTINTERNALCALIB", calib.LASTINTERNALCALIB);
    out.number("START", calib.START);
    out.number("STOP", calib.STOP);
    out.integer("POINTS", static_cast<int64_t>(calib.POINTS));
    out.numbers("COMPDELAY", calib.COMPDELAY, false);
}

// Each trace is written as two objects: CONDITION with all its fields, then TRACE with the
// frequencies and the steps.
void writeTrace(LayoutWriter& out, const CalibTraceEntry& trace, ImpedanceCalibMode_enum mode) {
    out.open("CONDITION", '{');
    out.integer("FLAGS", trace.FLAGS);
    out.integer("VOLTAGECHANNEL", trace.VOLTAGECHANNEL);
    out.numbers("VOLTAGERANGES", trace.VOLTAGERANGES);
    out.integer("CURRENTCHANNEL", trace.CURRENTCHANNEL);
    out.numbers("CURRENTRANGES", trace.CURRENTRANGES);
    out.integer("OUTPUTCHANNEL", trace.OUTPUTCHANNEL);
    out.number("EXTVOLTAGEGAIN", trace.EXTVOLTAGEGAIN);
    out.number("EXTCURRENTGAIN", trace.EXTCURRENTGAIN);
    out.number("VOLTAGEOFFSET", trace.VOLTAGEOFFSET);
    out.number("CURRENTOFFSET", trace.CURRENTOFFSET);
    out.pair("SHORTRL", trace.SHORTRL);
    out.pair("OPENRC", trace.OPENRC);
    out.pair("LOADRC", trace.LOADRC);
    out.pair("SHORT2TRL", trace.SHORT2TRL);
    out.pair("OPEN2TRC", trace.OPEN2TRC);
    out.pair("LOAD2TRC", trace.LOAD2TRC, false);
    out.close('}', true);

    // Only steps that pass isStepComplete are listed, in the order of kDocumentSteps. Their names
    // depend on the mode: step 0 is SHORT in one mode and LOAD0 in LLL, and stepByName reads back
    // either.
    std::vector<uint64_t> complete;
    for (uint64_t step : kDocumentSteps) {
        if (isStepComplete(*trace.stepData(step))) {
            complete.push_back(step);
        }
    }
    out.open("TRACE", '{');
    // FREQUENCY takes a comma only when at least one step follows it.
    out.numbers("FREQUENCY", trace.FREQUENCY, !complete.empty());
    for (std::size_t i = 0; i < complete.size(); ++i) {
        out.pairs(impedanceStep2String(mode, complete[i]).c_str(), *trace.stepData(complete[i]),
                  i + 1 < complete.size());
    }
    out.close('}', false);
}

// Numbers as the property tree holds them (their text); null is NaN. Anything else that does
// not convert throws ptree_bad_data.
double toDouble(const ptree& node) {
    // The tree keeps a JSON literal as its text, so null arrives as the text null.
    if (node.data() == "null") {
        return kNaN;
    }
    return node.get_value<double>();
}

// Floats are written with 8 digits, which can put FLT_MAX just above itself: values up to half
// a float step beyond it are taken as FLT_MAX, as the rounding that made them.
float toFloat(const ptree& node) {
    const double value = toDouble(node);
    if (std::isfinite(value) && std::abs(value) > FLT_MAX) {
        if (std::abs(value) >= 3.4028235677973366e38) {  // FLT_MAX + half its step
            throw boost::property_tree::ptree_bad_data("number beyond the range of a float",
                                                       node.data());
        }
        return std::signbit(value) ? -FLT_MAX : FLT_MAX;
    }
    return static_cast<float>(value);
}

// get_value throws ptree_bad_data when the text does not convert; parseCalibTraceJSON turns that
// into a json_parser_error.
template <typename Integer>
Integer toInteger(const ptree& node) {
    return node.get_value<Integer>();
}

// A pair is an array of exactly two numbers; anything else is logged with `complaint` and
// stands as NaN + NaN i.
Complex toPair(const ptree& node, const char* complaint) {
    if (node.size() != 2) {
        QV_LOG(error) << complaint;
        return Complex(kNaN, kNaN);
    }
    auto it = node.begin();
    const double re = toDouble(it->second);
    const double im = toDouble((++it)->second);
    return Complex(re, im);
}

// The text passes through escapeXml and is then compared, ignoring case, with each listed mode's
// own text. An unknown mode gives IMPCALIB_NONE rather than failing.
ImpedanceCalibMode_enum modeFromText(std::string text) {
    escapeXml(text);
    const ImpedanceCalibMode_enum modes[] = {IMPCALIB_INTERNAL, IMPCALIB_SOL, IMPCALIB_OL,
                                             IMPCALIB_SL,       IMPCALIB_L,   IMPCALIB_SO,
                                             IMPCALIB_LLL};
    for (ImpedanceCalibMode_enum mode : modes) {
        if (iequals(text, impedanceCalibrationModeToString(mode))) {
            return mode;
        }
    }
    return IMPCALIB_NONE;
}

void readHeader(const ptree& node, CalibTraces& calib, const std::string& deviceId) {
    CalibTraces header;  // a default header; its traces stay empty
    // Members are read in document order, and unknown keys are ignored. A repeated key overwrites
    // the earlier value, except COMPDELAY, whose values accumulate.
    for (const auto& member : node) {
        const std::string& key = member.first;
        const ptree& value = member.second;
        if (iequals(key, "MODE")) {
            header.mode = modeFromText(value.data());
        } else if (iequals(key, "DEVICE")) {
            header.DEVICE = value.data();
            escapeXml(header.DEVICE);
            QV_LOG(status) << "Found device: " << header.DEVICE;
            // The device check uses the MODE seen so far, so it applies when MODE comes before
            // DEVICE, which is the order writeHeader uses.
            if (header.mode == IMPCALIB_INTERNAL && !iequals(header.DEVICE, deviceId)) {
                QV_THROW(
                    QVException("Internal calibration cannot be transferred between devices."));
            }
        } else if (iequals(key, "VERSION")) {
            header.VERSION = toInteger<uint32_t>(value);
        } else if (iequals(key, "TIME")) {
            header.TIME = value.data();
        } else if (iequals(key, "COMMENT")) {
            header.COMMENT = value.data();
        } else if (iequals(key, "PREAMP")) {
            header.PREAMP = value.data();
        } else if (iequals(key, "LASTINTERNALCALIB")) {
            header.LASTINTERNALCALIB = value.data();
        } else if (iequals(key, "START")) {
            header.START = toDouble(value);
        } else if (iequals(key, "STOP")) {
            header.STOP = toDouble(value);
        } else if (iequals(key, "POINTS")) {
            header.POINTS = toInteger<uint64_t>(value);
        } else if (iequals(key, "COMPDELAY")) {
            for (const auto& element : value) {
                header.COMPDELAY.push_back(toDouble(element.second));
            }
        }
    }
    // Starting from a fresh header resets every field the document leaves out. The traces are
    // carried over because TRACES may have been read before HEADER.
    header.traces = std::move(calib.traces);
    calib = std::move(header);
}

// A range list is an array, or one number standing for a list of one.
void appendRanges(const ptree& node, std::vector<float>& ranges) {
    // A node without children is a scalar, so a single 5 gives the list {5}.
    if (node.empty()) {
        ranges.push_back(toFloat(node));
        return;
    }
    for (const auto& element : node) {
        ranges.push_back(toFloat(element.second));
    }
}

void readCondition(const ptree& node, CalibTraceEntry& trace) {
    // Bits 1, 2 and 4 record SHORT2TRL, OPEN2TRC and LOAD2TRC. Only all three together, a value of
    // 7, keep the second model.
    int secondModels = 0;
    for (const auto& member : node) {
        const std::string& key = member.first;
        const ptree& value = member.second;
        const char* const kBadPair = "Illegal data pair in JSON.";
        if (iequals(key, "FLAGS")) {
            trace.FLAGS = toInteger<uint32_t>(value);
        } else if (iequals(key, "VOLTAGECHANNEL")) {
            trace.VOLTAGECHANNEL = toInteger<uint32_t>(value);
        } else if (iequals(key, "CURRENTCHANNEL")) {
            trace.CURRENTCHANNEL = toInteger<uint32_t>(value);
        } else if (iequals(key, "OUTPUTCHANNEL")) {
            trace.OUTPUTCHANNEL = toInteger<uint32_t>(value);
        } else if (iequals(key, "VOLTAGERANGES")) {
            appendRanges(value, trace.VOLTAGERANGES);
        } else if (iequals(key, "CURRENTRANGES")) {
            appendRanges(value, trace.CURRENTRANGES);
        } else if (iequals(key, "EXTVOLTAGEGAIN")) {
            trace.EXTVOLTAGEGAIN = toFloat(value);
        } else if (iequals(key, "EXTCURRENTGAIN")) {
            trace.EXTCURRENTGAIN = toFloat(value);
        } else if (iequals(key, "VOLTAGEOFFSET")) {
            trace.VOLTAGEOFFSET = toDouble(value);
        } else if (iequals(key, "CURRENTOFFSET")) {
            trace.CURRENTOFFSET = toDouble(value);
        } else if (iequals(key, "SHORTRL")) {
            trace.SHORTRL = toPair(value, kBadPair);
        } else if (iequals(key, "OPENRC")) {
            trace.OPENRC = toPair(value, kBadPair);
        } else if (iequals(key, "LOADRC")) {
            trace.LOADRC = toPair(value, kBadPair);
        } else if (iequals(key, "SHORT2TRL")) {
            trace.SHORT2TRL = toPair(value, kBadPair);
            secondModels |= 1;
        } else if (iequals(key, "OPEN2TRC")) {
            trace.OPEN2TRC = toPair(value, kBadPair);
            secondModels |= 2;
        } else if (iequals(key, "LOAD2TRC")) {
            trace.LOAD2TRC = toPair(value, kBadPair);
            secondModels |= 4;
        }
    }
    // This runs after the loop, so the first-model values are final whatever the member order. A
    // partial second model is never kept: with only SHORT2TRL and OPEN2TRC given, the bits make 3
    // and both are overwritten too.
    if (secondModels != 7) {
        trace.SHORT2TRL = trace.SHORTRL;
        trace.OPEN2TRC = trace.OPENRC;
        trace.LOAD2TRC = trace.LOADRC;
    }
}

// Any step name of any mode, to the step it fills.
std::vector<Complex>* stepByName(CalibTraceEntry& trace, const std::string& key) {
    // The names of every mode map to their step, so a document is read whichever mode named its
    // steps. SHORT and LOAD0 both fill step 0.
    const std::pair<const char*, uint64_t> names[] = {
        {"SHORT", 0}, {"LOAD0", 0},      {"OPEN", 1},     {"LOAD1", 1},   {"LOAD", 2},
        {"LOAD2", 2}, {"COMMONMODE", 8}, {"SHORT2PT", 9}, {"LOAD2PT", 10}};
    for (const auto& name : names) {
        if (iequals(key, name.first)) {
            return trace.stepData(name.second);
        }
    }
    // An unknown name gives nullptr, and readTraceData skips that member.
    return nullptr;
}

void readTraceData(const ptree& node, CalibTraceEntry& trace) {
    // Values are appended in document order. Their count is not compared with FREQUENCY here.
    for (const auto& member : node) {
        if (iequals(member.first, "FREQUENCY")) {
            for (const auto& element : member.second) {
                trace.FREQUENCY.push_back(toDouble(element.second));
            }
        } else if (std::vector<Complex>* step = stepByName(trace, member.first)) {
            for (const auto& element : member.second) {
                step->push_back(toPair(element.second, "Illegal impedance value in JSON."));
            }
        }
    }
}

void readTraces(const ptree& node, CalibTraces& calib) {
    // Each array element becomes one trace, even one without CONDITION or TRACE, which then keeps
    // the defaults of CalibTraceEntry.
    for (const auto& element : node) {
        CalibTraceEntry trace;
        for (const auto& member : element.second) {
            if (iequals(member.first, "CONDITION")) {
                readCondition(member.second, trace);
            } else if (iequals(member.first, "TRACE")) {
                readTraceData(member.second, trace);
            }
        }
        calib.addTrace(std::move(trace));
    }
}

}  // namespace

void CalibTraces::writeCalibTraceJSON(std::vector<uint8_t>& out) const {
    LayoutWriter writer;
    writer.open("HEADER", '{');
    // With no traces, HEADER is written as an empty object and TRACES as an empty array.
    if (!traces.empty()) {
        writeHeader(writer, *this);
    }
    writer.close('}', true);
    writer.open("TRACES", '[');
    for (std::size_t i = 0; i < traces.size(); ++i) {
        writer.open(nullptr, '{');
        // The calibration's one mode names the steps of every trace.
        writeTrace(writer, traces[i], mode);
        writer.close('}', i + 1 < traces.size());
    }
    writer.close(']', false);
    const std::string text = writer.finish();
    // The text replaces the contents of `out`, with no terminating zero.
    out.assign(text.begin(), text.end());
}

void CalibTraces::parseCalibTraceJSON(const std::vector<uint8_t>& text,
                                      const std::string& deviceId) {
    // Empty input leaves the calibration untouched.
    if (text.empty()) {
        return;
    }
    ptree root;
    // Parsing comes before anything is cleared, so if readJsonGuarded throws, the calibration is
    // unchanged.
    readJsonGuarded(std::string(text.begin(), text.end()), root, kCalibJsonLimits);
    // From here on, a failure leaves whatever has been read so far.
    traces.clear();
    try {
        // Top-level keys are matched ignoring case, and others are ignored. HEADER may follow
        // TRACES, because readHeader keeps the traces already read.
        for (const auto& member : root) {
            if (iequals(member.first, "HEADER")) {
                readHeader(member.second, *this, deviceId);
            } else if (iequals(member.first, "TRACES")) {
                readTraces(member.second, *this);
            }
        }
    } catch (const boost::property_tree::ptree_bad_data& e) {
        // A member of the wrong kind (text or array for a number) is a fault of the document.
        throw json_parser_error(std::string("invalid value: ") + e.what(), "", 0);
    }
}

}  // namespace talvo
