#pragma once
// Identities of found instruments. Every device list keeps one DeviceID per instrument it can
// reach, keyed by a DeviceUID; the identity carries what the list learned (DeviceInfo) and makes
// the instrument's I/O object when a device thread connects to it.
//
// Identities are shared by shared pointer between a list's map, the server's connect queue and
// a device thread. The list rewrites `info` only inside its update, on the listener thread; the
// valid flag is cleared by the device thread when its connection ends and read by the listener.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace talvo {

class IODeviceBase;

// Key of an instrument in its list: one interface bit (1 USB, 2 1GbE, 4 10GbE, 8 PCIe), one
// family bit (1 Kesta, 2 Vorn, 4 Pell) and an index telling the instruments of one list apart.
// A network instrument always has interface 2 and family 2 here, whatever it really uses.
struct DeviceUID {
    uint16_t interface = 0;
    uint16_t family = 0;
    uint32_t index = 0;

    // "i<interface>.d<family>.p<index>", all decimal.
    std::string toString() const;
};

// Lexicographic on (interface, family, index), each unsigned.
bool operator<(const DeviceUID& a, const DeviceUID& b);
bool operator==(const DeviceUID& a, const DeviceUID& b);
bool operator!=(const DeviceUID& a, const DeviceUID& b);

// Default of DeviceInfo::minServVer: the instrument names no lowest server revision.
constexpr uint32_t kDeviceInfoNoMinServVer = 0xFFFFFFFF;
// Default of DeviceInfo::flLength: feature-list length in 32-bit words.
constexpr uint32_t kDeviceInfoDefaultFlLength = 512;

// What a list knows of one instrument, filled from its identification (feature-list tags on the
// network and PCIe, the vendor identification record on Vorn USB).
struct DeviceInfo {
    uint32_t serial = 0;
    std::string idBytes;      // six bytes of the USB identification record (Vorn USB only)
    uint8_t infoVersion = 0;  // identification record version; 1: still starting; 0: none read
    uint8_t available = 0;    // interface bits over which the instrument can be reached
    uint8_t active = 0;       // interface bits over which some host holds it; 0: nobody
    uint32_t hwRev = 0;       // bits 0 to 30 of the reported hardware revision
    bool hwFactory = false;   // bit 31 of the reported hardware revision
    uint32_t fwRev = 0;
    bool fwFactory = false;
    std::string device;       // the instrument's own address as text
    std::string host;         // address of the host that holds it (the owner)
    uint64_t sfc = 0;         // installed-option bits
    uint32_t deviceType = 0;  // family code 1, 2 or 4 as reported; the list's family by default
    uint32_t minServVer = kDeviceInfoNoMinServVer;
    uint32_t flLength = kDeviceInfoDefaultFlLength;

    DeviceInfo() = default;
    explicit DeviceInfo(uint32_t defaultDeviceType) : deviceType(defaultDeviceType) {}

    // "Device <serial>, available <a>, active <a>, hwRev <r>[ (FACTORY)], fwRev <r>[ (FACTORY)],
    // device <d>, host <h>, SFC <s>, deviceType <t>, minServVer <v>, flLength <l>".
    std::string toString() const;
};

// Splits a reported revision word: revision in bits 0 to 30, factory flag in bit 31.
inline uint32_t revisionNumber(uint32_t reported) {
    return reported & 0x7FFFFFFFu;
}
inline bool revisionIsFactory(uint32_t reported) {
    return (reported >> 31) != 0;
}

// Abstract identity of one found instrument; the transports derive their own (USB and PCIe ones
// carry a device path, network ones an address and port). Not copied.
class DeviceID : public std::enable_shared_from_this<DeviceID> {
  public:
    virtual ~DeviceID();

    DeviceID(const DeviceID&) = delete;
    DeviceID& operator=(const DeviceID&) = delete;

    // Makes the transport's I/O object for this instrument; the object keeps a reference to
    // this identity.
    virtual std::shared_ptr<IODeviceBase> createIO() = 0;
    // Writes one log line describing the instrument (or nothing).
    virtual void logDescription() = 0;
    // The instrument's serial: info.serial unless a transport knows better.
    virtual uint32_t getSerial() const;

    // Copy of the device path of a USB or PCIe identity; empty for network identities.
    std::u16string getPath() const { return path_; }
    // Copy of info.host: the host that holds the instrument.
    std::string getOwner() const { return info.host; }

    // True from construction; cleared when a connection to the instrument ends, after which the
    // USB and PCIe lists drop the identity at their next update.
    bool isValid() const { return valid_.load(std::memory_order_acquire); }
    void setValid(bool valid) { valid_.store(valid, std::memory_order_release); }

    const DeviceUID uid;
    DeviceInfo info;

  protected:
    // `info` starts with its defaults and deviceType = defaultDeviceType.
    DeviceID(const DeviceUID& uid, uint32_t defaultDeviceType, std::u16string path = {});

  private:
    std::atomic<bool> valid_{true};
    const std::u16string path_;
};

// DeviceUID index of a path-based identity (USB and PCIe lists): Boost's hash_combine over the
// 16-bit characters of the path, each hashing to its own value, low 32 bits of the 64-bit seed.
uint32_t devicePathIndex(const std::u16string& path);

// Device key of an instrument: "DEV" + serial in unsigned decimal.
std::string deviceKey(uint32_t serial);

}  // namespace talvo
