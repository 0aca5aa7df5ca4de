/*
 * Tests the MS OS 2.0 descriptor handling: finding the platform capability in a BOS descriptor,
 * parsing interface GUIDs out of a descriptor set, reading both from a device, and building
 * interface path text. The helpers build byte images field by field in little-endian order and
 * patch their length fields once the body is known. The tests then corrupt single bytes to check
 * that each length breach yields nothing. ScriptedReader stands in for the device and records
 * every read, so the enumeration test can check which reads readInterfaceGuids issues for a given
 * USB version and BOS.
 */
#include "io/MsOs20Descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "io/Interface_WinUSB.h"
#include "io/UsbBackendLibusb.h"

namespace talvo {
namespace {

// kVornText is expected to parse to kVornInterfaceGuid; kOtherText serves as a second GUID in the
// lists.
const std::u16string kVornText = u"{461498B6-D2FB-40C5-95DD-6E377F19F50E}";
const std::u16string kOtherText = u"{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";

// BOS descriptor with a USB 2.0 extension and an MS OS 2.0 platform capability.
std::vector<uint8_t> bosWithMsOs20(uint32_t windowsVersion, uint16_t setLength,
                                   uint8_t vendorCode) {
    // The BOS total length at offset 2 starts as zero and is patched at the end, once both
    // capabilities are appended.
    std::vector<uint8_t> bos{5, 0x0F, 0, 0, 2};
    const std::vector<uint8_t> usb2Extension{7, 0x10, 0x02, 0x06, 0, 0, 0};
    bos.insert(bos.end(), usb2Extension.begin(), usb2Extension.end());
    std::vector<uint8_t> platform{28,   0x10, 0x05, 0x00, 0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45,
                                  0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
    // The listed part of the platform capability is 20 bytes. The Windows version, set length,
    // vendor code and trailing zero bring it to 28, which is the value of its first byte.
    appendLE<uint32_t>(platform, windowsVersion);
    appendLE<uint16_t>(platform, setLength);
    platform.push_back(vendorCode);
    platform.push_back(0);
    bos.insert(bos.end(), platform.begin(), platform.end());
    storeLE<uint16_t>(&bos[2], static_cast<uint16_t>(bos.size()));
    return bos;
}

// Each UTF-16 code unit is written little-endian, followed by a zero unit, so a string of n units
// takes 2n + 2 bytes.
std::vector<uint8_t> wide(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        appendLE<uint16_t>(bytes, c);
    }
    appendLE<uint16_t>(bytes, 0);
    return bytes;
}

std::vector<uint8_t> registryProperty(uint16_t type, const std::u16string& name,
                                      const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> nameBytes = wide(name);
    std::vector<uint8_t> d;
    // The 10 covers the fixed fields (descriptor length, the 0x04 type, property type, name length
    // and data length), two bytes each; name and data follow their own length fields.
    appendLE<uint16_t>(d, static_cast<uint16_t>(10 + nameBytes.size() + data.size()));
    appendLE<uint16_t>(d, 0x04);
    appendLE<uint16_t>(d, type);
    appendLE<uint16_t>(d, static_cast<uint16_t>(nameBytes.size()));
    d.insert(d.end(), nameBytes.begin(), nameBytes.end());
    appendLE<uint16_t>(d, static_cast<uint16_t>(data.size()));
    d.insert(d.end(), data.begin(), data.end());
    return d;
}

std::vector<uint8_t> guidsProperty(const std::vector<std::u16string>& guids) {
    std::vector<uint8_t> data;
    for (const auto& g : guids) {
        const std::vector<uint8_t> w = wide(g);
        data.insert(data.end(), w.begin(), w.end());
    }
    // The extra zero unit ends the list, so the data holds one terminator per GUID and one more.
    appendLE<uint16_t>(data, 0);
    // Type 7 under this name is the form the parser reads as a GUID list; the single-GUID name is
    // tested below with type 1.
    return registryProperty(7, u"DeviceInterfaceGUIDs", data);
}

std::vector<uint8_t> compatibleIdWinUsb() {
    // resize pads the rest of the 20-byte feature with zeros after the ID text.
    std::vector<uint8_t> d{20, 0, 3, 0, 'W', 'I', 'N', 'U', 'S', 'B', 0, 0};
    d.resize(20, 0);
    return d;
}

// A descriptor set of whole-device features, or of one function subset when firstInterface >= 0.
std::vector<uint8_t> descriptorSet(const std::vector<std::vector<uint8_t>>& features,
                                   int firstInterface = -1) {
    std::vector<uint8_t> body;
    for (const auto& f : features) {
        body.insert(body.end(), f.begin(), f.end());
    }
    // Wrapping adds two 8-byte subset headers. The function length at offset 6 counts itself plus
    // the body, and the configuration length counts both headers plus the body; with an empty body
    // they read 8 and 16.
    if (firstInterface >= 0) {
        std::vector<uint8_t> config{8, 0, 1, 0, 1, 0, 0, 0};
        std::vector<uint8_t> function{8, 0, 2, 0, static_cast<uint8_t>(firstInterface), 0, 0, 0};
        storeLE<uint16_t>(&function[6], static_cast<uint16_t>(8 + body.size()));
        storeLE<uint16_t>(&config[6], static_cast<uint16_t>(16 + body.size()));
        function.insert(function.end(), body.begin(), body.end());
        config.insert(config.end(), function.begin(), function.end());
        body = config;
    }
    // The 10-byte set header holds its total length at offset 8, counting the header and whatever
    // body was built.
    std::vector<uint8_t> set{10, 0, 0, 0, 0, 0, 0x03, 0x06, 0, 0};
    storeLE<uint16_t>(&set[8], static_cast<uint16_t>(10 + body.size()));
    set.insert(set.end(), body.begin(), body.end());
    return set;
}

TEST(MsOs20DescriptorTest, BosCapabilityAnnouncesTheSet) {
    const std::vector<uint8_t> bos = bosWithMsOs20(0x06030000, 0xB2, 0x21);
    const auto info = findMsOs20Set(bos.data(), bos.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->windowsVersion, 0x06030000u);
    EXPECT_EQ(info->totalLength, 0xB2);
    EXPECT_EQ(info->vendorCode, 0x21);

    // Older Windows only, truncated, or a capability overrunning the BOS: none.
    const std::vector<uint8_t> old = bosWithMsOs20(0x06020000, 0xB2, 0x21);
    EXPECT_FALSE(findMsOs20Set(old.data(), old.size()));
    EXPECT_FALSE(findMsOs20Set(bos.data(), bos.size() - 1));
    std::vector<uint8_t> overrun = bos;
    // Offset 12 is the platform capability's length byte, after the 5-byte header and the 7-byte
    // extension; 40 exceeds the 28 bytes left.
    overrun[12] = 40;
    EXPECT_FALSE(findMsOs20Set(overrun.data(), overrun.size()));
    // This BOS holds only the USB 2.0 extension, with no platform capability.
    const std::vector<uint8_t> plain{5, 0x0F, 12, 0, 1, 7, 0x10, 0x02, 0x06, 0, 0, 0};
    EXPECT_FALSE(findMsOs20Set(plain.data(), plain.size()));
}

TEST(MsOs20DescriptorTest, SetNamesInterfaceGuidsForTheDeviceOrAFunction) {
    const auto device =
        descriptorSet({compatibleIdWinUsb(), guidsProperty({kOtherText, kVornText})});
    // Both GUIDs of a whole-device list are reported in list order, each with the whole-device
    // marker.
    auto named = parseMsOs20InterfaceGuids(device.data(), device.size());
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].firstInterface, MsOs20InterfaceGuid::kWholeDevice);
    EXPECT_EQ(named[1].guid, kVornInterfaceGuid);

    const auto function = descriptorSet({compatibleIdWinUsb(), guidsProperty({kVornText})}, 2);
    named = parseMsOs20InterfaceGuids(function.data(), function.size());
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].firstInterface, 2);
    EXPECT_EQ(named[0].guid, kVornInterfaceGuid);

    const auto single =
        descriptorSet({registryProperty(1, u"DeviceInterfaceGUID", wide(kVornText))});
    named = parseMsOs20InterfaceGuids(single.data(), single.size());
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].guid, kVornInterfaceGuid);

    // Another property, or the right name with the wrong type, names nothing.
    const auto other = descriptorSet({registryProperty(1, u"DeviceInterfaceGUIDs", wide(kVornText)),
                                      registryProperty(7, u"Label", wide(kVornText))});
    EXPECT_TRUE(parseMsOs20InterfaceGuids(other.data(), other.size()).empty());
}

TEST(MsOs20DescriptorTest, SetThatBreaksItsLengthsNamesNothing) {
    const auto good = descriptorSet({guidsProperty({kVornText})}, 0);
    ASSERT_EQ(parseMsOs20InterfaceGuids(good.data(), good.size()).size(), 1u);
    struct Case {
        const char* name;
        std::size_t offset;
        uint8_t value;
    };
    // With first interface 0 the layout is: set header at 0 with its total at 8, configuration
    // subset from 10, function subset from 18 with its length at 24, the GUID property from 26
    // with its name length at 32. Each case breaks one of these lengths.
    const Case cases[] = {
        {"total beyond the bytes", 8, 0xFF},
        {"header length", 0, 9},
        {"feature length below 4", 26, 2},
        {"function subset beyond the set", 24, 0xF0},
        {"property name beyond its descriptor", 32, 0xF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        bad[c.offset] = c.value;
        EXPECT_TRUE(parseMsOs20InterfaceGuids(bad.data(), bad.size()).empty());
    }
    // One byte short of the announced total, or no bytes at all, also yields nothing.
    EXPECT_TRUE(parseMsOs20InterfaceGuids(good.data(), good.size() - 1).empty());
    EXPECT_TRUE(parseMsOs20InterfaceGuids(nullptr, 0).empty());
}

TEST(MsOs20DescriptorTest, GuidTexts) {
    EXPECT_EQ(parseGuidText(kVornText), kVornInterfaceGuid);
    // Hex digits are accepted in lower case as well.
    EXPECT_EQ(parseGuidText(u"{461498b6-d2fb-40c5-95dd-6e377f19f50e}"), kVornInterfaceGuid);
    // These are rejected: no braces, a short last group, a non-hex digit, a wrong separator, and
    // empty text.
    for (const char16_t* bad :
         {u"461498B6-D2FB-40C5-95DD-6E377F19F50E", u"{461498B6-D2FB-40C5-95DD-6E377F19F50}",
          u"{461498B6-D2FB-40C5-95DD-6E377F19F50G}", u"{461498B6+D2FB-40C5-95DD-6E377F19F50E}",
          u""}) {
        EXPECT_FALSE(parseGuidText(bad))
            << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
    }
}

// A scripted device: counts what the enumeration asks of it.
class ScriptedReader : public UsbDescriptorReader {
  public:
    uint16_t version = 0x0210;
    std::vector<uint8_t> bos;
    std::vector<uint8_t> set;
    int bosReads = 0;
    std::vector<std::pair<uint8_t, uint16_t>> setReads;

    uint16_t usbVersion() override { return version; }
    bool readBos(std::vector<uint8_t>& out) override {
        ++bosReads;
        out = bos;
        // An empty scripted BOS or set makes the read fail.
        return !bos.empty();
    }
    bool readMsOs20Set(uint8_t vendorCode, uint16_t length, std::vector<uint8_t>& out) override {
        setReads.emplace_back(vendorCode, length);
        out = set;
        return !set.empty();
    }
};

TEST(MsOs20DescriptorTest, EnumerationAsksOnlyWhatTheDeviceAnnounces) {
    const auto set = descriptorSet({guidsProperty({kVornText})}, 1);
    {
        ScriptedReader usb20;
        // With version 0x0200 the BOS is never read, even though one is scripted; the default
        // 0x0210 lets the reads proceed.
        usb20.version = 0x0200;
        usb20.bos = bosWithMsOs20(0x06030000, static_cast<uint16_t>(set.size()), 0x21);
        EXPECT_TRUE(readInterfaceGuids(usb20).empty());
        EXPECT_EQ(usb20.bosReads, 0);
    }
    {
        ScriptedReader noCapability;
        // This is a 5-byte BOS announcing no capabilities: it is read once and no set request
        // follows.
        noCapability.bos = {5, 0x0F, 5, 0, 0};
        EXPECT_TRUE(readInterfaceGuids(noCapability).empty());
        EXPECT_EQ(noCapability.bosReads, 1);
        EXPECT_TRUE(noCapability.setReads.empty());
    }
    ScriptedReader vorn;
    vorn.bos = bosWithMsOs20(0x06030000, static_cast<uint16_t>(set.size()), 0x21);
    vorn.set = set;
    const auto named = readInterfaceGuids(vorn);
    ASSERT_EQ(vorn.setReads.size(), 1u);
    // The set is requested with exactly the vendor code and length that the BOS capability
    // announced.
    EXPECT_EQ(vorn.setReads[0], std::make_pair(uint8_t(0x21), uint16_t(set.size())));
    EXPECT_EQ(interfacesNaming(named, kVornInterfaceGuid), std::vector<int>{1});
    EXPECT_TRUE(interfacesNaming(named, kKestaInterfaceGuid).empty());

    ScriptedReader whole;
    // A whole-device set naming the same GUID twice still yields interface 0 only once.
    whole.set = descriptorSet({guidsProperty({kVornText, kVornText})});
    whole.bos = bosWithMsOs20(0x0A000000, static_cast<uint16_t>(whole.set.size()), 1);
    EXPECT_EQ(interfacesNaming(readInterfaceGuids(whole), kVornInterfaceGuid), std::vector<int>{0});
}

TEST(MsOs20DescriptorTest, PathTextFromBusPortsAndInterface) {
    // The ports are joined with dots after the bus, and the interface follows a colon.
    EXPECT_EQ(usbInterfacePath(1, {2, 3}, 0), u"usb-1-2.3:0");
    EXPECT_EQ(usbInterfacePath(12, {4}, 2), u"usb-12-4:2");
}

}  // namespace
}  // namespace talvo
