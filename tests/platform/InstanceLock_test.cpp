/*
 * Checks the single-instance lock. It covers how instanceLockPath turns a lock name into a single
 * file name inside the temporary folder. It also covers how openInstanceLock and closeInstanceLock
 * behave for a second opener, after a release, and on a planted symlink or FIFO. Each fixture test
 * uses a name unique to the process and removes the lock file afterwards.
 */
#include "platform/InstanceLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/Folders.h"

namespace talvo::platform {
namespace {

TEST(InstanceLockPathTest, LockFileNamesStayInsideTheTemporaryFolder) {
    const std::string folder = temporaryFolder() + "/";
    // Letters, digits, '_' and '-' stay as they are. Other characters, such as the backslash, '.',
    // '/' and '%', become %XX escapes, so a name cannot climb out of the folder and a name that
    // already contains an escape stays distinct.
    const struct {
        std::string name;
        std::string file;
    } cases[] = {
        {"Global\\qvServerAsyncIOSocketExclusive",
         "talvo-Global%5CqvServerAsyncIOSocketExclusive.lock"},
        {"../../etc/passwd", "talvo-%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.lock"},
        {"a_b-c", "talvo-a_b-c.lock"},
        {"a%5Cb", "talvo-a%255Cb.lock"},  // an escape cannot be spelled literally
        {"", "talvo-.lock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(instanceLockPath(c.name), folder + c.file) << c.name;
    }

    // Long names are cut and told apart by a hash of the whole name.
    const std::string longA(300, 'a');
    // The two names differ only in their last character, which lies beyond where a long name is
    // cut, so only the hash keeps their paths apart.
    const std::string longB = std::string(299, 'a') + "b";
    const std::string pathA = instanceLockPath(longA);
    EXPECT_LT(pathA.size() - folder.size(), 255u);
    EXPECT_EQ(pathA.find('/', folder.size()), std::string::npos);
    EXPECT_NE(pathA, instanceLockPath(longB));
    EXPECT_EQ(pathA, instanceLockPath(longA));
}

class InstanceLockTest : public ::testing::Test {
  protected:
    void TearDown() override { ::unlink(instanceLockPath(name).c_str()); }
    std::string name = "talvoPlatformTest" + std::to_string(::getpid());
};

TEST_F(InstanceLockTest, OnlyOneHandleHoldsTheLockAtATime) {
    const InstanceLockResult first = openInstanceLock(name);
    ASSERT_GE(first.handle, 0);
    EXPECT_TRUE(first.acquired);
    struct stat info {};
    ASSERT_EQ(::stat(instanceLockPath(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);  // other users can open it to test the lock

    // A second open on the same name yields a valid handle with acquired false, and that handle
    // must still be closed.
    const InstanceLockResult second = openInstanceLock(name);
    ASSERT_GE(second.handle, 0);  // the lock exists: not an error
    EXPECT_FALSE(second.acquired);
    EXPECT_EQ(closeInstanceLock(second.handle), 0);

    EXPECT_EQ(closeInstanceLock(first.handle), 0);
    const InstanceLockResult third = openInstanceLock(name);
    ASSERT_GE(third.handle, 0);
    EXPECT_TRUE(third.acquired);
    EXPECT_EQ(closeInstanceLock(third.handle), 0);
    EXPECT_NE(closeInstanceLock(third.handle), 0);  // a bad handle is reported
}

TEST_F(InstanceLockTest, PlantedSymlinkOrFifoIsRefused) {
    const std::string path = instanceLockPath(name);
    const std::string target = path + ".target";
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    InstanceLockResult result = openInstanceLock(name);
    EXPECT_LT(result.handle, 0);
    // The symlink is refused rather than followed, and its target keeps its content.
    EXPECT_EQ(result.error, ELOOP);
    std::ifstream kept(target);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "keep");
    ::unlink(path.c_str());
    ::unlink(target.c_str());

    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    result = openInstanceLock(name);  // must not block on the FIFO
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_LT(result.handle, 0);
    EXPECT_EQ(result.error, EINVAL);
}

}  // namespace
}  // namespace talvo::platform
