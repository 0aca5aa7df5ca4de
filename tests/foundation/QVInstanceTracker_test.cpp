/*
 * Checks `QVInstanceTracker`'s single-instance lock across processes and within one process.
 * Helper children hold a tracker and report over a channel whether it was first. The tests cover a
 * normal exit, a `SIGKILL`, a second tracker in the same process, and a release that fails because
 * the lock file's descriptor was closed beforehand. `TearDown` deletes the lock file named by
 * `platform::instanceLockPath`.
 */
#include "foundation/QVInstanceTracker.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "platform/InstanceLock.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::ChildProcess;

// A name of its own per test run, in the same form as the server's.
std::string uniqueName(const char* what) {
    // The process id keeps concurrent test runs from sharing a lock. A name looks like
    // `Global\talvoTestExit12345`.
    return std::string("Global\\talvoTest") + what + std::to_string(::getpid());
}

class QVInstanceTrackerTest : public ::testing::Test {
  protected:
    void TearDown() override { ::unlink(platform::instanceLockPath(name).c_str()); }
    std::string name;
};

// Holds a tracker in a child process until told to leave (or killed).
std::unique_ptr<ChildProcess> holder(const std::string& name) {
    // The child reports `F` if it holds the first instance, otherwise `S`. It then keeps the
    // tracker alive until the parent sends anything or 30 seconds pass.
    return std::make_unique<ChildProcess>([name](ChildProcess::Channel& channel) {
        QVInstanceTracker tracker(name);
        channel.send(tracker.isFirstInstance() ? 'F' : 'S');
        channel.receive(std::chrono::seconds(30));
        return 0;
    });
}

TEST_F(QVInstanceTrackerTest, SecondProcessIsRefusedUntilTheFirstHasExited) {
    name = uniqueName("Exit");
    auto first = holder(name);
    ASSERT_EQ(first->receive(), 'F');
    {
        QVInstanceTracker second(name);
        EXPECT_FALSE(second.isFirstInstance());
        // `name()` returns the narrow name widened character by character, which is exact here
        // because the name is ASCII.
        EXPECT_EQ(second.name(), std::wstring(name.begin(), name.end()));
    }
    // Any message ends the holder's `receive`; only then can a new tracker become first.
    first->send('Q');
    ASSERT_EQ(first->wait(), 0);
    QVInstanceTracker third(name);
    EXPECT_TRUE(third.isFirstInstance());
}

TEST_F(QVInstanceTrackerTest, LockOfAKilledProcessIsReleased) {
    name = uniqueName("Kill");
    auto first = holder(name);
    ASSERT_EQ(first->receive(), 'F');
    EXPECT_FALSE(QVInstanceTracker(name).isFirstInstance());
    first->kill(SIGKILL);
    // `ChildProcess::wait` reports death by a signal as 128 plus the signal number.
    ASSERT_EQ(first->wait(), 128 + SIGKILL);
    EXPECT_TRUE(QVInstanceTracker(name).isFirstInstance());
}

TEST_F(QVInstanceTrackerTest, SecondTrackerInTheSameProcessIsNotFirst) {
    name = uniqueName("Same");
    QVInstanceTracker first(name);
    EXPECT_TRUE(first.isFirstInstance());
    // Within one process a second tracker for the same name must also be refused, not only one in
    // another process.
    EXPECT_FALSE(QVInstanceTracker(name).isFirstInstance());
}

// Closes this process's descriptor of the lock file behind the tracker's back.
bool closeLockFileBehindTheTrackersBack(const std::string& name) {
    const std::string lockPath = platform::instanceLockPath(name);
    // Each entry in `/proc/self/fd` is a symlink to the file behind that descriptor. The name of
    // the entry is the descriptor number.
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        boost::system::error_code error;
        const auto target = boost::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string() == lockPath) {
            return ::close(std::stoi(entry.path().filename().string())) == 0;
        }
    }
    return false;
}

TEST_F(QVInstanceTrackerTest, FailedReleaseIsLoggedNotThrown) {
    name = uniqueName("Close");
    auto tracker = std::make_unique<QVInstanceTracker>(name);
    test::LogCapture capture;
    ASSERT_TRUE(closeLockFileBehindTheTrackersBack(name));
    // The tracker's release now fails on the closed descriptor; the destructor must log exactly
    // one error and must not throw.
    EXPECT_NO_THROW(tracker.reset());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, logging::error);
    EXPECT_EQ(records[0].message, "Unable to destroy mutex.");
}

}  // namespace
}  // namespace talvo
