/*
 * Turns one discovery DeviceInfo into a DeviceEntry, deciding availability and the owner, status
 * and options texts. It merges the entries of one scan, where several interfaces may report the
 * same key, against the previous scan's map. It picks the interface and the connect decision once
 * for each new entry, and maps interface names to bits.
 */
#include "io/DeviceEntry.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "io/ServerOptions.h"
#include "nodes/DeviceTexts.h"

namespace talvo {

namespace {

constexpr const char* kNotReady = "Device not yet ready";
constexpr const char* kUpgrade = "Please upgrade device FW";
constexpr const char* kDowngrade = "Please downgrade device FW";

// Steps shared by both branches: not ready, too old, too new. True when one applied.
bool revisionBlocks(DeviceEntry& e, const DeviceInfo& info, uint32_t minimum) {
    // The checks run in this order, so only the first match shows. For example, a not-ready answer
    // wins over old firmware, and old firmware wins over a server that is too old. Owner and
    // status both get the same text.
    const char* text = nullptr;
    if (info.infoVersion == 1) {
        text = kNotReady;
    } else if (info.fwRev < minimum) {
        text = kUpgrade;
    } else if (info.minServVer > kServerRevision) {
        text = kDowngrade;
    }
    if (text == nullptr) {
        return false;
    }
    e.owner = text;
    e.status = text;
    return true;
}

void takeOptions(DeviceEntry& e, const DeviceInfo& info) {
    e.optionBits = info.sfc;
    e.optionsText = deviceOptionsText(static_cast<uint16_t>(e.family), e.optionBits);
}

}  // namespace

DeviceEntry::DeviceEntry(const std::string& key_, const DeviceInfo& info,
                         const ServerOptions& options)
    : key(key_), interfaceBits(uint64_t{info.available} | info.active), family(info.deviceType) {
    const uint32_t minimum =
        family == kFamilyPell ? kMinFirmwareRevisionPell : kMinFirmwareRevision;
    // With no available interface, availability depends on firmware alone. Without a revision
    // block, the texts stay empty and mergeFrom skips them.
    if (info.available == 0) {
        available = info.fwRev >= minimum;
        revisionBlocks(*this, info, minimum);
        return;
    }
    // Available means nothing is active, the firmware is at least the minimum and the server is
    // new enough.
    available = info.active == 0 && info.fwRev >= minimum && info.minServVer <= kServerRevision;
    if (revisionBlocks(*this, info, minimum)) {
        return;
    }
    // In use over 1GbE, the owner is the host named in the answer, not an interface name.
    if ((info.active & kInterface1GbE) != 0) {
        owner = info.host;
        status = "In use by " + owner;
        takeOptions(*this, info);
        return;
    }
    owner = interfaceText(info.active);
    // For the Pell family the status stays "Update in progress" until both revisions match the
    // image, unless updates are blocked. Until then the options are not taken, so optionsText
    // stays empty.
    const bool updateDone =
        options.blockFwUpdate || family != kFamilyPell ||
        (info.hwRev == kPellImageHwRevision && info.fwRev == kPellImageFwRevision);
    if (updateDone) {
        status = info.active != 0 ? "In use by " + owner : "Free";
        takeOptions(*this, info);
    } else {
        status = "Update in progress, please wait";
    }
}

std::string DeviceEntry::typeText() const {
    return deviceTypeText(static_cast<uint16_t>(family), optionBits);
}

std::string DeviceEntry::interfaceName() const {
    return interfaceText(selectedInterface);
}

std::string DeviceEntry::interfacesName() const {
    return interfacesText(interfaceBits);
}

void DeviceEntry::mergeFrom(const DeviceEntry& other) {
    // availability follows the latest report, and the interface bits add up. A USB report followed
    // by a 10GbE report leaves both bits set.
    available = other.available;
    if (!other.owner.empty()) {
        owner = other.owner;
    }
    if (!other.status.empty()) {
        status = other.status;
    }
    if (!other.optionsText.empty()) {
        optionsText = other.optionsText;
    }
    interfaceBits |= other.interfaceBits;
}

// Returns true only for a key found in neither map.
bool mergeScanEntry(DeviceEntryMap& fresh, const DeviceEntryMap& last, const DeviceEntry& entry) {
    const auto present = fresh.find(entry.key);
    if (present != fresh.end()) {
        present->second.mergeFrom(entry);
        return false;
    }
    const auto previous = last.find(entry.key);
    if (previous != last.end()) {
        // The previous entry keeps its choices, such as selectedInterface and connect. Its
        // scan-derived texts and bits are cleared so that they come only from this scan.
        DeviceEntry kept = previous->second;
        kept.owner.clear();
        kept.status.clear();
        kept.optionsText.clear();
        kept.interfaceBits = 0;
        kept.mergeFrom(entry);
        fresh[entry.key] = kept;
        return false;
    }
    DeviceEntry added = entry;
    added.isNew = true;
    fresh[entry.key] = added;
    return true;
}

// Keys joined by commas in map iteration order; an empty map gives an empty text.
std::string deviceKeyList(const DeviceEntryMap& map) {
    std::string list;
    for (const auto& item : map) {
        if (!list.empty()) {
            list += ',';
        }
        list += item.first;
    }
    return list;
}

std::vector<ConnectChoice> applyConnectPolicy(DeviceEntryMap& map, const std::string& serialFilter,
                                              bool autoConnect) {
    constexpr uint64_t kAutoInterfaces = kInterfaceUSB | kInterface10GbE | kInterfacePCIe;
    std::vector<ConnectChoice> choices;
    for (auto& item : map) {
        DeviceEntry& e = item.second;
        if (!e.isNew) {
            continue;
        }
        // Clearing isNew makes each entry decided only once.
        e.isNew = false;
        // The lowest set bit among the first 16 becomes the selected interface. For interfaceBits
        // 0b1010 it is 0b10. With none of those bits set, selectedInterface keeps its value.
        for (uint64_t bit = 1; bit <= 0x8000; bit <<= 1) {
            if ((e.interfaceBits & bit) != 0) {
                e.selectedInterface = bit;
                break;
            }
        }
        // A non-empty serial filter picks only the key equal to it ignoring case, whatever the
        // interface. Otherwise autoConnect applies only to USB, 10GbE and PCIe, never 1GbE.
        const bool wanted = !serialFilter.empty()
                                ? boost::algorithm::iequals(e.key, serialFilter)
                                : autoConnect && (e.selectedInterface & kAutoInterfaces) != 0;
        if (e.available && wanted) {
            e.connect = true;
            choices.push_back({e.key, e.selectedInterface});
        }
    }
    return choices;
}

uint64_t interfaceBitOfText(const std::string& text) {
    // The match ignores case, and an unknown name gives 0.
    const std::string upper = boost::algorithm::to_upper_copy(text);
    if (upper == "USB") {
        return kInterfaceUSB;
    }
    if (upper == "1GBE") {
        return kInterface1GbE;
    }
    if (upper == "10GBE") {
        return kInterface10GbE;
    }
    if (upper == "PCIE") {
        return kInterfacePCIe;
    }
    return 0;
}

}  // namespace talvo
