#pragma once
// The USB layer over libusb-1.0. An enumeration lists the interfaces whose device names the
// asked GUID in its MS OS 2.0 descriptor set (announced in the BOS descriptor); other devices
// are asked nothing beyond those descriptors, and a device's answer is remembered while it stays
// attached. Bulk transfers are libusb's asynchronous transfers; their completions are handled
// inside the waits of the thread that waits, so the layer starts no thread of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/UsbBackend.h"

namespace talvo {

// Stable device path of a USB interface from where it is plugged in: "usb-" + bus + "-" + the
// port chain joined by "." + ":" + the interface number, for example u"usb-1-2.3:0".
std::u16string usbInterfacePath(uint8_t bus, const std::vector<uint8_t>& ports,
                                int interfaceNumber);

// A new libusb layer with its own libusb context. Throws QVIOInternalException when libusb
// cannot start.
std::shared_ptr<UsbBackend> makeLibusbBackend();

}  // namespace talvo
