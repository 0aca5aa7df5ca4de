#pragma once
// What the Vorn USB device list learns of an instrument: its device-information reply (vendor
// request 0xC0) turned into the DeviceInfo the device listener publishes.

#include "io/DeviceID.h"
#include "io/Interface_WinUSB.h"

namespace talvo {

// The DeviceInfo of a device-information reply; fields beyond the reply's information level
// keep their defaults (device type 2, minimum server revision 0xFFFFFFFF, feature list 512
// words). A non-zero error byte throws QVException "Error <n> during vendor command.".
DeviceInfo vornUsbDeviceInfo(const _vendor_cmd_device_info_t& reply);

}  // namespace talvo
