/*
 * Converts between a demodulator filter's bandwidth and its time constant, and between a time
 * constant and the register code of one device family. DemodulatorFilter reads per-order factors
 * from the two tables below and derives the noise-equivalent bandwidth and the time constant from
 * a 3 dB bandwidth. HwTimeConstant fixes clock and divider per family at construction, then
 * precomputes the time constants of the extreme codes and of the fine/coarse boundary, which
 * timeConstantToCode uses to clamp a request and to choose between fine and coarse codes.
 */
#include "modules/DAQBwTc.h"

#include <algorithm>
#include <cmath>

#include "foundation/QVException.h"

namespace talvo {

namespace {

constexpr uint32_t kCoarseBit = 0x20000;
constexpr uint32_t kFineCodeOfCoarseOne = 4097;
constexpr double kPi = 3.141592653589793;

// Indexed by order - 1.
constexpr double kFactor3dB[] = {1,
                                 0.643594252905583,
                                 0.509824528533959,
                                 0.434979442046082,
                                 0.385614256734674,
                                 0.349945779099238,
                                 0.322629065141088,
                                 0.300845030979835};
constexpr double kFactorNEBW[] = {1.570796326794897, 0.785398163397448, 0.589048622548086,
                                  0.490873852123405, 0.429512264413489, 0.386562922927733,
                                  0.354349660176354, 0.329039104803442};

// The order is unsigned, so order 0 fails the first test rather than wrapping round into the
// table.
double tableEntry(const double (&table)[8], uint64_t order) {
    if (order < 1 || order > 8) {
        QV_THROW(QVAPIException("Illegal order for demodulator."));
    }
    return table[order - 1];
}

}  // namespace

double DemodulatorFilter::factor3dB() const {
    return tableEntry(kFactor3dB, order);
}

double DemodulatorFilter::factorNEBW() const {
    return tableEntry(kFactorNEBW, order);
}

double DemodulatorFilter::bw3dBToNebw(double bw) const {
    // Dividing by the 3 dB factor gives the single-stage corner frequency, which the NEBW factor
    // then scales; for order 1 a 100 Hz bandwidth gives about 157.08 Hz.
    return factorNEBW() * bw / factor3dB();
}

double DemodulatorFilter::bwToTimeConstant(double bw) const {
    // std::max would turn NaN into 1e-15; a NaN bandwidth must stay NaN.
    const double limited = bw < 1e-15 ? 1e-15 : bw;
    // Order 1 and 1000 Hz give 1 / (2 pi 1000), about 159.2 microseconds.
    return factor3dB() / (limited * 2 * kPi);
}

HwTimeConstant::HwTimeConstant(DeviceFamily_enum family) {
    switch (family) {
        case DEVICE_FAMILY_KESTA:
            clock = 210000000.0f;
            divider = 114;
            break;
        case DEVICE_FAMILY_VORN:
            clock = 1800000000.0f;
            divider = 128;
            break;
        case DEVICE_FAMILY_PELL:
            clock = 60000000.0f;
            divider = 14;
            break;
        default:
            QV_THROW(QVAPIException("Unknown device family."));
    }
    // The bounds are computed only after the switch has set clock and divider, which
    // codeToTimeConstant reads; the largest coarse code has the largest alpha and hence the
    // shortest time constant.
    tcMin = codeToTimeConstant(kCoarseBit | 0x1FFFF);
    tcBoundary = codeToTimeConstant(kFineCodeOfCoarseOne);
    // Code 1 is the smallest fine alpha, 2^-30; for PELL the rate is 60e6 / 14, about 4.29 MHz, so
    // tcMax is about 2^30 / 4.29e6, roughly 250.5 s.
    tcMax = codeToTimeConstant(1);
}

double HwTimeConstant::codeToTimeConstant(uint32_t code) const {
    const uint32_t m = code & ~kCoarseBit;
    const double alpha = (code & kCoarseBit) != 0 ? m * 0x1p-18 : m * 0x1p-30;
    // The filter rate in single precision, as the instrument states it.
    const float rate = clock / static_cast<float>(divider);
    // The time constant in samples is -1 / ln(1 - alpha), turned into seconds by dividing by the
    // rate; a larger alpha gives a shorter time constant.
    return (-1.0 / std::log(1.0 - alpha)) / static_cast<double>(rate);
}

uint32_t HwTimeConstant::timeConstantToCode(double tc) const {
    double a = tc;
    if (std::isnan(tc) || tc < tcMin) {
        a = tcMin;
    } else if (tc > tcMax) {
        a = tcMax;
    }
    // b is 1 - alpha for the exact request, inverting codeToTimeConstant; the casts below truncate
    // scale * alpha, so lo gets the next smaller alpha, that is the longer time constant.
    const double b = std::exp(-static_cast<double>(divider) / (static_cast<double>(clock) * a));
    uint32_t lo;
    uint32_t hi;
    if (a >= tcBoundary) {
        lo = std::min(static_cast<uint32_t>(static_cast<double>(fineScale) * (1 - b)), maxCode);
        hi = lo < maxCode - 1 ? lo + 1 : lo;
        // Code 0 would mean alpha 0 and an infinite time constant, so both candidates are raised
        // to at least 1.
        lo = std::max(lo, 1u);
        hi = std::max(hi, 1u);
    } else {
        const uint32_t c =
            std::min(static_cast<uint32_t>(static_cast<double>(coarseScale) * (1 - b)), maxCode);
        hi = (c < maxCode - 1 ? c + 1 : c) | kCoarseBit;
        // Coarse code 1 is never used: fine code 4097 has the same coefficient.
        lo = c == 1 ? kFineCodeOfCoarseOne : c | kCoarseBit;
    }
    // lo has the longer time constant, hi the shorter one.
    if (codeToTimeConstant(lo) - a > a - codeToTimeConstant(hi)) {
        return hi;
    }
    return lo;
}

bool HwTimeConstant::sameCode(double tcA, double tcB) const {
    // Two requests count as equal when they would program the same register value, even if the
    // requested times differ.
    return timeConstantToCode(tcA) == timeConstantToCode(tcB);
}

}  // namespace talvo
