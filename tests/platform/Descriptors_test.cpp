/*
 * Checks two descriptor helpers: raiseDescriptorLimit, which lifts the soft RLIMIT_NOFILE limit to
 * the hard one, and SpareDescriptor, which keeps one descriptor in reserve that can be released
 * and later restored.
 */
#include "platform/Descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/DescriptorSqueeze.h"

namespace talvo::platform {
namespace {

// Returns the process's current soft (rlim_cur) and hard (rlim_max) descriptor limits.
rlimit descriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

TEST(DescriptorsTest, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit lowered = descriptorLimit();
    // Sets the soft limit 64 above the highest open descriptor, so the test keeps room to work
    // while staying below the hard limit.
    lowered.rlim_cur = static_cast<rlim_t>(test::highestOpenDescriptor() + 64);
    ASSERT_LT(lowered.rlim_cur, lowered.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    uint64_t limit = 0;
    EXPECT_EQ(raiseDescriptorLimit(limit), 0);
    EXPECT_EQ(limit, lowered.rlim_max);
    EXPECT_EQ(descriptorLimit().rlim_cur, lowered.rlim_max);
    // Already there: nothing changes.
    EXPECT_EQ(raiseDescriptorLimit(limit), 0);
    EXPECT_EQ(limit, lowered.rlim_max);
}

TEST(DescriptorsTest, TheSpareIsTheOneDescriptorLeftWhenAllOthersAreInUse) {
    SpareDescriptor spare;
    ASSERT_TRUE(spare.held());
    // With the squeeze in place no descriptor is free, as the failing open below confirms.
    test::DescriptorSqueeze squeeze(0);
    EXPECT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);

    spare.release();
    EXPECT_FALSE(spare.held());
    const int used = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(used, 0);
    // Taken meanwhile: the reserve cannot be restored until a descriptor is free again.
    EXPECT_FALSE(spare.restore());
    ::close(used);
    EXPECT_TRUE(spare.restore());
    EXPECT_TRUE(spare.held());
    EXPECT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
}

}  // namespace
}  // namespace talvo::platform
