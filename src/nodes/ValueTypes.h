#pragma once
// Every node value type. A node is a Node<T> over one of these (nodes/Node.h); the per-type
// constants and conversions are in nodes/ValueTraits.h.
#include <tuple>

#include "nodes/FeaturesValue.h"
#include "nodes/NumericValues.h"
#include "nodes/RecordValues.h"
#include "nodes/TextValues.h"

namespace talvo {

// The 37 value types, for code that has to cover each of them (tests, visitor tables).
using AllValueTypes =
    std::tuple<uint32DeviceAll, int32DeviceAll, uint64DeviceAll, floatDeviceAll, doubleDeviceAll,
               StringDeviceAll, Ip4DeviceAll, MacDeviceAll, OptionDeviceVorn, OptionDevicePellon,
               SweepNodeDeviceAll, AuDeviceVorn, StreamPIDDeviceVorn, StreamPIDValueDeviceVorn,
               StreamPIDErrorDeviceVorn, StreamPIDShiftDeviceVorn, FreqNodeDeviceVorn,
               BoxcarDeviceVorn, CntDeviceAll, DioNodeDeviceVorn, AuxInNodeDeviceVorn,
               DemodNodeDeviceVorn, SingleDemodDeviceVorn, ImpedanceDeviceAll, VectorDeviceAll,
               ScopeDeviceAll, PwaDeviceVorn, FeaturesDeviceVorn, FwLogDeviceVorn,
               PresetLabelDeviceAll, BoardVersionDeviceAll, UpdateLengthDevicePellon,
               UpdateResourceDevicePellon, scalingAuxInDeviceVorn, scalingDemodDeviceVorn,
               scalingBoxcarDeviceVorn, scalingPIDDeviceVorn>;

}  // namespace talvo
