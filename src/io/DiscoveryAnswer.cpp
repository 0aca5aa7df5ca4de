/*
 * Turns one discovery answer datagram into a DeviceInfo. The size is checked first, then the
 * feature list after the 32-byte header is parsed and must hold DEVICEID and CONNECT. Each field
 * is then the first word of its tag's record, through firstWord with a default. The result's kind
 * tells the caller which of the four cases happened.
 */
#include "io/DiscoveryAnswer.h"

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/FeatureList.h"

namespace talvo {

namespace {

// The first word of the tag's record, or the default when the record has no word (a missing
// tag is logged by the look-up).
uint32_t firstWord(const FeatureList& list, const char* tag, uint32_t fallback) {
    const FeatureEntry& entry = list.getFeature(tag);
    return entry.words.empty() ? fallback : entry.words.front();
}

}  // namespace

std::string connectWordText(uint32_t word) {
    return std::to_string(word & 0xFF) + "." + std::to_string((word >> 8) & 0xFF) + "." +
           std::to_string((word >> 16) & 0xFF) + "." + std::to_string((word >> 24) & 0xFF);
}

DiscoveryAnswerResult parseDiscoveryAnswer(const uint8_t* data, std::size_t size,
                                           const std::string& senderAddress,
                                           const std::string& senderEndpoint) {
    DiscoveryAnswerResult result;
    // These sizes return the default kind, ignored, without a log line.
    if (size < kDiscoveryAnswerHeaderSize || size == kDiscoveryIgnoredAnswerSize) {
        return result;
    }
    FeatureListVorn list;
    bool legal = false;
    try {
        // Only the parse is guarded; it raises QVIOInternalException on a broken list.
        list =
            FeatureListVorn(data + kDiscoveryAnswerHeaderSize, size - kDiscoveryAnswerHeaderSize);
        legal = list.index.count("DEVICEID") != 0 && list.index.count("CONNECT") != 0;
    } catch (const QVIOInternalException&) {
        legal = false;
    }
    if (!legal) {
        QV_LOG(warning) << "AsyncList: Got a multicast answer with illegal content from "
                        << senderEndpoint;
        result.kind = DiscoveryAnswerKind_enum::illegal;
        return result;
    }
    // A missing REQ_IFCE, or one without words, reads as 0 and drops the answer.
    if (firstWord(list, "REQ_IFCE", 0) == 0) {
        result.kind = DiscoveryAnswerKind_enum::notRequested;
        return result;
    }
    DeviceInfo& info = result.info;
    info.deviceType = firstWord(list, "DEV_TYPE", 2);
    info.serial = firstWord(list, "DEVICEID", 0);
    info.host = connectWordText(firstWord(list, "CONNECT", 0));
    const uint32_t interfaces = firstWord(list, "INTERFAC", 0);
    // Example: INTERFAC 0x00030005 gives available 5 and active 3.
    info.available = static_cast<uint8_t>(interfaces & 0xFF);
    info.active = static_cast<uint8_t>((interfaces >> 16) & 0xFF);
    const uint32_t firmware = firstWord(list, "FW_VER", 0);
    // Firmware and hardware words are split by the same helpers into revision and factory flag.
    info.fwRev = revisionNumber(firmware);
    info.fwFactory = revisionIsFactory(firmware);
    const uint32_t hardware = firstWord(list, "VERSION", 0);
    info.hwRev = revisionNumber(hardware);
    info.hwFactory = revisionIsFactory(hardware);
    info.sfc = list.optionWord();
    // device is the sender's address, while host is the owner taken from CONNECT.
    info.device = senderAddress;
    info.minServVer = firstWord(list, "SERV_VER", kDeviceInfoNoMinServVer);
    QV_LOG(debug) << info.toString();
    result.kind = DiscoveryAnswerKind_enum::device;
    return result;
}

}  // namespace talvo
