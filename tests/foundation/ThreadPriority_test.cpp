/*
 * Each case runs in a child process whose return value is its result: the parent turns
 * kCannotDropPrivileges into a skip and otherwise expects zero. The child gives up the right to
 * raise priority, then checks that asking for time-critical priority directly throws, that the
 * same request through an implementation object is only logged at debug level, and that lower
 * priorities log nothing.
 */
#include "foundation/QVBaseImpl.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ThreadTestSupport.h"
#include "foundation/QVException.h"
#include "foundation/ThreadExceptionRelay.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"

// Priority changes alter the calling thread, and the refused case needs a process without
// privileges, so each case runs in a child process.

namespace talvo {
namespace {

using Priority = impl::QVBaseImpl::QVPriority;
// Exit code by which the child reports that it could not drop privileges, so the parent skips the
// test instead of failing it.
constexpr int kCannotDropPrivileges = 77;

// A nice limit of zero stops the process from raising its priority. Under root the group is
// changed before the user, because a process that has already left root can no longer change its
// group. Returns false if any step fails.
bool dropPriorityPrivileges() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NICE, &none) != 0) {
        return false;
    }
    return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0);
}

// Return codes 1 to 4 name the failed check: 1 no throw, 2 wrong exception, 3 wrong log record, 4
// a record where none was expected.
TEST(ThreadPriorityTest, RefusedTimeCriticalIsLoggedAtDebugAndIgnored) {
    test::ChildProcess child([](test::ChildProcess::Channel&) {
        if (!dropPriorityPrivileges()) {
            return kCannotDropPrivileges;
        }
        try {
            impl::QVBaseImpl::setPriorityOfCurrentThread(impl::QVBaseImpl::priorityTimeCritical);
            return 1;
        } catch (const QVException& e) {
            if (std::string(e.what()) != "QVException" || e.code() != 0x8000) {
                return 2;
            }
        }
        ThreadExceptionRelay relay;
        test::ProbeImpl probe("SessionSocket", &relay);
        test::LogCapture capture;
        probe.setThreadPriority(impl::QVBaseImpl::priorityTimeCritical);
        const auto records = capture.records();
        if (records.size() != 1 || records[0].severity != logging::debug ||
            records[0].message != "Couldn't set priority of thread SessionSocket: QVException") {
            return 3;
        }
        // Lowest and normal need no privileges.
        capture.clear();
        probe.setThreadPriority(impl::QVBaseImpl::priorityLowest);
        probe.setThreadPriority(impl::QVBaseImpl::priorityNormal);
        // A raw value cast to the priority type must also be accepted without leaving a record.
        probe.setThreadPriority(static_cast<Priority>(5));
        return capture.records().empty() ? 0 : 4;
    });
    const int code = child.wait();
    if (code == kCannotDropPrivileges) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace talvo
