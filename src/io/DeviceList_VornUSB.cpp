/*
 * Lists Vorn USB instruments and turns each one's device-information reply into a DeviceInfo.
 * update gives impl::updatePathDevices callbacks that create a DeviceID_VornUSB per path and
 * identify it. identify has impl::probeInstrument open the instrument on the list's
 * Interface_WinUSB, read the reply through getDeviceInfo and close it again. vornUsbDeviceInfo
 * checks the error code and copies only the fields the reply's information level carries.
 */
#include "io/DeviceList_VornUSB.h"

#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/IOVorn_USB.h"
#include "io/PathDeviceList.h"

namespace talvo {

namespace {

// Formats the four octets at the pointer as decimal numbers joined by dots.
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
    // Each level adds to the ones below it: level 2 adds the addresses and revisions, 3 the option
    // bits, 4 the device type, 5 the minimum server revision and 6 the feature-list length.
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

DeviceID_VornUSB::DeviceID_VornUSB(std::u16string path, std::shared_ptr<UsbBackend> backend)
    : DeviceID(DeviceUID{1, 2, devicePathIndex(path)}, 2, path), backend_(std::move(backend)) {}

std::shared_ptr<IODeviceBase> DeviceID_VornUSB::createIO() {
    // weak_from_this yields an empty weak pointer, rather than throwing, for an identity that no
    // shared pointer owns.
    return std::make_shared<IOVorn_USB>(weak_from_this(), backend_);
}

void DeviceID_VornUSB::logDescription() {
    QV_LOG(debug) << "Device serial " << getSerial() << ", version " << unsigned(info.infoVersion);
}

DeviceList_VornUSB::DeviceList_VornUSB(std::shared_ptr<UsbBackend> backend)
    : DeviceListBase(1, 2),
      backend_(std::move(backend)),
      usb_(std::make_shared<Interface_WinUSB>(backend_)) {}

DeviceInfo DeviceList_VornUSB::getDeviceInfo() const {
    _vendor_cmd_device_info_t reply;
    usb_->transferIOCTL(false, kVendorRequestDeviceInfo, 0, 0, reply);
    return vornUsbDeviceInfo(reply);
}

bool DeviceList_VornUSB::identify(DeviceID& id, Probe probe) {
    // The Probe value becomes the plugged flag that probeInstrument takes, alongside the list's
    // errorRepetitions_ counter.
    return impl::probeInstrument(
        errorRepetitions_, probe == Probe::plugged, [&] { usb_->openDevice(id.getPath()); },
        [&] { id.info = getDeviceInfo(); }, [&] { usb_->closeDevice(); });
}

void DeviceList_VornUSB::update() {
    impl::PathListUpdate update;
    update.makeIdentity = [this](const std::u16string& path) {
        return std::make_shared<DeviceID_VornUSB>(path, backend_);
    };
    update.identify = [this](DeviceID& id, bool plugged) {
        return identify(id, plugged ? Probe::plugged : Probe::unused);
    };
    update.logUnused = [](const DeviceID& old, long uses) {
        QV_LOG(debug) << "Device " << old.getSerial() << " was removed or never used." << uses;
    };
    update.logUsed = [](const DeviceID& old, long uses) {
        QV_LOG(debug) << "Device " << old.getSerial() << " is used (" << uses
                      << ") -> Do not access.";
    };
    impl::updatePathDevices(devices_, usb_->getDeviceList(), update);
}

}  // namespace talvo
