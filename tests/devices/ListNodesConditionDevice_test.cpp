/*
 * Checks which node paths a ListNodesConditionDevice accepts for each listed path. Plain device
 * nodes pass only when the device root is listed. Nodes under RAW pass when RAW or their own RAW
 * subtree is listed. Nodes under RAW/CALIBRATION pass only when that calibration branch itself is
 * listed, not when its RAW parent is.
 */
#include "devices/ListNodesConditionDevice.h"

#include <gtest/gtest.h>

#include "nodes/NodeRegistry.h"

using namespace talvo;
using namespace talvo::impl;

TEST(ListNodesConditionDevice, RawAndCalibrationShowOnlyWhenListedThere) {
    NodeMap map;
    NodeRegistry registry(map, 0);
    // Three nodes, one per kind of path: plain, RAW and RAW/CALIBRATION, at distinct addresses so
    // each gets its own map entry.
    const auto plain = addNode<uint32DeviceAll>(registry, "/DEV1234/DEMODS/0/ORDER", 0x10, 0, 0);
    const auto raw = addNode<uint32DeviceAll>(registry, "/DEV1234/RAW/SYSTEM/X", 0x14, 0, 0);
    const auto calibration =
        addNode<uint32DeviceAll>(registry, "/DEV1234/RAW/CALIBRATION/Y", 0x18, 0, 0);
    struct Case {
        const char* listed;
        bool plain, raw, calibration;
    } cases[] = {
        {"/DEV1234", true, false, false},
        {"/DEV1234/RAW", false, true, false},
        {"/DEV1234/RAW/SYSTEM", false, true, false},
        {"/DEV1234/RAW/CALIBRATION", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        // Built once per case from the listed path and the device name in lower case, while the
        // node paths carry it in upper case.
        const ListNodesConditionDevice condition(c.listed, "dev1234");
        EXPECT_EQ(c.plain, condition.test(plain));
        EXPECT_EQ(c.raw, condition.test(raw));
        EXPECT_EQ(c.calibration, condition.test(calibration));
    }
}
