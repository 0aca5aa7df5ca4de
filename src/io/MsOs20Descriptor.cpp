/*
 * Parses Microsoft OS 2.0 descriptors from raw little-endian bytes. findMsOs20Set walks the BOS
 * capabilities to pick a descriptor-set entry. parseMsOs20InterfaceGuids walks that set and tracks
 * which function subset, if any, encloses each registry property. readInterfaceGuids chains these
 * steps through a UsbDescriptorReader and asks the device for the next piece only when the
 * previous step succeeded. interfacesNaming then reduces the result to the interfaces that carry
 * one GUID.
 */
#include "io/MsOs20Descriptor.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"

namespace talvo {

namespace {

// PlatformCapabilityUUID {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F} as it stands on the wire.
constexpr uint8_t kMsOs20PlatformUuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                             0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

constexpr std::size_t kBosHeaderLength = 5;
constexpr std::size_t kPlatformHeaderLength = 20;
constexpr std::size_t kSetEntryLength = 8;

constexpr uint16_t kSetHeader = 0x00;
constexpr uint16_t kConfigurationSubset = 0x01;
constexpr uint16_t kFunctionSubset = 0x02;
constexpr uint16_t kRegistryProperty = 0x04;
constexpr std::size_t kSetHeaderLength = 10;
constexpr std::size_t kSubsetHeaderLength = 8;

constexpr uint16_t kRegSz = 1;
constexpr uint16_t kRegMultiSz = 7;

// UTF-16LE text of `count` bytes at p, up to its first zero unit.
std::u16string wideText(const uint8_t* p, std::size_t count) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        const char16_t unit = loadLE<uint16_t>(p + i);
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return text;
}

// The zero-separated UTF-16LE texts of a REG_MULTI_SZ (or the one text of a REG_SZ).
std::vector<std::u16string> wideTexts(const uint8_t* p, std::size_t count) {
    std::vector<std::u16string> texts;
    std::u16string current;
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        const char16_t unit = loadLE<uint16_t>(p + i);
        if (unit == 0) {
            if (!current.empty()) {
                texts.push_back(current);
            }
            current.clear();
        } else {
            current.push_back(unit);
        }
    }
    if (!current.empty()) {
        texts.push_back(current);
    }
    return texts;
}

int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Reads `digits` hexadecimal digits at text[pos].
bool readHex(const std::u16string& text, std::size_t pos, int digits, uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = hexDigit(text[pos + i]);
        if (d < 0) {
            return false;
        }
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

// Adds the GUIDs of one registry property descriptor (`length` bytes at p) to `out`; false when
// the descriptor breaks its own lengths.
bool readRegistryProperty(const uint8_t* p, std::size_t length, int firstInterface,
                          std::vector<MsOs20InterfaceGuid>& out) {
    // Ten bytes is the least possible: the 8-byte fixed header plus the 2-byte
    // wPropertyDataLength.
    if (length < 10) {
        return false;
    }
    const uint16_t dataType = loadLE<uint16_t>(p + 4);
    const std::size_t nameLength = loadLE<uint16_t>(p + 6);
    // The name must leave room for the data length field. For example, nameLength 42 needs a
    // length of at least 52.
    if (8 + nameLength + 2 > length) {
        return false;
    }
    const std::size_t dataLength = loadLE<uint16_t>(p + 8 + nameLength);
    const uint8_t* data = p + 10 + nameLength;
    // The data must also fit: with nameLength 42 and dataLength 78, length must be at least 130.
    if (10 + nameLength + dataLength > length) {
        return false;
    }
    const std::u16string name = wideText(p + 8, nameLength);
    const bool multi = dataType == kRegMultiSz && name == u"DeviceInterfaceGUIDs";
    const bool single = dataType == kRegSz && name == u"DeviceInterfaceGUID";
    if (!multi && !single) {
        // A property with another name or type is skipped without error, so parsing of the set
        // goes on.
        return true;
    }
    std::vector<std::u16string> texts = wideTexts(data, dataLength);
    // A REG_SZ names one GUID; any texts after the first zero are ignored.
    if (single && texts.size() > 1) {
        texts.resize(1);
    }
    for (const auto& text : texts) {
        if (auto guid = parseGuidText(text)) {
            out.push_back({firstInterface, *guid});
        }
    }
    return true;
}

}  // namespace

std::optional<MsOs20SetInfo> findMsOs20Set(const uint8_t* bos, std::size_t size) {
    if (bos == nullptr || size < kBosHeaderLength || bos[1] != kBosDescriptorType) {
        return std::nullopt;
    }
    // Clamps wTotalLength to the bytes actually read, so a device that claims more than it
    // returned cannot push the walk past the buffer.
    const std::size_t total = std::min<std::size_t>(loadLE<uint16_t>(bos + 2), size);
    // The first capability starts after the header's own bLength, not after a fixed 5 bytes. A
    // bLength below 5 is rejected.
    std::size_t offset = bos[0];
    if (offset < kBosHeaderLength) {
        return std::nullopt;
    }
    // Three bytes are needed to read bLength, bDescriptorType and bDevCapabilityType.
    while (offset + 3 <= total) {
        const uint8_t* cap = bos + offset;
        const std::size_t length = cap[0];
        // Rejecting a length below 3 also rules out a zero length, which would never advance the
        // offset.
        if (length < 3 || offset + length > total) {
            return std::nullopt;
        }
        if (cap[1] == kDeviceCapabilityType && cap[2] == kPlatformCapability &&
            length >= kPlatformHeaderLength &&
            std::memcmp(cap + 4, kMsOs20PlatformUuid, sizeof kMsOs20PlatformUuid) == 0) {
            // Entries start at byte 20 and come in steps of 8; a trailing partial entry is
            // ignored. For example, a length of 28 holds exactly one entry at byte 20.
            for (std::size_t e = kPlatformHeaderLength; e + kSetEntryLength <= length;
                 e += kSetEntryLength) {
                MsOs20SetInfo info;
                info.windowsVersion = loadLE<uint32_t>(cap + e);
                info.totalLength = loadLE<uint16_t>(cap + e + 4);
                info.vendorCode = cap[e + 6];
                info.altEnumCode = cap[e + 7];
                // An entry for an older Windows version, or one announcing a set shorter than its
                // header, is skipped. The first entry that fits is returned.
                if (info.windowsVersion >= kMsOs20MinWindowsVersion &&
                    info.totalLength >= kSetHeaderLength) {
                    return info;
                }
            }
        }
        // When this capability holds no fitting entry, the walk continues with the next
        // capability.
        offset += length;
    }
    return std::nullopt;
}

std::vector<MsOs20InterfaceGuid> parseMsOs20InterfaceGuids(const uint8_t* set, std::size_t size) {
    std::vector<MsOs20InterfaceGuid> guids;
    // The header's wLength must be exactly 10 and its type 0; anything else names nothing.
    if (set == nullptr || size < kSetHeaderLength || loadLE<uint16_t>(set) != kSetHeaderLength ||
        loadLE<uint16_t>(set + 2) != kSetHeader) {
        return {};
    }
    // wTotalLength must fit in what was read; any bytes after it are ignored.
    const std::size_t total = loadLE<uint16_t>(set + 8);
    if (total < kSetHeaderLength || total > size) {
        return {};
    }
    int firstInterface = MsOs20InterfaceGuid::kWholeDevice;
    std::size_t functionEnd = 0;
    std::size_t offset = kSetHeaderLength;
    while (offset < total) {
        if (offset + 4 > total) {
            return {};
        }
        const uint8_t* p = set + offset;
        const std::size_t length = loadLE<uint16_t>(p);
        const uint16_t type = loadLE<uint16_t>(p + 2);
        if (length < 4 || offset + length > total) {
            return {};
        }
        // Once the walk passes the end of a function subset, properties apply to the whole device
        // again. For example, a subset at offset 10 with wSubsetLength 100 covers offsets 10 to
        // 109, so a descriptor at 110 resets the interface.
        if (functionEnd != 0 && offset >= functionEnd) {
            firstInterface = MsOs20InterfaceGuid::kWholeDevice;
            functionEnd = 0;
        }
        // A configuration subset ends any enclosing function subset.
        if (type == kConfigurationSubset) {
            if (length < kSubsetHeaderLength) {
                return {};
            }
            firstInterface = MsOs20InterfaceGuid::kWholeDevice;
            functionEnd = 0;
        } else if (type == kFunctionSubset) {
            // wSubsetLength at offset 6 covers the subset header and all its descriptors. It must
            // fit within the set.
            const std::size_t subsetLength = loadLE<uint16_t>(p + 6);
            if (length < kSubsetHeaderLength || subsetLength < kSubsetHeaderLength ||
                offset + subsetLength > total) {
                return {};
            }
            firstInterface = p[4];
            functionEnd = offset + subsetLength;
        } else if (type == kRegistryProperty) {
            if (!readRegistryProperty(p, length, firstInterface, guids)) {
                return {};
            }
        }
        // A subset header is stepped over by its own wLength, not by its wSubsetLength, so the
        // descriptors inside it are visited next. Unknown types are skipped the same way.
        offset += length;
    }
    return guids;
}

std::optional<UsbGuid> parseGuidText(const std::u16string& text) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' ||
        text[14] != u'-' || text[19] != u'-' || text[24] != u'-') {
        return std::nullopt;
    }
    UsbGuid guid;
    uint32_t v = 0;
    if (!readHex(text, 1, 8, v)) {
        return std::nullopt;
    }
    guid.data1 = v;
    if (!readHex(text, 10, 4, v)) {
        return std::nullopt;
    }
    guid.data2 = static_cast<uint16_t>(v);
    if (!readHex(text, 15, 4, v)) {
        return std::nullopt;
    }
    guid.data3 = static_cast<uint16_t>(v);
    // The last eight bytes are two digit pairs at 20 and 22, then six pairs from 25, after the
    // dash at 24.
    const std::size_t bytePositions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, bytePositions[i], 2, v)) {
            return std::nullopt;
        }
        guid.data4[i] = static_cast<uint8_t>(v);
    }
    return guid;
}

std::vector<MsOs20InterfaceGuid> readInterfaceGuids(UsbDescriptorReader& reader) {
    // Only bcdUSB 2.01 or later has a BOS descriptor. A device reporting 0x0200 returns nothing,
    // and no request is sent.
    constexpr uint16_t kFirstVersionWithBos = 0x0201;
    if (reader.usbVersion() < kFirstVersionWithBos) {
        return {};
    }
    std::vector<uint8_t> bos;
    if (!reader.readBos(bos)) {
        return {};
    }
    const std::optional<MsOs20SetInfo> info = findMsOs20Set(bos.data(), bos.size());
    if (!info) {
        return {};
    }
    std::vector<uint8_t> set;
    // The set is read with the vendor code and the length taken from the chosen BOS entry.
    if (!reader.readMsOs20Set(info->vendorCode, info->totalLength, set)) {
        return {};
    }
    std::vector<MsOs20InterfaceGuid> named = parseMsOs20InterfaceGuids(set.data(), set.size());
    // A naming for the whole device is reported as interface 0.
    for (auto& entry : named) {
        if (entry.firstInterface == MsOs20InterfaceGuid::kWholeDevice) {
            entry.firstInterface = 0;
        }
    }
    return named;
}

std::vector<int> interfacesNaming(const std::vector<MsOs20InterfaceGuid>& named,
                                  const UsbGuid& guid) {
    std::vector<int> interfaces;
    for (const auto& entry : named) {
        if (entry.guid == guid) {
            interfaces.push_back(entry.firstInterface);
        }
    }
    // Sorting and then removing neighbours leaves each interface once. For example, {2, 0, 2}
    // becomes {0, 2}.
    std::sort(interfaces.begin(), interfaces.end());
    interfaces.erase(std::unique(interfaces.begin(), interfaces.end()), interfaces.end());
    return interfaces;
}

}  // namespace talvo
