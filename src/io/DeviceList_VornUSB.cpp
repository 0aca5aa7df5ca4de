#include "io/DeviceList_VornUSB.h"

#include <string>

#include "foundation/QVException.h"

namespace talvo {

namespace {

std::string dottedAddress(const uint8_t* octets) {
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
           std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

}  // namespace

DeviceInfo vornUsbDeviceInfo(const _vendor_cmd_device_info_t& reply) {
    if (reply.errorCode() != 0) {
        QV_THROW(
            QVException("Error " + std::to_string(reply.errorCode()) + " during vendor command."));
    }
    DeviceInfo info(2);
    info.serial = reply.serial();
    // The six identifier bytes, last first.
    for (int i = 5; i >= 0; --i) {
        info.idBytes.push_back(static_cast<char>(reply.identifier(static_cast<std::size_t>(i))));
    }
    info.infoVersion = reply.level();
    info.available = reply.availableInterfaces();
    info.active = reply.activeInterfaces();
    if (reply.level() >= 2) {
        info.device = dottedAddress(reply.deviceAddress());
        info.fwRev = revisionNumber(reply.firmwareRevision());
        info.fwFactory = revisionIsFactory(reply.firmwareRevision());
        info.hwRev = revisionNumber(reply.hardwareRevision());
        info.hwFactory = revisionIsFactory(reply.hardwareRevision());
        info.host = dottedAddress(reply.hostAddress());
    }
    if (reply.level() >= 3) {
        info.sfc = reply.optionBits();
    }
    if (reply.level() >= 4) {
        info.deviceType = reply.deviceType();
    }
    if (reply.level() >= 5) {
        info.minServVer = reply.minimumServerRevision();
    }
    if (reply.level() >= 6) {
        // A byte count, rounded up to whole words.
        info.flLength = static_cast<uint32_t>((uint64_t(reply.featureListBytes()) + 3) / 4);
    }
    return info;
}

}  // namespace talvo
