#include "nodes/NumericConversion.h"

#include <cmath>
#include <cstdio>

namespace talvo {

std::string numberToText(double x) {
    // Spelled out so that the text does not depend on the C library's NaN and infinity forms.
    if (std::isnan(x)) {
        return std::signbit(x) ? "-nan" : "nan";
    }
    if (std::isinf(x)) {
        return x < 0 ? "-inf" : "inf";
    }
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.*g", 17, x);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace talvo
