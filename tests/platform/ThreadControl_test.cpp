#include "platform/ThreadControl.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"

namespace talvo::platform {
namespace {

int currentPolicy() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

// Runs the check on a fresh thread, so the test thread keeps its scheduling.
template <typename Check>
void onThread(Check check) {
    std::thread thread(check);
    thread.join();
}

TEST(ThreadControlTest, NamesAreCutToFifteenCharacters) {
    onThread([] {
        EXPECT_TRUE(setCurrentThreadName("Server"));
        EXPECT_EQ(currentThreadName(), "Server");
        EXPECT_TRUE(setCurrentThreadName("DiscoveryResponder"));
        EXPECT_EQ(currentThreadName(), "DiscoveryRespon");
    });
}

TEST(ThreadControlTest, LowestAndNormalNeedNoPrivileges) {
    onThread([] {
        EXPECT_EQ(setCurrentThreadPriority(ThreadPriority::lowest), 0);
        EXPECT_EQ(currentPolicy(), SCHED_BATCH);
        EXPECT_EQ(currentThreadNice(), processBaseNice());
        EXPECT_EQ(setCurrentThreadPriority(ThreadPriority::normal), 0);
        EXPECT_EQ(currentPolicy(), SCHED_OTHER);
        EXPECT_EQ(currentThreadNice(), processBaseNice());
    });
}

// Takes away the right to raise priorities in a child process: no CAP_SYS_NICE (drop root) and
// no RLIMIT_NICE head-room. Returns false when that is impossible here.
bool dropPriorityPrivileges() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NICE, &none) != 0) {
        return false;
    }
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return false;
    }
    return true;
}

TEST(ThreadControlTest, TimeCriticalWithoutPrivilegesFailsAndStaysNormal) {
    test::ChildProcess child([](test::ChildProcess::Channel&) {
        if (!dropPriorityPrivileges()) {
            return 77;
        }
        int result = 0;
        std::thread thread([&] {
            setCurrentThreadPriority(ThreadPriority::lowest);
            const int error = setCurrentThreadPriority(ThreadPriority::timeCritical);
            if (error != EACCES && error != EPERM) {
                result = 1;
            } else if (currentPolicy() != SCHED_OTHER) {
                result = 2;  // the policy part still took effect
            } else if (setCurrentThreadPriority(ThreadPriority::normal) != 0) {
                result = 3;
            }
        });
        thread.join();
        return result;
    });
    const int code = child.wait();
    if (code == 77) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    EXPECT_EQ(code, 0);
}

// Whether a thread of this process may lower its nice value as far as time-critical does, asked
// of the kernel directly: root of a user namespace of its own (the unprivileged test run) may not.
bool mayRaisePriority() {
    bool may = false;
    onThread([&] {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, tid);
        may = errno == 0 && ::setpriority(PRIO_PROCESS, tid, std::max(-20, nice - 10)) == 0;
    });
    return may;
}

TEST(ThreadControlTest, TimeCriticalWithPrivilegesRaisesThePriority) {
    if (!mayRaisePriority()) {
        GTEST_SKIP() << "needs CAP_SYS_NICE or RLIMIT_NICE head-room";
    }
    onThread([] {
        ASSERT_EQ(setCurrentThreadPriority(ThreadPriority::timeCritical), 0);
        EXPECT_EQ(currentThreadNice(), std::max(-20, processBaseNice() - 10));
        EXPECT_EQ(setCurrentThreadPriority(ThreadPriority::normal), 0);
        EXPECT_EQ(currentThreadNice(), processBaseNice());
    });
}

}  // namespace
}  // namespace talvo::platform
