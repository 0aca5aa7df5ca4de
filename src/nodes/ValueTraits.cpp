/*
 * Holds the bodies of the text conversions that the value traits declare, with explicit
 * instantiations for the types the header lists; any other type argument compiles against the
 * header but fails to link.
 */
#include "nodes/ValueTraits.h"

#include <boost/lexical_cast.hpp>

#include "foundation/QVLogger.h"

namespace talvo {

template <class Number>
Number parseNumberOrFallback(const std::string& text, Number fallBack) {
    Number value;
    if (boost::conversion::try_lexical_convert(text, value)) {
        return value;
    }
    QV_LOG(warning) << "Could not convert '" << text << "' to a number. Will use fall back "
                    << boost::lexical_cast<std::string>(fallBack) << ".";
    return fallBack;
}

template int32_t parseNumberOrFallback<int32_t>(const std::string&, int32_t);
template uint32_t parseNumberOrFallback<uint32_t>(const std::string&, uint32_t);
template uint64_t parseNumberOrFallback<uint64_t>(const std::string&, uint64_t);
template float parseNumberOrFallback<float>(const std::string&, float);
template double parseNumberOrFallback<double>(const std::string&, double);

float parseFloatStrict(const std::string& text) {
    // Unlike parseNumberOrFallback, nothing is logged: the exception goes to the caller.
    return boost::lexical_cast<float>(text);
}

std::string upperCaseAscii(const std::string& text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

template <class T>
T UpdateValueTraits<T>::fromText(const std::string& text) {
    T value;
    // Resetting kind to 0 on failure gives a text such as "abc" the 0 its traits promise, whatever
    // the failed conversion left in kind.
    if (!boost::conversion::try_lexical_convert(text, value.kind)) {
        value.kind = 0;
    }
    return value;
}

template struct UpdateValueTraits<UpdateLengthDevicePellon>;
template struct UpdateValueTraits<UpdateResourceDevicePellon>;

}  // namespace talvo
