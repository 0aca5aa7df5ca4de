#pragma once
// Microsoft OS 2.0 descriptors: how a USB device names the device interface GUID under which
// the host lists it (what binds a Vorn instrument to its WinUSB interface GUID). Pure parsers
// of bytes read from any device; everything is little-endian.
//
// BOS descriptor (GET_DESCRIPTOR type 0x0F) and its MS OS 2.0 platform capability:
//
//   BOS header       0 bLength (5)  1 bDescriptorType 0x0F  2 wTotalLength  4 bNumDeviceCaps
//   capability       0 bLength  1 bDescriptorType 0x10  2 bDevCapabilityType (0x05 platform)
//                    3 bReserved  4..19 PlatformCapabilityUUID
//                    {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F}, then one or more 8-byte entries:
//   set information  0 dwWindowsVersion  4 wMSOSDescriptorSetTotalLength  6 bMS_VendorCode
//                    7 bAltEnumCode
//
// The descriptor set is read with the vendor request: request type 0xC0, request
// bMS_VendorCode, value 0, index 7, length wMSOSDescriptorSetTotalLength. It is a list of
// descriptors, each starting 0 wLength 2 wDescriptorType:
//
//   set header (0x00)          4 dwWindowsVersion  8 wTotalLength                   (10 bytes)
//   configuration subset (01)  4 bConfigurationValue  5 bReserved  6 wTotalLength    (8 bytes)
//   function subset (0x02)     4 bFirstInterface  5 bReserved  6 wSubsetLength       (8 bytes)
//   registry property (0x04)   4 wPropertyDataType  6 wPropertyNameLength  8 PropertyName
//                              (UTF-16LE, zero-terminated), then wPropertyDataLength and the
//                              PropertyData
//   others (compatible id 0x03, 0x05 .. 0x08): skipped by their wLength
//
// A "DeviceInterfaceGUIDs" property (REG_MULTI_SZ, 7) or "DeviceInterfaceGUID" (REG_SZ, 1)
// names the GUIDs as texts "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". Inside a function subset
// it applies to the function's first interface, outside of one to the whole device.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/UsbBackend.h"

namespace talvo {

constexpr uint8_t kBosDescriptorType = 0x0F;
constexpr uint8_t kDeviceCapabilityType = 0x10;
constexpr uint8_t kPlatformCapability = 0x05;
// wIndex of the vendor request that reads the descriptor set.
constexpr uint16_t kMsOs20DescriptorIndex = 7;
// The set applies from Windows 8.1 (NTDDI_WINBLUE) on.
constexpr uint32_t kMsOs20MinWindowsVersion = 0x06030000;

// One descriptor-set entry of the BOS platform capability.
struct MsOs20SetInfo {
    uint32_t windowsVersion = 0;
    uint16_t totalLength = 0;
    uint8_t vendorCode = 0;
    uint8_t altEnumCode = 0;
};

// The first set entry of the MS OS 2.0 platform capability that applies to Windows 8.1 or later
// and has a set of at least the set header's length; none when the BOS descriptor has no such
// capability or is malformed.
std::optional<MsOs20SetInfo> findMsOs20Set(const uint8_t* bos, std::size_t size);

// A device interface GUID named in a descriptor set, with the interface it applies to.
struct MsOs20InterfaceGuid {
    static constexpr int kWholeDevice = -1;
    int firstInterface = kWholeDevice;
    UsbGuid guid;
};

// The device interface GUIDs of a descriptor set, in the order they appear. A set that breaks
// its own lengths names nothing; a GUID text that does not parse is left out.
std::vector<MsOs20InterfaceGuid> parseMsOs20InterfaceGuids(const uint8_t* set, std::size_t size);

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits of either case).
std::optional<UsbGuid> parseGuidText(const std::u16string& text);

// What the enumeration may ask of one device to learn its interface GUIDs.
class UsbDescriptorReader {
  public:
    virtual ~UsbDescriptorReader() = default;
    // bcdUSB of the device descriptor (known without a request).
    virtual uint16_t usbVersion() = 0;
    // GET_DESCRIPTOR of the whole BOS descriptor; false when the device does not answer.
    virtual bool readBos(std::vector<uint8_t>& bos) = 0;
    // The MS OS 2.0 vendor request for `length` bytes of the descriptor set.
    virtual bool readMsOs20Set(uint8_t vendorCode, uint16_t length, std::vector<uint8_t>& set) = 0;
};

// Every device interface GUID a device names in its MS OS 2.0 descriptor set; a naming for the
// whole device counts for interface 0. The device is asked for its BOS descriptor only when its
// USB version has one (2.01 and later), and for its descriptor set only when the BOS descriptor
// announces one.
std::vector<MsOs20InterfaceGuid> readInterfaceGuids(UsbDescriptorReader& reader);

// The interfaces (ascending, each once) for which `named` holds `guid`.
std::vector<int> interfacesNaming(const std::vector<MsOs20InterfaceGuid>& named,
                                  const UsbGuid& guid);

}  // namespace talvo
