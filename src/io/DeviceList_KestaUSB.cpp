/*
 * Lists Kesta USB instruments and identifies each through the list's shared Interface_USBUMDF.
 * update gives impl::updatePathDevices callbacks that make a DeviceID_KestaUSB per path and
 * identify it. identify lowers the interface's first time-out, then impl::probeInstrument opens
 * the instrument, runs the version and register reads, and closes it. Identities later create
 * their own IOKesta_USB over the same driver port.
 */
#include "io/DeviceList_KestaUSB.h"

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/PathDeviceList.h"

namespace talvo {

DeviceID_KestaUSB::DeviceID_KestaUSB(const std::u16string& path,
                                     std::shared_ptr<KestaDriverPort> port)
    : DeviceID(DeviceUID{1, 1, devicePathIndex(path)}, 1, path), port_(std::move(port)) {}

std::shared_ptr<IODeviceBase> DeviceID_KestaUSB::createIO() {
    // Throws bad_weak_ptr for an identity that no shared pointer owns.
    std::shared_ptr<DeviceID> self = shared_from_this();
    return std::make_shared<IOKesta_USB>(self, port_);
}

void DeviceID_KestaUSB::logDescription() {
    QV_LOG(debug) << "Device P/N " << partNumber << ", S/N " << serial;
}

DeviceList_KestaUSB::DeviceList_KestaUSB(std::shared_ptr<KestaDriverPort> port)
    : DeviceListBase(1, 1),
      port_(std::move(port)),
      usbInterface_(std::make_shared<Interface_USBUMDF>(port_)) {}

Version DeviceList_KestaUSB::getVersions() {
    // A refused request reports the given message; versionFromReply turns the reply bytes into a
    // Version.
    return versionFromReply(kestaRequest(*usbInterface_, kIoctlGetVersions, {},
                                         "The IOCTL for reading the version failed."));
}

void DeviceList_KestaUSB::readRegister(uint8_t address, std::vector<uint8_t>& out) {
    readKestaRegisters(*usbInterface_, address, out);
}

std::pair<uint32_t, uint32_t> DeviceList_KestaUSB::readSerialRegister() {
    std::vector<uint8_t> bytes(8);
    readRegister(32, bytes);
    // The upper four bytes, read little-endian, are returned as the part number and the lower four
    // as the serial.
    return {loadLE<uint32_t>(&bytes[4]), loadLE<uint32_t>(&bytes[0])};
}

std::vector<uint8_t> DeviceList_KestaUSB::readRegister40() {
    std::vector<uint8_t> bytes(4);
    readRegister(40, bytes);
    return bytes;
}

bool DeviceList_KestaUSB::identify(DeviceID_KestaUSB& id, bool plugged) {
    // The interface's first time-out is lowered while the list probes; nothing here reads it.
    const uint32_t savedTimeout = usbInterface_->timeout(0);
    usbInterface_->setTimeout(0, kProbeTimeoutMs);
    struct Restore {
        Interface_USBUMDF& usb;
        uint32_t value;
        ~Restore() { usb.setTimeout(0, value); }
    } restore{*usbInterface_, savedTimeout};
    return impl::probeInstrument(
        errorRepetitions_, plugged, [&] { usbInterface_->openDevice(id.getPath()); },
        [&] {
            const Version version = getVersions();
            const auto [partNumber, serial] = readSerialRegister();
            const std::vector<uint8_t> reg40 = readRegister40();
            // Written only once every read succeeded.
            id.partNumber = partNumber;
            id.serial = serial;
            // Reply byte 2 becomes the lowest byte, followed by bytes 3, 0 and 1; reply bytes 11
            // 22 33 44 give 0x22114433.
            id.versionWord = uint32_t(version.bytes[2]) | uint32_t(version.bytes[3]) << 8 |
                             uint32_t(version.bytes[0]) << 16 | uint32_t(version.bytes[1]) << 24;
            id.register40 = loadLE<uint32_t>(reg40.data());
        },
        [&] { usbInterface_->closeDevice(); });
}

void DeviceList_KestaUSB::update() {
    impl::PathListUpdate update;
    update.makeIdentity = [this](const std::u16string& path) {
        return std::make_shared<DeviceID_KestaUSB>(path, port_);
    };
    update.identify = [this](DeviceID& id, bool plugged) {
        return identify(static_cast<DeviceID_KestaUSB&>(id), plugged);
    };
    // The use count is appended directly after the sentence, with no space between them.
    update.logUnused = [](const DeviceID&, long uses) {
        QV_LOG(debug) << "Device was removed or never used." << uses;
    };
    impl::updatePathDevices(devices_, usbInterface_->getDeviceList(), update);
}

}  // namespace talvo
