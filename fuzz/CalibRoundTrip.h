#pragma once
// Shared check of the calibration fuzz targets: a calibration that a reader accepted must come
// back with the same traces from the JSON document the server writes of it (numbers to 8
// significant digits, non-finite ones as NaN, incomplete steps as NaN).
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "foundation/Json.h"
#include "foundation/QVException.h"
#include "modules/CalibJson.h"
#include "modules/ImpedanceCalibration.h"
#include "nodes/ValueSerialize.h"

namespace talvo::fuzz {

// DEVICE as the reader will hold it after the document: quoted, read, XML-escaped.
inline std::string deviceAfterRoundTrip(const std::string& device) {
    boost::property_tree::ptree tree;
    readJsonGuarded("{\"d\": " + jsonQuote(device) + "}", tree, kSmallJsonLimits);
    std::string text = tree.get<std::string>("d");
    escapeXml(text);
    return text;
}

inline bool close(double a, double b, double relative, double absolute) {
    if (!std::isfinite(a)) {
        return std::isnan(b);  // written as null
    }
    return std::abs(a - b) <= relative * std::abs(a) + absolute;
}

template <typename T>
bool closeAll(const std::vector<T>& a, const std::vector<T>& b, double relative, double absolute) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!close(a[i], b[i], relative, absolute)) {
            return false;
        }
    }
    return true;
}

inline bool closeComplex(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!close(a[i].real(), b[i].real(), 1e-7, 1e-320) ||
            !close(a[i].imag(), b[i].imag(), 1e-7, 1e-320)) {
            return false;
        }
    }
    return true;
}

inline bool sameTraces(const CalibTraces& a, const CalibTraces& b) {
    if (a.traces.size() != b.traces.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.traces.size(); ++i) {
        const CalibTraceEntry& x = a.traces[i];
        const CalibTraceEntry& y = b.traces[i];
        if (x.FLAGS != y.FLAGS || x.VOLTAGECHANNEL != y.VOLTAGECHANNEL ||
            x.CURRENTCHANNEL != y.CURRENTCHANNEL || x.OUTPUTCHANNEL != y.OUTPUTCHANNEL ||
            !closeAll(x.VOLTAGERANGES, y.VOLTAGERANGES, 2.5e-7, 1e-44) ||
            !closeAll(x.CURRENTRANGES, y.CURRENTRANGES, 2.5e-7, 1e-44) ||
            !closeAll(x.FREQUENCY, y.FREQUENCY, 1e-7, 1e-320) ||
            !close(x.VOLTAGEOFFSET, y.VOLTAGEOFFSET, 1e-7, 1e-320) ||
            !closeComplex({x.SHORTRL, x.OPENRC, x.LOADRC, x.SHORT2TRL, x.OPEN2TRC, x.LOAD2TRC},
                          {y.SHORTRL, y.OPENRC, y.LOADRC, y.SHORT2TRL, y.OPEN2TRC, y.LOAD2TRC})) {
            return false;
        }
        for (uint64_t step : kTraceSteps) {
            const std::vector<Complex>& s = *x.stepData(step);
            const std::vector<Complex>& t = *y.stepData(step);
            if (isStepComplete(s) ? !closeComplex(s, t)
                                  : (t.size() != s.size() || !std::isnan(t.front().real()))) {
                return false;
            }
        }
    }
    return true;
}

// Aborts when the written document does not read back with the same traces.
inline void checkJsonRoundTrip(const CalibTraces& calib) {
    std::vector<uint8_t> text;
    try {
        calib.writeCalibTraceJSON(text);
    } catch (const QVException&) {
        // A blob may carry a mode that has no name; such a calibration is not published.
        return;
    }
    CalibTraces again;
    try {
        again.parseCalibTraceJSON(text, deviceAfterRoundTrip(calib.DEVICE));
    } catch (...) {
        std::abort();
    }
    if (!sameTraces(calib, again)) {
        std::abort();
    }
}

}  // namespace talvo::fuzz
