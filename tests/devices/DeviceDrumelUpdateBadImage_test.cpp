// The update of a Pell instrument whose firmware image fails its digest check: nothing about
// that image reaches the instrument, not even its length word. Runs over the synthetic images;
// the firmware record is marked invalid for the whole process (its first check is made with a
// wrong key), so these cases live in a binary of their own.
#include <gtest/gtest.h>

#include "devices/DeviceDrumelUpdate.h"
#include "devices/Resources.h"
#include "support/DrumelUpdateHarness.h"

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
        test::UpdateRevisions revisions;
    } cases[] = {
        {"firmware only", {kEmbeddedBitstreamRevisionPell, 30400, false}},
        {"firmware, then bitstream", {37166, 30400, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::DrumelUpdateHarness u(c.revisions);
        test::expectStopsBeforeAnyWrite(u, "Failed to validate resource pellon_firmware");
    }
}

}  // namespace
}  // namespace talvo
