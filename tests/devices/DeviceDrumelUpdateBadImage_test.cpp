// The update of a Pell instrument whose firmware image fails its digest check: nothing about
// that image reaches the instrument, not even its length word. Runs over the synthetic images;
// the firmware record is marked invalid for the whole process (its first check is made with a
// wrong key), so these cases live in a binary of their own.
#include <gtest/gtest.h>

#include "devices/DeviceDrumelUpdate.h"
#include "devices/Resources.h"
#include "nodes/GlobalState.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

TEST(DrumelUpdateWithABadImageTest, WritesNothingAboutAnImageThatFailsItsCheck) {
    const std::shared_ptr<Resource> firmware = findResource("pellon_firmware");
    ASSERT_TRUE(firmware);
    {
        auto guard = firmware->lock();
        EXPECT_FALSE(firmware->verify("0000000000000000000000000000000X"));
    }
    ASSERT_EQ(firmware->validationState(), Resource::kInvalid);

    const struct {
        const char* what;
        uint32_t bitstream;
        uint32_t firmware;
    } cases[] = {
        {"firmware only", kEmbeddedBitstreamRevisionPell, 30400},
        {"firmware, then bitstream", 37166, 30400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto id = std::make_shared<test::TestDeviceID>(8, 4, 1234);
        id->info.hwRev = c.bitstream;
        id->info.fwRev = c.firmware;
        GlobalState state;
        test::RecordingNodeHost host;
        auto device = std::make_shared<DeviceDrumelUpdate>(
            id, &state, std::make_shared<test::RecordingDrumelLink>());
        device->setSerial(1234);
        auto features = test::referenceFeatures(1, 38000);
        test::setFeature(features, test::simFeaturePayload("BIT", 0x380000, 0x400, 1, 2));
        device->parseFeatureList(test::simEncodeFeatureList(features));
        device->registerNodes(host);
        ASSERT_EQ(device->updateState(), DeviceDrumelUpdate::kFirmwareLength);

        test::LogCapture log;
        for (int i = 0; i < 5; ++i)
            device->refresh(i);
        EXPECT_TRUE(log.contains("Failed to validate resource pellon_firmware"));
        EXPECT_TRUE(log.contains("Update stopped: no firmware image could be written."));
        EXPECT_FALSE(log.contains("Writing down firmware data"));
        EXPECT_EQ(device->updateState(), 0u);
        EXPECT_EQ(id->io->writes().size(), 0u);
    }
}

}  // namespace
}  // namespace talvo
