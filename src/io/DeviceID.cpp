/*
 * Implements the plain parts of instrument identities: the text form and ordering of DeviceUID,
 * the log line of DeviceInfo, the base DeviceID constructor, and the two key helpers the lists use
 * (the path index and the device key). Each transport's identity derives from DeviceID and reuses
 * these.
 */
#include "io/DeviceID.h"

#include <sstream>
#include <tuple>

namespace talvo {

// For example, {interface 1, family 4, index 7} gives "i1.d4.p7".
std::string DeviceUID::toString() const {
    return "i" + std::to_string(interface) + ".d" + std::to_string(family) + ".p" +
           std::to_string(index);
}

// std::tie compares interface first, then family, then index, so {1, 4, 99} sorts before {2, 1,
// 0}. A list's map is therefore grouped by interface bit.
bool operator<(const DeviceUID& a, const DeviceUID& b) {
    return std::tie(a.interface, a.family, a.index) < std::tie(b.interface, b.family, b.index);
}

// Field-wise equality, which matches operator<: two UIDs are equal exactly when neither is less
// than the other.
bool operator==(const DeviceUID& a, const DeviceUID& b) {
    return a.interface == b.interface && a.family == b.family && a.index == b.index;
}

bool operator!=(const DeviceUID& a, const DeviceUID& b) {
    return !(a == b);
}

std::string DeviceInfo::toString() const {
    std::ostringstream out;
    // available and active are bytes: printed as numbers, never as characters.
    out << "Device " << serial << ", available " << static_cast<unsigned>(available) << ", active "
        << static_cast<unsigned>(active) << ", hwRev " << hwRev;
    // The factory marker follows its own revision, as in "hwRev 5 (FACTORY), fwRev 6".
    if (hwFactory) {
        out << " (FACTORY)";
    }
    out << ", fwRev " << fwRev;
    if (fwFactory) {
        out << " (FACTORY)";
    }
    out << ", device " << device << ", host " << host << ", SFC " << sfc << ", deviceType "
        << deviceType << ", minServVer " << minServVer << ", flLength " << flLength;
    return out.str();
}

DeviceID::DeviceID(const DeviceUID& uid, uint32_t defaultDeviceType, std::u16string path)
    : uid(uid), info(defaultDeviceType), path_(std::move(path)) {}

DeviceID::~DeviceID() = default;

// The value the list last wrote into info; 0 until the list fills it.
uint32_t DeviceID::getSerial() const {
    return info.serial;
}

// The same path always yields the same index, so a device found again at the same path keeps its
// UID from one update to the next. An empty path leaves the seed at 0 and returns 0.
uint32_t devicePathIndex(const std::u16string& path) {
    uint64_t seed = 0;
    for (const char16_t c : path) {
        seed ^= static_cast<uint64_t>(c) + 0x9E3779B9u + (seed << 6) + (seed >> 2);
    }
    return static_cast<uint32_t>(seed);
}

// std::to_string of a uint32_t has no sign, so serial 4096 gives "DEV4096".
std::string deviceKey(uint32_t serial) {
    return "DEV" + std::to_string(serial);
}

}  // namespace talvo
