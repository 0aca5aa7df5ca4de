#pragma once
// The device listener's view of one device key, and the pure rules around it: what a list's
// DeviceInfo makes of an entry, how the entries of one scan are merged with the last scan, and
// which new keys are connected by themselves.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "io/DeviceID.h"

namespace talvo {

struct ServerOptions;

// Lowest firmware revision the server works with: Pell instruments, every other family.
constexpr uint32_t kMinFirmwareRevisionPell = 30309;
constexpr uint32_t kMinFirmwareRevision = 38128;
// Bitstream and firmware revisions of the Pell update images built into the server.
constexpr uint32_t kPellImageHwRevision = 37167;
constexpr uint32_t kPellImageFwRevision = 38326;

struct DeviceEntry {
    std::string key;
    bool connect = false;  // a connection was requested for the key
    bool isNew = false;    // only during the scan in which the key is first seen
    uint64_t selectedInterface = 0;
    bool available = false;
    std::string owner;
    std::string status;
    std::string optionsText;
    uint64_t optionBits = 0;
    uint64_t interfaceBits = 0;  // available | active of the DeviceInfo
    uint32_t family = 0;         // the DeviceInfo's device type

    DeviceEntry() = default;
    // Availability, owner, status and options by the firmware, server-revision and use rules.
    DeviceEntry(const std::string& key, const DeviceInfo& info, const ServerOptions& options);

    std::string typeText() const;
    std::string interfaceName() const;
    std::string interfacesName() const;

    // Takes a second UID's entry of the same key: its availability, its non-empty texts and
    // its interface bits.
    void mergeFrom(const DeviceEntry& other);
};

using DeviceEntryMap = std::map<std::string, DeviceEntry>;

// Puts one UID's entry into the scan's new map: merged into the key's entry when the scan has
// it; else the last scan's entry refreshed (its connect, interface choice, option bits and
// family kept); else stored as new. Returns whether the key is new.
bool mergeScanEntry(DeviceEntryMap& fresh, const DeviceEntryMap& last, const DeviceEntry& entry);

// The key list: keys in map order joined by ",".
std::string deviceKeyList(const DeviceEntryMap& map);

// A connection the policy asks for.
struct ConnectChoice {
    std::string key;
    uint64_t interfaceBit = 0;
};

// Over the new keys in key order: select the lowest interface bit (bits 0 to 15); with a
// filter, connect the available key that equals it ignoring case, over whatever interface; with
// none and auto-connect on, connect every available key over USB, 10GbE or PCIe, never 1GbE.
// Sets `connect` of the chosen entries and clears every `isNew`.
std::vector<ConnectChoice> applyConnectPolicy(DeviceEntryMap& map, const std::string& serialFilter,
                                              bool autoConnect);

// The interface bit of an INTERFACE text ("USB", "1GbE", "10GbE", "PCIe", any case); 0 for
// another text.
uint64_t interfaceBitOfText(const std::string& text);

}  // namespace talvo
