/*
 * Exercises the device base class through its two platform variants: feature names, per-block
 * counts and addresses parsed from a simulated feature list, the firmware revision floor per
 * family, option flags, platform clock constants, node cloning, writes through the I/O object, and
 * the factory that picks a platform from revisions. Each test builds a Platform fixture whose
 * GlobalState the device points to. Feature lists start from a reference list of SimFeatureRecord
 * entries, get edited, and are encoded to bytes before parseFeatureList reads them.
 */
#include "devices/DeviceBase.h"

#include <gtest/gtest.h>

#include "devices/CreateDevice.h"
#include "devices/DeviceDrumel.h"
#include "devices/DeviceDrumelUpdate.h"
#include "devices/DeviceSelvane.h"
#include "foundation/QVException.h"
#include "nodes/DeviceTexts.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::SimFeatureRecord;

// The first constructor argument is fixed at 2 and the serial defaults to 1234, which is why the
// expected messages name DEV1234.
std::shared_ptr<test::TestDeviceID> identity(uint16_t family, uint32_t serial = 1234) {
    return std::make_shared<test::TestDeviceID>(2, family, serial);
}

std::vector<uint8_t> listBytes(const std::vector<SimFeatureRecord>& records) {
    return test::simEncodeFeatureList(records);
}

// The Pell family gets a DeviceDrumel wired to the recording link; every other family gets a
// DeviceSelvane, which takes no link. The link is still made for both, so the member is never
// null.
struct Platform {
    explicit Platform(uint16_t family) {
        id = identity(family);
        link = std::make_shared<test::RecordingDrumelLink>();
        if (family == kFamilyPell)
            device = std::make_shared<DeviceDrumel>(id, &state, link);
        else
            device = std::make_shared<DeviceSelvane>(id, &state);
        device->setSerial(1234);
    }
    // Declared first, so it is built before and destroyed after the device that keeps its address.
    GlobalState state;
    std::shared_ptr<test::TestDeviceID> id;
    std::shared_ptr<test::RecordingDrumelLink> link;
    std::shared_ptr<DeviceBase> device;
};

TEST(DeviceBaseTest, FeatureIds) {
    Platform p(kFamilyVorn);
    EXPECT_EQ(p.device->featureId(DeviceBase::OUTMUX), "OUTMUX");
    EXPECT_EQ(p.device->featureId(DeviceBase::PID), "PID");
    EXPECT_EQ(p.device->featureId(DeviceBase::SCSTRDAT), "SCSTRDAT");
    EXPECT_EQ(p.device->featureId(DeviceBase::IMPEDVEC), "IMPEDVEC");
    // These values map to no feature name, so featureId must throw QVException with code 0x8000
    // for each. The value is streamed into ADD_FAILURE so a missing throw names the offending id.
    for (uint32_t bad : {7u, 73u, 0xFFFFFFFFu}) {
        try {
            p.device->featureId(static_cast<DeviceBase::Feature_enum>(bad));
            ADD_FAILURE() << bad;
        } catch (const QVException& e) {
            EXPECT_EQ(e.message(), "Unknown device feature (internal programming error)");
            EXPECT_EQ(e.code(), 0x8000);
        }
    }
}

TEST(DeviceBaseTest, BlockAccessors) {
    for (uint16_t family : {kFamilyVorn, kFamilyPell}) {
        Platform p(family);
        // The second argument is the firmware revision of the reference list (the same slot
        // carries c.firmware below); 38985 passes both family floors.
        std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
        // OSC has base 0xFFFFFF00, stride 0x100 and 3 instances, so instance 1 lies at 0xFFFFFF00
        // + 0x100 = 0x100000000, which truncates to 0 in 32 bits.
        list.push_back(test::simFeaturePayload("OSC", 0xFFFFFF00, 0x100, 3));
        // The OUTMUX record claims 2 instances, but instanceCount ignores it and reports the
        // platform constant: 4 for Pell, 8 otherwise.
        list.push_back(test::simFeaturePayload("OUTMUX", 0x100, 0x10, 2));
        p.device->parseFeatureList(listBytes(list));
        // OUTMUX is a platform constant; id 7 has 4.
        EXPECT_EQ(p.device->instanceCount(DeviceBase::OUTMUX), family == kFamilyPell ? 4u : 8u);
        EXPECT_EQ(p.device->instanceCount(DeviceBase::FEATURE_7), 4u);
        EXPECT_EQ(p.device->instanceCount(DeviceBase::OSC), 3u);
        EXPECT_EQ(p.device->baseAddress(DeviceBase::OSC), 0xFFFFFF00u);
        EXPECT_EQ(p.device->stride(DeviceBase::OSC), 0x100u);
        EXPECT_EQ(p.device->instanceAddress(DeviceBase::OSC, 1), 0u);  // wraps in 32 bits
        // The capture collects log lines from here on. A missing feature makes instanceCount log
        // and return 0, while baseAddress throws instead.
        test::LogCapture capture;
        EXPECT_EQ(p.device->instanceCount(DeviceBase::PLL), 0u);
        EXPECT_TRUE(capture.contains("Feature 'PLL' not found."));
        EXPECT_THROW(p.device->baseAddress(DeviceBase::PLL), QVIOInternalException);
    }
}

// A corrupt count would register billions of nodes: the connect fails naming the block.
TEST(DeviceBaseTest, InstanceCountAboveTheLimitFails) {
    Platform p(kFamilyVorn);
    std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
    // A count equal to kMaxInstanceCount is accepted; one more makes instanceCount throw with a
    // message that names the block and both numbers (1025 against 1024).
    list.push_back(test::simFeaturePayload("OSC", 0x1000, 0x10, kMaxInstanceCount));
    list.push_back(test::simFeaturePayload("PLL", 0x1000, 0x10, kMaxInstanceCount + 1));
    p.device->parseFeatureList(listBytes(list));
    EXPECT_EQ(p.device->instanceCount(DeviceBase::OSC), kMaxInstanceCount);
    try {
        p.device->instanceCount(DeviceBase::PLL);
        ADD_FAILURE();
    } catch (const QVIOInternalException& e) {
        EXPECT_EQ(e.message(),
                  "Feature 'PLL' reports 1025 instances, more than the 1024 a block "
                  "may have.");
    }
}

TEST(DeviceBaseTest, FirmwareRevisionCheck) {
    struct Case {
        uint16_t family;
        uint32_t firmware;
        const char* error;
    };
    // The floor is 38128 for Vorn and 30309 for Pell; one below it fails. The top bit marks a
    // factory image: it is accepted and masked off, so getFirmwareRevision returns the value ANDed
    // with 0x7FFFFFFF.
    const Case cases[] = {
        {kFamilyVorn, 38128, nullptr},
        {kFamilyVorn, 0x80000000u | 38128, nullptr},  // factory flag dropped
        {kFamilyVorn, 38127,
         "The revision 38127 of the firmware of DEV1234 is older than 38128. Please use the tool "
         "'Firmware upgrade' to update the firmware."},
        {kFamilyPell, 30309, nullptr},
        {kFamilyPell, 30308,
         "The revision 30308 of the firmware of DEV1234 is older than 30309. Please use the tool "
         "'Firmware upgrade' to update the firmware."},
    };
    for (const Case& c : cases) {
        Platform p(c.family);
        // For a failing case parseFeatureList throws before the EXPECT lines run. The ASSERT_NE in
        // the catch catches a revision that should have been accepted but threw.
        try {
            p.device->parseFeatureList(listBytes(test::referenceFeatures(0, c.firmware)));
            EXPECT_EQ(c.error, nullptr) << c.firmware;
            EXPECT_EQ(p.device->getFirmwareRevision(), c.firmware & 0x7FFFFFFF);
            // The FPGA revision comes from the reference list and is 37167 whatever the firmware
            // is.
            EXPECT_EQ(p.device->getFpgaRevision(), 37167u);
        } catch (const QVIOInternalException& e) {
            ASSERT_NE(c.error, nullptr) << c.firmware;
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

TEST(DeviceBaseTest, OptionsTypeAndDemodulators) {
    Platform p(kFamilyVorn);
    std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
    // The two DEV_SFC words combine into one 64-bit flag value, with the second word high and the
    // first low: 0x2 << 32 | 0x1 = 0x200000001.
    test::setFeature(list, test::simFeatureWords("DEV_SFC", {0x1, 0x2}));
    test::LogCapture capture;
    p.device->parseFeatureList(listBytes(list));
    EXPECT_EQ(p.device->getOptionFlags(), 0x200000001u);
    EXPECT_TRUE(p.device->getAllOutputChannels());
    EXPECT_FALSE(p.device->getImpedanceOption());
    EXPECT_EQ(p.device->getDemodCount(), 0u);  // no DEMOD: 0, not 6
    EXPECT_EQ(p.device->getDeviceType(), "Vorn");
    EXPECT_TRUE(capture.contains("Parsing FeatureList for device"));
    EXPECT_TRUE(capture.contains("Device type: Vorn"));

    // The same list is edited again and parsed into a fresh fixture, q, so that nothing from p's
    // parse carries over. Adding eight DEMOD instances makes getDemodCount report 8.
    test::setFeature(list, test::simFeatureWords("DEV_SFC", {0x1}));
    list.push_back(test::simFeaturePayload("DEMOD", 0x1000, 0x100, 8));
    Platform q(kFamilyVorn);
    q.device->parseFeatureList(listBytes(list));
    EXPECT_EQ(q.device->getOptionFlags(), 1u);
    EXPECT_EQ(q.device->getDemodCount(), 8u);
}

TEST(DeviceBaseTest, PlatformConstants) {
    Platform selvane(kFamilyVorn);
    // The expected values equal clock / 2^48 for the frequency step, clock / 2 minus one step for
    // the maximum (1.8e9 / 2 − 6.39e-6), and 2π / 2^16 for the phase step.
    EXPECT_EQ(selvane.device->clockBase(), 1.8e9);
    EXPECT_EQ(selvane.device->maxFrequency(), 899999999.9999936);
    EXPECT_EQ(selvane.device->frequencyResolution(), 6.394884621840902e-06);
    EXPECT_EQ(selvane.device->phaseResolution(), 9.587379924285257e-05);
    Platform drumel(kFamilyPell);
    EXPECT_EQ(drumel.device->clockBase(), 6e7);
    EXPECT_EQ(drumel.device->maxFrequency(), 29999999.999999788);
    EXPECT_EQ(drumel.device->frequencyResolution(), 2.1316282072803006e-07);
}

TEST(DeviceBaseTest, CloneNodesKeepsPresentAddresses) {
    Platform p(kFamilyVorn);
    NodeMap target;
    p.device->cloneNodes(target);  // constants are set also without nodes
    // cloneNodes copies the platform constants into GlobalState even when the device has no nodes;
    // the minimum frequency is 0.
    EXPECT_EQ(p.state.maxFrequency, 899999999.9999936);
    EXPECT_EQ(p.state.frequencyResolution, 6.394884621840902e-06);
    EXPECT_EQ(p.state.phaseResolution, 9.587379924285257e-05);
    EXPECT_EQ(p.state.minFrequency, 0.0);

    // Two nodes are registered on the device, at 0x10 and 0x20. Target already holds its own node
    // at 0x10, so cloneNodes must keep that one and add only a copy of the node at 0x20. The copy
    // is a distinct object with the same value, and the state's node index maps 0x20 to the source
    // path.
    NodeRegistry registry(p.device->nodes);
    addNode<uint32DeviceAll>(registry, "/DEV1234/A", 0x10, 0, uint32DeviceAll{0, 7}, 0);
    addNode<uint32DeviceAll>(registry, "/DEV1234/B", 0x20, 0, uint32DeviceAll{0, 8}, 0);
    auto kept = std::make_shared<Node<uint32DeviceAll>>("/DEV1234/MINE", 0x10, 0, 9, 0);
    target.emplace(0x10, kept);
    p.device->cloneNodes(target);
    EXPECT_EQ(target.at(0x10), kept);
    ASSERT_EQ(target.count(0x20), 1u);
    EXPECT_NE(target.at(0x20), p.device->nodes.at(0x20));  // a copy
    EXPECT_EQ(target.at(0x20)->getDouble(), 8.0);
    EXPECT_EQ(p.state.nodeIndex.findByAddress(0x20)->path, "/DEV1234/B");
}

TEST(DeviceBaseTest, WritesGoThroughTheIoObject) {
    Platform p(kFamilyVorn);
    // A single writeDevice with id 7 followed by flushDevice records exactly one write, while the
    // I/O object counts two flushes.
    p.device->writeDevice(0x1000, REQUEST_WRITE, 0, {1, 0, 0, 0}, 7);
    p.device->flushDevice();
    const auto writes = p.id->io->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 0x1000u);
    EXPECT_EQ(writes[0].id, 7);
    EXPECT_EQ(p.id->io->flushCount(), 2u);
}

TEST(CreateDeviceTest, PlatformChoice) {
    struct Case {
        uint16_t family;
        uint32_t hw;
        bool hwFactory;
        uint32_t fw;
        bool fwFactory;
        bool block;
        const char* result;  // "Selvane", "Drumel" or "update"
    };
    // Vorn always yields Selvane. Pell yields Drumel when the bitstream is 37167 and the firmware
    // is not factory. A factory firmware or another bitstream yields the update device, unless the
    // block flag is set; a blocked factory-firmware case still yields Drumel.
    const Case cases[] = {
        {kFamilyVorn, 1, false, 1, false, false, "Selvane"},
        {kFamilyPell, 37167, false, 38326, false, false, "Drumel"},
        {kFamilyPell, 37167, false, 38326, true, false, "update"},
        {kFamilyPell, 37167, false, 38326, true, true, "Drumel"},
        {kFamilyPell, 37166, false, 38326, false, false, "update"},
    };
    for (const Case& c : cases) {
        auto id = identity(c.family);
        id->info.hwRev = c.hw;
        id->info.hwFactory = c.hwFactory;
        id->info.fwRev = c.fw;
        id->info.fwFactory = c.fwFactory;
        GlobalState state;
        test::LogCapture capture;
        std::shared_ptr<DeviceBase> made = createDevice(
            id, &state, c.block, [] { return std::make_shared<test::RecordingDrumelLink>(); });
        if (std::string(c.result) == "Selvane") {
            EXPECT_NE(dynamic_cast<DeviceSelvane*>(made.get()), nullptr);
        } else if (std::string(c.result) == "Drumel") {
            EXPECT_NE(dynamic_cast<DeviceDrumel*>(made.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<DeviceDrumelUpdate*>(made.get()), nullptr);
        }
        // The revision report is logged only for Pell. The bitstream line is expected only when
        // the bitstream is not factory, the firmware line carries " (FACTORY)" when flagged, and
        // the block line appears only when blocking.
        const bool pell = c.family == kFamilyPell;
        EXPECT_EQ(capture.contains("Bitstream and firmware installed and available for update"),
                  pell);
        EXPECT_EQ(
            capture.contains("- Bitstream current: " + std::to_string(c.hw) + ", available: 37167"),
            pell && !c.hwFactory);
        EXPECT_EQ(
            capture.contains("- Firmware  current: " + std::to_string(c.fw) +
                             std::string(c.fwFactory ? " (FACTORY)" : "") + ", available: 38326"),
            pell);
        EXPECT_EQ(capture.contains("Blocked firmware and bitstream update due to flag "
                                   "'block-fwupdate' set at server start."),
                  pell && c.block);
    }
    // A Drumel device needs its link to the updater process.
    auto id = identity(kFamilyPell);
    id->info.hwRev = 37167;
    id->info.fwRev = 38326;
    GlobalState state;
    EXPECT_THROW(createDevice(id, &state, false, {}), QVDeviceException);
}

}  // namespace
}  // namespace talvo
