// The update of a Pell instrument when the build embeds no images (the product without real
// images): the sequence stops before any request word is written.
#include <gtest/gtest.h>

#include "devices/DeviceDrumelUpdate.h"
#include "devices/Resources.h"
#include "support/DrumelUpdateHarness.h"

namespace talvo {
namespace {

TEST(DrumelUpdateWithoutImagesTest, StopsBeforeTheRequest) {
    if (findResource("pellon_firmware"))
        GTEST_SKIP() << "this build embeds a firmware image";
    test::DrumelUpdateHarness u({kEmbeddedBitstreamRevisionPell, 30400, false});
    test::expectStopsBeforeAnyWrite(u, "Resource pellon_firmware not found, no update possible");
}

}  // namespace
}  // namespace talvo
