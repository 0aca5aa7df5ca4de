#pragma once
// Per-type constants and conversions of the node value types, in one table:
//
//   wordCount    32-bit device words of one value (0: variable, not read by word count)
//   typeCode     numeric value type the device side keeps in its node index (-1: none)
//   defaultValue the current value of a node built without a value
//   toDouble     what getDouble answers for one sample (NaN for types without a number)
//   fromDouble   the sample a numeric set stores (time stamp 0)
//   fromText     the sample a text set stores (time stamp 0)
//   settable     false for the types whose sets leave the node unchanged (vector, scope)
//   register*    the addNode shapes the type offers (without value / with value / with
//                value and change callback)
#include <cstdint>
#include <limits>
#include <string>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "nodes/NumericConversion.h"
#include "nodes/ValueTypes.h"

namespace talvo {

// Converts the whole text to the number type (no blanks, no trailing characters). On failure
// logs the warning "Could not convert '<text>' to a number. Will use fall back <fallBack>." and
// returns fallBack. Instantiated for int32_t, uint32_t, uint64_t, float and double.
template <class Number>
Number parseNumberOrFallback(const std::string& text, Number fallBack);

// Text read as f32 with no fall-back: a text that is not a number throws
// boost::bad_lexical_cast (the scaling types' text sets).
float parseFloatStrict(const std::string& text);

// Letters a to z become A to Z; every other byte stays.
std::string upperCaseAscii(const std::string& text);

namespace impl {

constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

// Types without a number or text form: default all zero, numeric read NaN, sets store zero.
template <class T>
struct ZeroValueTraits {
    static constexpr uint32_t wordCount = 0;
    static constexpr int32_t typeCode = -1;
    static constexpr bool settable = true;
    static constexpr bool registerWithoutValue = true;
    static constexpr bool registerWithValue = false;
    static constexpr bool registerWithCallback = false;
    static T defaultValue() { return T{}; }
    static double toDouble(const T&) { return kNoNumber; }
    static T fromDouble(double) { return T{}; }
    static T fromText(const std::string&) { return T{}; }
};

// The plain doubles and their stream subclasses.
template <class T>
struct DoubleStreamTraits : ZeroValueTraits<T> {
    static constexpr uint32_t wordCount = 2;
    static double toDouble(const T& v) { return v.value; }
    static T fromDouble(double x) {
        T v{};
        v.value = x;
        return v;
    }
};

// Texts that the device sends as words.
template <class T>
struct TextTraits : ZeroValueTraits<T> {
    static T defaultValue() { return T(std::string("0")); }
    static T fromDouble(double x) { return T(numberToText(x)); }
    static T fromText(const std::string& t) { return T(t); }
};

}  // namespace impl

template <class T>
struct ValueTraits;  // one specialisation per value type below

template <>
struct ValueTraits<uint32DeviceAll> : impl::ZeroValueTraits<uint32DeviceAll> {
    static constexpr uint32_t wordCount = 1;
    static constexpr int32_t typeCode = 2;
    static constexpr bool registerWithValue = true;
    static constexpr bool registerWithCallback = true;
    static double toDouble(const uint32DeviceAll& v) { return v.value; }
    static uint32DeviceAll fromDouble(double x) { return {0, doubleToUint32(x)}; }
    static uint32DeviceAll fromText(const std::string& t) {
        return {0, parseNumberOrFallback<uint32_t>(t, 0)};
    }
};

template <>
struct ValueTraits<int32DeviceAll> : impl::ZeroValueTraits<int32DeviceAll> {
    static constexpr uint32_t wordCount = 1;
    static double toDouble(const int32DeviceAll& v) { return v.value; }
    static int32DeviceAll fromDouble(double x) { return {0, doubleToInt32(x)}; }
    static int32DeviceAll fromText(const std::string& t) {
        return {0, parseNumberOrFallback<int32_t>(t, 0)};
    }
};

template <>
struct ValueTraits<uint64DeviceAll> : impl::ZeroValueTraits<uint64DeviceAll> {
    static constexpr uint32_t wordCount = 2;
    static constexpr int32_t typeCode = 3;
    static constexpr bool registerWithValue = true;
    static double toDouble(const uint64DeviceAll& v) { return static_cast<double>(v.value); }
    static uint64DeviceAll fromDouble(double x) { return {0, doubleToUint64(x)}; }
    static uint64DeviceAll fromText(const std::string& t) {
        return {0, parseNumberOrFallback<uint64_t>(t, 0)};
    }
};

template <>
struct ValueTraits<floatDeviceAll> : impl::ZeroValueTraits<floatDeviceAll> {
    static constexpr uint32_t wordCount = 1;
    static constexpr int32_t typeCode = 4;
    static constexpr bool registerWithValue = true;
    static constexpr bool registerWithCallback = true;
    static double toDouble(const floatDeviceAll& v) { return v.value; }
    static floatDeviceAll fromDouble(double x) { return {0, doubleToFloat(x)}; }
    static floatDeviceAll fromText(const std::string& t) {
        return {0, parseNumberOrFallback<float>(t, 0.0f)};
    }
};

template <>
struct ValueTraits<doubleDeviceAll> : impl::DoubleStreamTraits<doubleDeviceAll> {
    static constexpr int32_t typeCode = 5;
    static constexpr bool registerWithValue = true;
    static doubleDeviceAll fromText(const std::string& t) {
        return {0, parseNumberOrFallback<double>(t, 0.0)};
    }
};

// The stream doubles take a number, and store 0 for any text.
template <>
struct ValueTraits<AuDeviceVorn> : impl::DoubleStreamTraits<AuDeviceVorn> {};
template <>
struct ValueTraits<StreamPIDDeviceVorn> : impl::DoubleStreamTraits<StreamPIDDeviceVorn> {};
template <>
struct ValueTraits<StreamPIDValueDeviceVorn> : impl::DoubleStreamTraits<StreamPIDValueDeviceVorn> {
};
template <>
struct ValueTraits<StreamPIDErrorDeviceVorn> : impl::DoubleStreamTraits<StreamPIDErrorDeviceVorn> {
};
template <>
struct ValueTraits<StreamPIDShiftDeviceVorn> : impl::DoubleStreamTraits<StreamPIDShiftDeviceVorn> {
};

template <>
struct ValueTraits<BoxcarDeviceVorn> : impl::DoubleStreamTraits<BoxcarDeviceVorn> {
    static constexpr uint32_t wordCount = 4;
};

template <>
struct ValueTraits<FreqNodeDeviceVorn> : impl::ZeroValueTraits<FreqNodeDeviceVorn> {
    static constexpr uint32_t wordCount = 2;
    static constexpr int32_t typeCode = 7;
    static constexpr bool registerWithValue = true;
    static constexpr bool registerWithCallback = true;
    static double toDouble(const FreqNodeDeviceVorn& v) { return v.frequency; }
    static FreqNodeDeviceVorn fromDouble(double x) { return {0, x}; }
};

template <>
struct ValueTraits<CntDeviceAll> : impl::ZeroValueTraits<CntDeviceAll> {
    static CntDeviceAll fromDouble(double x) {
        CntDeviceAll v;
        v.count = doubleToUint32(x);
        return v;
    }
};

template <>
struct ValueTraits<DioNodeDeviceVorn> : impl::ZeroValueTraits<DioNodeDeviceVorn> {
    static constexpr uint32_t wordCount = 3;
    static double toDouble(const DioNodeDeviceVorn& v) { return v.bits; }
    static DioNodeDeviceVorn fromDouble(double x) {
        DioNodeDeviceVorn v;
        v.bits = doubleToUint32(x);
        return v;
    }
};

template <>
struct ValueTraits<AuxInNodeDeviceVorn> : impl::ZeroValueTraits<AuxInNodeDeviceVorn> {
    static constexpr uint32_t wordCount = 3;
};
template <>
struct ValueTraits<DemodNodeDeviceVorn> : impl::ZeroValueTraits<DemodNodeDeviceVorn> {};
template <>
struct ValueTraits<SingleDemodDeviceVorn> : impl::ZeroValueTraits<SingleDemodDeviceVorn> {};
template <>
struct ValueTraits<ImpedanceDeviceAll> : impl::ZeroValueTraits<ImpedanceDeviceAll> {};
template <>
struct ValueTraits<PwaDeviceVorn> : impl::ZeroValueTraits<PwaDeviceVorn> {};
template <>
struct ValueTraits<FeaturesDeviceVorn> : impl::ZeroValueTraits<FeaturesDeviceVorn> {};

template <>
struct ValueTraits<VectorDeviceAll> : impl::ZeroValueTraits<VectorDeviceAll> {
    static constexpr bool settable = false;
    static constexpr bool registerWithCallback = true;
};

template <>
struct ValueTraits<ScopeDeviceAll> : impl::ZeroValueTraits<ScopeDeviceAll> {
    static constexpr bool settable = false;
};

template <>
struct ValueTraits<StringDeviceAll> : impl::TextTraits<StringDeviceAll> {
    static constexpr bool registerWithoutValue = false;
    static constexpr bool registerWithValue = true;
    static constexpr bool registerWithCallback = true;
};

template <>
struct ValueTraits<Ip4DeviceAll> : impl::TextTraits<Ip4DeviceAll> {
    static constexpr uint32_t wordCount = 1;
    // Drumel's server-held network settings are registered with a value and a callback.
    static constexpr bool registerWithValue = true;
    static constexpr bool registerWithCallback = true;
};

template <>
struct ValueTraits<MacDeviceAll> : impl::TextTraits<MacDeviceAll> {
    static constexpr uint32_t wordCount = 2;
    static constexpr bool registerWithValue = true;
};

template <>
struct ValueTraits<OptionDeviceVorn> : impl::TextTraits<OptionDeviceVorn> {
    static constexpr uint32_t wordCount = 2;
    static OptionDeviceVorn defaultValue() { return OptionDeviceVorn::fromOptionBits(0); }
    static OptionDeviceVorn fromDouble(double x) {
        return OptionDeviceVorn::fromOptionBits(doubleToUint64(x));
    }
};

template <>
struct ValueTraits<OptionDevicePellon> : impl::TextTraits<OptionDevicePellon> {
    static constexpr uint32_t wordCount = 2;
    static OptionDevicePellon defaultValue() { return OptionDevicePellon::fromOptionBits(0); }
    static OptionDevicePellon fromDouble(double x) {
        return OptionDevicePellon::fromOptionBits(doubleToUint64(x));
    }
};

template <>
struct ValueTraits<SweepNodeDeviceAll> : impl::TextTraits<SweepNodeDeviceAll> {
    static constexpr uint32_t wordCount = 2;
    static SweepNodeDeviceAll defaultValue() { return SweepNodeDeviceAll(); }
    static SweepNodeDeviceAll fromDouble(double) { return SweepNodeDeviceAll(); }
    static SweepNodeDeviceAll fromText(const std::string& t) {
        return SweepNodeDeviceAll(upperCaseAscii(t));
    }
};

template <>
struct ValueTraits<FwLogDeviceVorn> : impl::ZeroValueTraits<FwLogDeviceVorn> {
    static constexpr uint32_t wordCount = 1;
    static FwLogDeviceVorn defaultValue() { return {0, "0"}; }
    static FwLogDeviceVorn fromDouble(double x) { return {0, numberToText(x)}; }
    static FwLogDeviceVorn fromText(const std::string& t) { return {0, t}; }
};

template <>
struct ValueTraits<PresetLabelDeviceAll> : impl::ZeroValueTraits<PresetLabelDeviceAll> {
    static constexpr uint32_t wordCount = 6;
    static PresetLabelDeviceAll fromText(const std::string& t) { return {0, t}; }
};

template <>
struct ValueTraits<BoardVersionDeviceAll> : impl::ZeroValueTraits<BoardVersionDeviceAll> {
    static constexpr uint32_t wordCount = 1;
    static BoardVersionDeviceAll fromText(const std::string& t) { return {0, t}; }
};

// The update values name an image by kind: a number truncated to an integer, a text read as a
// decimal integer (0 when it is not one).
template <class T>
struct UpdateValueTraits : impl::ZeroValueTraits<T> {
    static constexpr uint32_t wordCount = 1;
    static double toDouble(const T& v) { return v.kind; }
    static T fromDouble(double x) {
        T v;
        v.kind = doubleToUint32(x);
        return v;
    }
    static T fromText(const std::string& t);
};
template <>
struct ValueTraits<UpdateLengthDevicePellon> : UpdateValueTraits<UpdateLengthDevicePellon> {};
template <>
struct ValueTraits<UpdateResourceDevicePellon> : UpdateValueTraits<UpdateResourceDevicePellon> {};

template <>
struct ValueTraits<scalingAuxInDeviceVorn> : impl::ZeroValueTraits<scalingAuxInDeviceVorn> {
    static constexpr uint32_t wordCount = 8;
    static scalingAuxInDeviceVorn defaultValue() { return fromFactor(0.0f); }
    static double toDouble(const scalingAuxInDeviceVorn& v) { return v.factors.at(0); }
    static scalingAuxInDeviceVorn fromDouble(double x) { return fromFactor(doubleToFloat(x)); }
    static scalingAuxInDeviceVorn fromText(const std::string& t) {
        return fromFactor(parseFloatStrict(t));
    }
    static scalingAuxInDeviceVorn fromFactor(float f) { return {0, std::vector<float>(8, f)}; }
};

template <>
struct ValueTraits<scalingDemodDeviceVorn> : impl::ZeroValueTraits<scalingDemodDeviceVorn> {
    static constexpr uint32_t wordCount = 8;
    static scalingDemodDeviceVorn defaultValue() { return fromFactor(0.0f); }
    static double toDouble(const scalingDemodDeviceVorn& v) { return v.factors.at(0); }
    static scalingDemodDeviceVorn fromDouble(double x) { return fromFactor(doubleToFloat(x)); }
    static scalingDemodDeviceVorn fromText(const std::string& t) {
        return fromFactor(parseFloatStrict(t));
    }
    static scalingDemodDeviceVorn fromFactor(float f) { return {0, std::vector<float>(8, f)}; }
};

template <>
struct ValueTraits<scalingBoxcarDeviceVorn> : impl::ZeroValueTraits<scalingBoxcarDeviceVorn> {
    static constexpr uint32_t wordCount = 8;
    static scalingBoxcarDeviceVorn defaultValue() { return fromFactor(0.0f); }
    static double toDouble(const scalingBoxcarDeviceVorn& v) { return v.scales.at(0); }
    static scalingBoxcarDeviceVorn fromDouble(double x) { return fromFactor(doubleToFloat(x)); }
    static scalingBoxcarDeviceVorn fromText(const std::string& t) {
        return fromFactor(parseFloatStrict(t));
    }
    static scalingBoxcarDeviceVorn fromFactor(float f) {
        return {0, std::vector<float>(2, f), std::vector<int64_t>(2, 0)};
    }
};

template <>
struct ValueTraits<scalingPIDDeviceVorn> : impl::ZeroValueTraits<scalingPIDDeviceVorn> {
    static constexpr uint32_t wordCount = 16;
    static scalingPIDDeviceVorn defaultValue() { return fromFactor(0.0f); }
    static double toDouble(const scalingPIDDeviceVorn& v) { return v.scalesA.at(0); }
    static scalingPIDDeviceVorn fromDouble(double x) { return fromFactor(doubleToFloat(x)); }
    static scalingPIDDeviceVorn fromText(const std::string& t) {
        return fromFactor(parseFloatStrict(t));
    }
    static scalingPIDDeviceVorn fromFactor(float f) {
        return {0, std::vector<float>(16, f), std::vector<float>(16, 1.0f),
                std::vector<int64_t>(16, 0)};
    }
};

}  // namespace talvo
