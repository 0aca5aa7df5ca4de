/*
 * Tests the device list entries. A DeviceEntry is built from one scan answer and the server
 * options, giving availability, owner, status, option bits and texts. mergeScanEntry joins entries
 * of one key within a scan and carries choices over from the last scan. applyConnectPolicy picks
 * which new keys to connect and over which interface. interfaceBitOfText maps interface names to
 * bits.
 */
#include "io/DeviceEntry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/ServerOptions.h"
#include "nodes/DeviceTexts.h"

namespace talvo {
namespace {

// Every entry made here has sfc 1, which appears as optionBits 1 wherever options are shown, and
// the same host, which appears as the owner when the device is in use over the network.
DeviceInfo info(uint32_t family, uint8_t available, uint8_t active, uint32_t fwRev,
                uint32_t minServVer = 38985) {
    DeviceInfo i;
    i.deviceType = family;
    i.available = available;
    i.active = active;
    i.fwRev = fwRev;
    i.minServVer = minServVer;
    i.sfc = 0x1;
    i.host = "10.1.2.3";
    return i;
}

TEST(DeviceEntry, RulesTable) {
    struct Case {
        const char* name;
        DeviceInfo info;
        bool blockFwUpdate;
        bool available;
        std::string owner;
        std::string status;
        bool options;
    };
    // Same as a free device at the current firmware apart from infoVersion 1, which turns it into
    // "Device not yet ready".
    DeviceInfo notReady = info(2, 1, 0, 38985);
    notReady.infoVersion = 1;
    DeviceInfo pellImage = info(4, 8, 0, 38326);
    pellImage.hwRev = 37167;
    DeviceInfo notReadyNoBits = info(2, 0, 0, 38985);
    notReadyNoBits.infoVersion = 1;
    // Neighbouring values mark the bounds. Family 2 is free at firmware 38128 and asks for an
    // upgrade at 38127. Raising minServVer from the default 38985 to 38986 asks for a downgrade.
    // Family 4 asks for an upgrade at 30308, while at 30309 it shows an update in progress unless
    // blockFwUpdate is set.
    const std::vector<Case> cases = {
        {"vorn free", info(2, 1, 0, 38128), false, true, "", "Free", true},
        {"upgrade bound", info(2, 1, 0, 38127), false, false, "Please upgrade device FW",
         "Please upgrade device FW", false},
        {"downgrade bound", info(2, 1, 0, 38128, 38986), false, false, "Please downgrade device FW",
         "Please downgrade device FW", false},
        {"pell upgrade bound", info(4, 8, 0, 30308), false, false, "Please upgrade device FW",
         "Please upgrade device FW", false},
        {"not ready", notReady, false, true, "Device not yet ready", "Device not yet ready", false},
        {"in use over 1GbE", info(2, 2, 2, 38985), false, false, "10.1.2.3", "In use by 10.1.2.3",
         true},
        {"in use over USB", info(2, 3, 1, 38985), false, false, "USB", "In use by USB", true},
        {"pell update in progress", info(4, 8, 0, 30309), false, true, "",
         "Update in progress, please wait", false},
        {"pell with block-fwupdate", info(4, 8, 0, 30309), true, true, "", "Free", true},
        {"pell at the image revisions", pellImage, false, true, "", "Free", true},
        {"no bits, current firmware", info(2, 0, 0, 38985), false, true, "", "", false},
        {"no bits, old firmware", info(2, 0, 0, 100), false, false, "Please upgrade device FW",
         "Please upgrade device FW", false},
        {"no bits, not ready", notReadyNoBits, false, true, "Device not yet ready",
         "Device not yet ready", false},
    };
    for (const Case& c : cases) {
        ServerOptions options;
        options.blockFwUpdate = c.blockFwUpdate;
        const DeviceEntry e("DEV1", c.info, options);
        EXPECT_EQ(e.available, c.available) << c.name;
        EXPECT_EQ(e.owner, c.owner) << c.name;
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_EQ(e.optionBits, c.options ? 1u : 0u) << c.name;
        EXPECT_EQ(e.optionsText,
                  c.options ? deviceOptionsText(static_cast<uint16_t>(c.info.deviceType), 1) : "")
            << c.name;
        // The interface bits are the available bits ORed with the active ones: 2 | 2 gives 2 and 3
        // | 1 gives 3.
        EXPECT_EQ(e.interfaceBits, uint64_t{c.info.available} | c.info.active) << c.name;
        EXPECT_EQ(e.family, c.info.deviceType) << c.name;
    }
}

TEST(DeviceEntry, UsbAndNetworkOfOneInstrumentMerge) {
    ServerOptions options;
    DeviceEntryMap fresh;
    const DeviceEntryMap last;
    // The first entry of a key returns true. A second entry of the same key returns false and is
    // merged: interface bits 1 | 2 = 3, with availability and status taken from the later entry at
    // current firmware.
    EXPECT_TRUE(mergeScanEntry(fresh, last, DeviceEntry("DEV7", info(2, 1, 0, 10), options)));
    EXPECT_FALSE(mergeScanEntry(fresh, last, DeviceEntry("DEV7", info(2, 2, 0, 38985), options)));
    ASSERT_EQ(fresh.size(), 1u);
    const DeviceEntry& e = fresh.at("DEV7");
    EXPECT_EQ(e.interfaceBits, 3u);
    EXPECT_TRUE(e.available);  // the later UID's
    EXPECT_EQ(e.status, "Free");
    EXPECT_TRUE(e.isNew);

    // With auto-connect and no filter the new key selects USB and connects over it.
    const std::vector<ConnectChoice> choices = applyConnectPolicy(fresh, "", true);
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].key, "DEV7");
    // Of bits 3, USB is chosen over 1GbE.
    EXPECT_EQ(choices[0].interfaceBit, kInterfaceUSB);
    // Choosing clears isNew, so the key is not considered again in a later call.
    EXPECT_FALSE(fresh.at("DEV7").isNew);
}

TEST(DeviceEntry, LaterScanKeepsChoicesAndRefreshesTheRest) {
    ServerOptions options;
    DeviceEntryMap last;
    DeviceEntry old("DEV7", info(2, 3, 0, 38985), options);
    // The connect flag and the selected interface are choices that must survive the rescan; the
    // owner is stale and is worked out afresh.
    old.connect = true;
    old.selectedInterface = kInterface1GbE;
    old.owner = "stale";
    last["DEV7"] = old;
    DeviceEntryMap fresh;
    DeviceInfo now = info(2, 2, 0, 38985);
    // sfc is now 0, yet the entry keeps the option bits it got when first seen.
    now.sfc = 0;
    EXPECT_FALSE(mergeScanEntry(fresh, last, DeviceEntry("DEV7", now, options)));
    const DeviceEntry& e = fresh.at("DEV7");
    EXPECT_TRUE(e.connect);
    EXPECT_EQ(e.selectedInterface, kInterface1GbE);
    EXPECT_EQ(e.optionBits, 1u);  // kept from the first sight
    EXPECT_EQ(e.owner, "");
    EXPECT_EQ(e.interfaceBits, 2u);
    EXPECT_FALSE(e.isNew);
    // The key list of one entry is its key; an empty map gives an empty text.
    EXPECT_EQ(deviceKeyList(fresh), "DEV7");
    EXPECT_EQ(deviceKeyList(DeviceEntryMap{}), "");
}

TEST(DeviceEntry, ConnectPolicy) {
    struct Case {
        const char* name;
        uint8_t interfaces;
        bool available;
        std::string filter;
        bool autoConnect;
        bool connects;
        uint64_t selected;
    };
    // With auto-connect on, USB, 10GbE and PCIe connect but 1GbE does not. A filter that matches
    // the key in any case connects even over 1GbE with auto-connect off. The interface is selected
    // even when no connection follows, and no interface bits select 0.
    const std::vector<Case> cases = {
        {"auto over USB", 1, true, "", true, true, kInterfaceUSB},
        {"auto never over 1GbE", 2, true, "", true, false, kInterface1GbE},
        {"auto over 10GbE", 4, true, "", true, true, kInterface10GbE},
        {"auto over PCIe", 8, true, "", true, true, kInterfacePCIe},
        {"auto off", 1, true, "", false, false, kInterfaceUSB},
        {"not available", 1, false, "", true, false, kInterfaceUSB},
        {"filter any case over 1GbE", 2, true, "dev1234", false, true, kInterface1GbE},
        {"filter names another key", 1, true, "DEV99", true, false, kInterfaceUSB},
        {"filter, not available", 2, false, "DEV1234", true, false, kInterface1GbE},
        {"no interface bits", 0, true, "", true, false, 0},
    };
    for (const Case& c : cases) {
        DeviceEntryMap map;
        DeviceEntry e;
        e.key = "DEV1234";
        e.isNew = true;
        e.available = c.available;
        e.interfaceBits = c.interfaces;
        map[e.key] = e;
        const auto choices = applyConnectPolicy(map, c.filter, c.autoConnect);
        EXPECT_EQ(choices.size(), c.connects ? 1u : 0u) << c.name;
        EXPECT_EQ(map.at("DEV1234").connect, c.connects) << c.name;
        EXPECT_EQ(map.at("DEV1234").selectedInterface, c.selected) << c.name;
        EXPECT_FALSE(map.at("DEV1234").isNew) << c.name;
    }
    // A key is only looked at in the scan in which it is new.
    DeviceEntryMap map;
    DeviceEntry e;
    e.key = "DEV1";
    e.available = true;
    e.interfaceBits = 1;
    map[e.key] = e;
    // isNew is left at its default here, and the empty result shows that a default entry counts as
    // not new.
    EXPECT_TRUE(applyConnectPolicy(map, "", true).empty());
}

TEST(DeviceEntry, InterfaceTexts) {
    // Matching ignores case, and an unknown name gives 0.
    EXPECT_EQ(interfaceBitOfText("usb"), kInterfaceUSB);
    EXPECT_EQ(interfaceBitOfText("10gbe"), kInterface10GbE);
    EXPECT_EQ(interfaceBitOfText("1GbE"), kInterface1GbE);
    EXPECT_EQ(interfaceBitOfText("PcIe"), kInterfacePCIe);
    EXPECT_EQ(interfaceBitOfText("wifi"), 0u);
}

}  // namespace
}  // namespace talvo
