#pragma once
// Impedance calibrations: a header and traces of complex correction data over a frequency grid,
// each trace valid for sets of voltage and current input ranges, with the interpolators that
// give the data between grid points. Read from and written to the calibration blob (flash,
// ".cal" files) and the JSON document that clients exchange.
#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

using Complex = std::complex<double>;

// Calibration method: short 1 + open 2 + load 4 combined; LLL uses three loads.
enum ImpedanceCalibMode_enum : uint32_t {
    IMPCALIB_NONE = 0,
    IMPCALIB_SO = 3,
    IMPCALIB_L = 4,
    IMPCALIB_SL = 5,
    IMPCALIB_OL = 6,
    IMPCALIB_SOL = 7,
    IMPCALIB_LLL = 8,
    IMPCALIB_INTERNAL = 16,
};

// The mode's text; any other value throws QVException "Invalid ImpedanceCalibMode_enum value".
std::string impedanceCalibrationModeToString(ImpedanceCalibMode_enum mode);

// Name of a calibration step (0 to 4 and 8 to 10; mode LLL names steps 0 to 2 LOAD0 to LOAD2).
// Any other step throws QVException "Unhandled zIndex when making POINTS XY identifier.".
std::string impedanceStep2String(ImpedanceCalibMode_enum mode, uint64_t step);

// Base of the calibration interpolators: the value at x between grid points k-1 and k.
template <typename Grid, typename Value>
class InterpolatorComplexBase {
  public:
    virtual ~InterpolatorComplexBase() = default;
    virtual Value interpolate(const std::vector<Grid>& grid, const std::vector<Value>& values,
                              uint64_t k, Grid x) const = 0;
};

// Shape-preserving piecewise cubic Hermite interpolation of complex data. Holds only the
// coefficients; every call passes the grid and values they were computed from.
class InterpolatorComplexPchip : public InterpolatorComplexBase<double, Complex> {
  public:
    // Slopes and per-interval coefficients; nothing for fewer than two points.
    void computeCoefficients(const std::vector<double>& grid, const std::vector<Complex>& values);

    // values[k-1] + t (slope + t (quadratic + t cubic)) with t = x - grid[k-1]; computes the
    // coefficients first when there are none (normally done once, when the trace is stored).
    Complex interpolate(const std::vector<double>& grid, const std::vector<Complex>& values,
                        uint64_t k, double x) const override;

    bool hasCoefficients() const { return !cubic_.empty(); }
    const std::vector<Complex>& slopes() const { return slopes_; }
    const std::vector<Complex>& quadratic() const { return quadratic_; }
    const std::vector<Complex>& cubic() const { return cubic_; }

  private:
    // Filled lazily by interpolate when a trace arrives without them; one module uses a trace.
    mutable std::vector<Complex> cubic_;
    mutable std::vector<Complex> quadratic_;
    mutable std::vector<Complex> slopes_;
};

// End slope of the shape-preserving rule from the first (or last) two intervals a, b and their
// secants d0, d1.
Complex pchipEndSlope(double a, double b, Complex d0, Complex d1);

// PCHIP value at x: 0 for an empty grid, values[0] for a single point, else the interval whose
// end is the first grid point above x (the first or last interval outside the grid).
Complex interpolatePchip(const InterpolatorComplexBase<double, Complex>& interpolator,
                         const std::vector<double>& grid, const std::vector<Complex>& values,
                         double x);

// Linear value at x: values[0] at and below the first point, the last value above the last
// point (NaN for no values).
Complex interpolateLinear(const std::vector<double>& grid, const std::vector<Complex>& values,
                          double x);

// No element has a NaN real part (an empty step is complete).
bool isStepComplete(const std::vector<Complex>& step);

// Steps that hold data in a trace, in trace order, and those with an interpolator.
constexpr uint64_t kTraceSteps[] = {0, 1, 2, 8, 9, 10};
constexpr uint64_t kInterpolatedSteps[] = {0, 1, 2, 9, 10};

// One trace: the condition it is valid for and its data per step over the frequency grid.
struct CalibTraceEntry {
    uint32_t FLAGS = 0;
    uint32_t VOLTAGECHANNEL = 0;
    uint32_t CURRENTCHANNEL = 0;
    uint32_t OUTPUTCHANNEL = 0;
    std::vector<float> VOLTAGERANGES;
    std::vector<float> CURRENTRANGES;
    float EXTVOLTAGEGAIN = 1.0f;
    float EXTCURRENTGAIN = 1.0f;
    Complex SHORTRL;
    Complex OPENRC;
    Complex LOADRC;
    Complex SHORT2TRL;
    Complex OPEN2TRC;
    Complex LOAD2TRC;
    std::vector<double> FREQUENCY;  // ascending
    std::vector<Complex> step0, step1, step2, step8, step9, step10;
    double VOLTAGEOFFSET = 0;
    double CURRENTOFFSET = 0;
    std::array<InterpolatorComplexPchip, 5> interpolators;  // steps 0, 1, 2, 9, 10

    // The data of step 0, 1, 2, 8, 9 or 10; nullptr for a step without data.
    std::vector<Complex>* stepData(uint64_t step);
    const std::vector<Complex>* stepData(uint64_t step) const;
    // The interpolator of step 0, 1, 2, 9 or 10; nullptr for any other.
    const InterpolatorComplexPchip* interpolator(uint64_t step) const;

    void setupInterpolators();
};

// One calibration. Every trace it holds passed validateTraces and has its interpolators set up.
struct CalibTraces {
    uint32_t VERSION = 1;
    std::string DEVICE;
    std::string TIME;
    std::string COMMENT;
    std::string PREAMP;
    std::string LASTINTERNALCALIB;
    ImpedanceCalibMode_enum mode = IMPCALIB_NONE;
    double START = 1000.0;
    double STOP = 10000.0;
    uint64_t POINTS = 2;
    std::vector<double> COMPDELAY;
    std::vector<CalibTraceEntry> traces;

    // False for a trace without grid or range lists (the latter logged); brings every step to
    // the grid's length, a step of another length becoming all NaN.
    static bool validateTraces(CalibTraceEntry& trace);
    // validateTraces, then append with interpolators; false when the trace was dropped.
    bool addTrace(CalibTraceEntry trace);

    // No trace, or the first trace has no OPEN data.
    bool usesOpenModel() const;

    // The blob of the flash and the ".cal" files (layout in CalibBlob.h). The writer appends to
    // an empty vector and writes nothing without traces; the reader fills this calibration
    // (meant to be fresh) and throws QVException for a blob it cannot read.
    void writeCalibTraceBlob(std::vector<uint8_t>& out) const;
    void parseCalibTraceBlob(const std::vector<uint8_t>& blob);

    // The JSON document of the clients (layout in CalibJson.h). The writer replaces out; the
    // reader fills this calibration (meant to be fresh) from a document, refusing an internal
    // calibration of another device than deviceId with QVException. An unreadable document
    // (syntax, nesting, size or a member of the wrong kind) throws
    // boost::property_tree::json_parser::json_parser_error.
    void writeCalibTraceJSON(std::vector<uint8_t>& out) const;
    void parseCalibTraceJSON(const std::vector<uint8_t>& text, const std::string& deviceId);
};

}  // namespace talvo
