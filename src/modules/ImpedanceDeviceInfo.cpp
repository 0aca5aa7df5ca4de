/*
 * Builds an ImpedanceDeviceInfo from the device type text and the feature list. The family, chosen
 * by prefix, decides both how the channel count is found and which feature names the other counts
 * are read under: Kesta uses its own names, Vorn and Pell share a second set.
 */
#include "modules/ImpedanceDeviceInfo.h"

#include "nodes/FeatureList.h"

namespace talvo {

ImpedanceFamily impedanceFamilyOf(const std::string& deviceType) {
    // rfind from position 0 matches only at the start, so "VornX" is Vorn but "XVorn" falls
    // through to the Kesta default.
    const auto startsWith = [&](const char* prefix) { return deviceType.rfind(prefix, 0) == 0; };
    if (startsWith("Kesta"))
        return IMPEDANCE_FAMILY_KESTA;
    if (startsWith("Vorn"))
        return IMPEDANCE_FAMILY_VORN;
    if (startsWith("Pell"))
        return IMPEDANCE_FAMILY_PELL;
    return IMPEDANCE_FAMILY_KESTA;
}

uint64_t featureInstanceCount(const FeatureList& features, const std::string& name) {
    const std::vector<Payload>& payloads = features.getFeature(name).payloads;
    return payloads.empty() ? 0 : payloads.front().count;
}

ImpedanceDeviceInfo initImpedanceDeviceInfo(const std::string& deviceType,
                                            const FeatureList& features) {
    ImpedanceDeviceInfo info;
    info.deviceType = deviceType;
    info.family = impedanceFamilyOf(deviceType);
    const bool kesta = info.family == IMPEDANCE_FAMILY_KESTA;
    const auto count = [&](const char* name) { return featureInstanceCount(features, name); };
    // Only Kesta reads its channel count from a feature; Vorn and Pell take fixed counts. The
    // switch has no default, so a family outside the three leaves the count at 0.
    switch (info.family) {
        case IMPEDANCE_FAMILY_KESTA:
            info.channelCount = count("IAS");
            break;
        case IMPEDANCE_FAMILY_VORN:
            info.channelCount = 4;
            break;
        case IMPEDANCE_FAMILY_PELL:
            info.channelCount = 2;
            break;
    }
    info.demodCount = count(kesta ? "DEMODS" : "DEMOD");
    info.sigInCount = count(kesta ? "SIGINPUT" : "HFIN");
    info.sigOutCount = count(kesta ? "SIGOUTPU" : "HFOUT");
    // Kesta queries no current input feature; its count stays 0.
    info.currInCount = kesta ? 0 : count("CURRIN");
    info.outputAmplitudeCount = info.family == IMPEDANCE_FAMILY_PELL ? 4 : 8;
    info.oscCount = count(kesta ? "OSCS" : "OSC");
    info.flashStoreOption = features.hasOption(2);
    info.perChannelOutputOption = features.hasOption(0);
    return info;
}

}  // namespace talvo
