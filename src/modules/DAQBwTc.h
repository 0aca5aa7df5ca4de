#pragma once
// Maths of the demodulators' low-pass filters: bandwidth and time constant of an n-stage filter,
// and the time-constant register of each device family. Stateless and cheap: build on the stack.
#include <cstdint>

namespace talvo {

// Device families as the time-constant model knows them.
enum DeviceFamily_enum : uint32_t {
    DEVICE_FAMILY_KESTA = 1,
    DEVICE_FAMILY_VORN = 2,
    DEVICE_FAMILY_PELL = 4,
};

// Bandwidths and time constant of a cascade of `order` identical first-order stages.
class DemodulatorFilter {
  public:
    explicit DemodulatorFilter(uint64_t order) : order(order) {}

    // Ratio of the cascade's 3 dB bandwidth (noise-equivalent bandwidth) to the corner frequency
    // 1/(2 pi tc) of one stage. Every operation throws QVAPIException "Illegal order for
    // demodulator." unless the order is 1 to 8.
    double factor3dB() const;
    double factorNEBW() const;
    double bw3dBToNebw(double bw) const;
    // 3 dB bandwidth -> time constant (and back, the formula is its own inverse); bandwidths
    // below 1e-15 count as 1e-15, NaN passes through.
    double bwToTimeConstant(double bw) const;

    uint64_t order;
};

// The time-constant register of one family: 18 bits, bit 17 selecting a coarse code
// (alpha = m / 2^18) or a fine code (alpha = m / 2^30) with the mantissa m in bits 0 to 16.
class HwTimeConstant {
  public:
    // Throws QVAPIException "Unknown device family." for a family other than 1, 2 or 4.
    explicit HwTimeConstant(DeviceFamily_enum family);

    double codeToTimeConstant(uint32_t code) const;
    // The code whose time constant is nearest to tc (clamped to [tcMin, tcMax]); a tie goes to
    // the longer time constant. A NaN request gives the code of tcMin, as a request of 0 does.
    uint32_t timeConstantToCode(double tc) const;
    bool sameCode(double tcA, double tcB) const;

    float clock;
    uint32_t divider;
    double tcMin;       // codeToTimeConstant(0x3FFFF)
    double tcBoundary;  // codeToTimeConstant(4097): fine codes from here up
    double tcMax;       // codeToTimeConstant(1)
    uint32_t maxCode = 0x1FFFF;
    float coarseScale = 262144.0f;
    float fineScale = 1073741824.0f;
};

}  // namespace talvo
