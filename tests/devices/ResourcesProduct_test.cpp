// The product's own image set: without image files given to the build it embeds nothing, so no
// update image can reach an instrument.
#include "devices/Resources.h"

#include <vector>

#include <gtest/gtest.h>

#include "devices/UpdateImageEncoders.h"
#include "nodes/GlobalState.h"
#include "nodes/RecordValues.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

TEST(ResourcesProductTest, WithoutImageFilesNothingIsFound) {
    if (TALVO_PRODUCT_IMAGE_COUNT != 0) {
        GTEST_SKIP() << "this build embeds update images";
    }
    for (const char* name :
         {"pellon_bitstream", "pellon_firmware", "vorn_bitstream", "vorn_firmware"}) {
        EXPECT_FALSE(findResource(name)) << name;
    }
    for (const auto& entry : resourceTable) {
        EXPECT_FALSE(entry);
    }

    test::LogCapture log;
    GlobalState state;
    std::vector<uint8_t> out;
    UpdateLengthDevicePellon length;
    length.kind = 2;
    serializeUpdateLength(length, out, state);
    UpdateResourceDevicePellon image;
    image.kind = 1;
    serializeUpdateResource(image, out, state);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count("Resource pellon_firmware not found, no update possible"), 1u);
    EXPECT_EQ(log.count("Resource pellon_bitstream not found, no update possible"), 1u);
}

}  // namespace
}  // namespace talvo
