#pragma once
// Defined conversions of doubles into the node value widths. A plain static_cast of NaN, an
// infinity or an out-of-range double into an integer (or a double beyond the float range into a
// float) is undefined behaviour in C++, and client sets hand us arbitrary doubles. Every
// conversion of a double into an integer node value goes through truncateToInt64, which maps the
// undefined cases onto the x86 "integer indefinite" result (0x8000000000000000) that the node
// types' documented results are built from:
//
//   int32   truncation; NaN and anything outside [-2^31, 2^31) give -2147483648
//   uint32  low 32 bits of the int64 truncation (-1.0 -> 0xFFFFFFFF, 2^32 -> 0, NaN -> 0)
//   uint64  [0, 2^64) truncated, negatives from -2^63 wrap modulo 2^64;
//           NaN, >= 2^64 and < -2^63 give 2^63
//   float   IEEE round to nearest; values beyond the float range become +-inf
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace talvo {

// The one place a double becomes an integer: truncation toward zero, INT64_MIN when the
// truncated value does not fit (NaN, infinities, |x| >= 2^63 except exactly -2^63).
constexpr int64_t kIntegerIndefinite = std::numeric_limits<int64_t>::min();

inline int64_t truncateToInt64(double x) noexcept {
    // -2^63 is representable and fits; 2^63 is the first value that does not.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (!(x >= -kTwo63 && x < kTwo63)) {  // also catches NaN
        return kIntegerIndefinite;
    }
    return static_cast<int64_t>(x);
}

inline int32_t doubleToInt32(double x) noexcept {
    const int64_t v = truncateToInt64(x);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(v);
}

inline uint32_t doubleToUint32(double x) noexcept {
    return static_cast<uint32_t>(static_cast<uint64_t>(truncateToInt64(x)));
}

inline uint64_t doubleToUint64(double x) noexcept {
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    constexpr uint64_t kTopBit = uint64_t{1} << 63;
    if (x >= kTwo63 && x < kTwo64) {
        return static_cast<uint64_t>(truncateToInt64(x - kTwo63)) | kTopBit;
    }
    // Below 2^63 a signed conversion (negatives wrap); NaN and out of range give 2^63.
    return static_cast<uint64_t>(truncateToInt64(x));
}

inline float doubleToFloat(double x) noexcept {
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    // Half an ulp above FLT_MAX (2^104 at exponent 127) is where round-to-nearest reaches inf.
    constexpr double kOverflow = kMax + 10141204801825835211973625643008.0;  // FLT_MAX + 2^103
    if (std::isnan(x)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (x >= kOverflow) {
        return std::numeric_limits<float>::infinity();
    }
    if (x <= -kOverflow) {
        return -std::numeric_limits<float>::infinity();
    }
    if (x > kMax) {
        return std::numeric_limits<float>::max();
    }
    if (x < -kMax) {
        return -std::numeric_limits<float>::max();
    }
    return static_cast<float>(x);
}

// Text of a number as printf "%.*g" with precision 17 gives it (0.1 -> 0.10000000000000001,
// 1.0 -> 1); NaN as nan and infinities as inf, with a leading minus when the sign bit is set.
std::string numberToText(double x);

}  // namespace talvo
