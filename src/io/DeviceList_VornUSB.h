#pragma once
// The device list of Vorn instruments on USB. Each update enumerates the present instruments
// and keys each by a hash of its device path; an instrument that no connection uses is opened
// briefly and asked for its device information (vendor request 0xC0), which becomes the
// DeviceInfo the device listener publishes. An identity in use is kept as it is.

#include <cstdint>
#include <memory>
#include <string>

#include "io/DeviceID.h"
#include "io/DeviceList.h"
#include "io/Interface_WinUSB.h"

namespace talvo {

// The DeviceInfo of a device-information reply; fields beyond the reply's information level
// keep their defaults (device type 2, minimum server revision 0xFFFFFFFF, feature list 512
// words). A non-zero error byte throws QVException "Error <n> during vendor command.".
DeviceInfo vornUsbDeviceInfo(const _vendor_cmd_device_info_t& reply);

// Identity of a Vorn instrument on USB: {interface 1, family 2, devicePathIndex(path)}.
class DeviceID_VornUSB : public DeviceID {
  public:
    DeviceID_VornUSB(std::u16string path, std::shared_ptr<UsbBackend> backend);

    // A new IOVorn_USB for this instrument over the same USB layer.
    std::shared_ptr<IODeviceBase> createIO() override;
    // Debug line "Device serial <serial>, version <information level>".
    void logDescription() override;

  private:
    std::shared_ptr<UsbBackend> backend_;
};

class DeviceList_VornUSB : public DeviceListBase {
  public:
    // Interface mask 1 (USB), family mask 2 (Vorn). Throws QVIOInternalException when the USB
    // layer cannot list instruments.
    explicit DeviceList_VornUSB(std::shared_ptr<UsbBackend> backend = defaultUsbBackend());

    void update() override;
    // The device information of the instrument open on the list's interface.
    DeviceInfo getDeviceInfo() const;

  private:
    enum class Probe { plugged, unused };
    // Opens the instrument, reads its information into the identity and closes it again; false
    // (after the throttled log line) when that fails.
    bool identify(DeviceID& id, Probe probe);

    std::shared_ptr<UsbBackend> backend_;
    std::shared_ptr<Interface_WinUSB> usb_;
    uint32_t errorRepetitions_ = 0;
};

}  // namespace talvo
