#pragma once
// What an impedance module needs to know of its instrument: the family by the device type text
// and the counts and options its feature list reports. Built once per module at construction.
#include <cstdint>
#include <string>

#include "modules/CalibStorage.h"

namespace talvo {

class FeatureList;

struct ImpedanceDeviceInfo {
    std::string deviceType;
    ImpedanceFamily family = IMPEDANCE_FAMILY_KESTA;
    uint64_t channelCount = 0;
    uint64_t demodCount = 0;
    uint64_t sigInCount = 0;
    uint64_t sigOutCount = 0;
    uint64_t currInCount = 0;
    uint64_t outputAmplitudeCount = 0;
    uint64_t oscCount = 0;
    bool flashStoreOption = false;        // option 2: the user may store the internal calibration
    bool perChannelOutputOption = false;  // option 0: one output amplitude per channel
};

// Family by prefix of the device type text ("Kesta", "Vorn", "Pell", case-sensitive); any other
// text follows the Kesta rules.
ImpedanceFamily impedanceFamilyOf(const std::string& deviceType);

// Instance count of a feature: word 3 of its first payload, 0 without one (an unknown name is
// logged by the feature list).
uint64_t featureInstanceCount(const FeatureList& features, const std::string& name);

ImpedanceDeviceInfo initImpedanceDeviceInfo(const std::string& deviceType,
                                            const FeatureList& features);

}  // namespace talvo
