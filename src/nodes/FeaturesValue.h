#pragma once
// Value of an instrument's raw feature-list node: the received words and, from 3200 bytes on,
// the parsed list.
#include <cstdint>
#include <vector>

#include "nodes/FeatureList.h"

namespace talvo {

struct GlobalState;

struct FeaturesDeviceVorn {
    FeaturesDeviceVorn() = default;
    // Logs the length at status; a length that is not a multiple of 4 throws
    // QVIOInternalException "Illegal length of FeaturesDeviceVorn.".
    FeaturesDeviceVorn(uint64_t ts, const uint8_t* bytes, uint64_t length);

    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;

    uint64_t timestamp = 0;
    FeatureListVorn list;
    std::vector<uint32_t> words;
};

}  // namespace talvo
