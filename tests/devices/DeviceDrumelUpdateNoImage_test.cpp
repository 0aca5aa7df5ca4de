// The update of a Pell instrument when the build embeds no images (the product without real
// images): the sequence stops before any request word is written.
#include <gtest/gtest.h>

#include "devices/DeviceDrumelUpdate.h"
#include "devices/Resources.h"
#include "nodes/GlobalState.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

TEST(DrumelUpdateWithoutImagesTest, StopsBeforeTheRequest) {
    if (findResource("pellon_firmware"))
        GTEST_SKIP() << "this build embeds a firmware image";
    auto id = std::make_shared<test::TestDeviceID>(8, 4, 1234);
    id->info.fwRev = 30400;
    id->info.hwRev = kEmbeddedBitstreamRevisionPell;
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
    EXPECT_TRUE(log.contains("Resource pellon_firmware not found, no update possible"));
    EXPECT_TRUE(log.contains("Update stopped: no firmware image could be written."));
    EXPECT_FALSE(log.contains("Writing down firmware data"));
    EXPECT_EQ(device->updateState(), 0u);
    EXPECT_TRUE(id->io->writes().empty());
}

}  // namespace
}  // namespace talvo
