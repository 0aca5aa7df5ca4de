/*
 * Checks `ThreadClass` through a `ProbeImpl` that counts its pre, run and post hooks. The tests
 * cover the lifecycle flags across `start` and `stop`, a thread whose impl has already been
 * released, a join that times out while a failed body is blocked in `ThreadExceptionRelay`, and
 * loop statistics that count only after they are enabled. `waitUntil` polls for the asynchronous
 * changes.
 */
#include "foundation/ThreadClass.h"

#include <gtest/gtest.h>

#include "ThreadTestSupport.h"
#include "foundation/QVException.h"
#include "foundation/ThreadExceptionRelay.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::ProbeImpl;
using test::waitUntil;

TEST(ThreadClassTest, FlagsFollowTheLifecycle) {
    ThreadExceptionRelay relay;
    auto impl = std::make_shared<ProbeImpl>("Plain", &relay);
    ThreadClass thread(impl, "Plain", &relay);
    // A thread that was never started reports itself terminated but not stopped.
    EXPECT_TRUE(thread.isTerminated());
    EXPECT_FALSE(thread.isStopped());
    EXPECT_FALSE(thread.hasError());

    thread.start();
    EXPECT_FALSE(thread.isTerminated());
    ASSERT_TRUE(waitUntil([&] { return impl->events->run > 0; }));
    thread.start();  // a second start has no effect
    thread.stop();
    ASSERT_TRUE(waitUntil([&] { return thread.isTerminated(); }));
    // After `stop` the thread is both terminated and stopped, and pre and post each ran exactly
    // once despite the second `start`.
    EXPECT_TRUE(thread.isStopped());
    EXPECT_FALSE(thread.hasError());
    EXPECT_EQ(impl->events->pre, 1);
    EXPECT_EQ(impl->events->post, 1);
}

TEST(ThreadClassTest, OwnerGoneBeforeTheBodyRunsEndsQuietly) {
    ThreadExceptionRelay relay;
    auto events = std::shared_ptr<test::ProbeEvents>();
    std::unique_ptr<ThreadClass> thread;
    {
        auto impl = std::make_shared<ProbeImpl>("Gone", &relay);
        events = impl->events;
        thread = std::make_unique<ThreadClass>(impl, "Gone", &relay);
    }
    thread->start();
    ASSERT_TRUE(waitUntil([&] { return thread->isTerminated(); }));
    EXPECT_EQ(events->pre, 0);
    EXPECT_FALSE(thread->hasError());
}

TEST(ThreadClassTest, JoinTimeOutIsLoggedAndDestructionGoesOn) {
    ThreadExceptionRelay relay;
    // Filling the relay's slot first makes the body's own exception wait in `post` until the
    // parent takes.
    relay.post(boost::copy_exception(QVException("occupies the slot")));
    auto impl = std::make_shared<ProbeImpl>(
        "Blocker", &relay, [](ProbeImpl&) { QV_THROW(QVNotFoundException("second")); });
    auto thread =
        std::make_unique<ThreadClass>(impl, "Blocker", &relay, std::chrono::milliseconds(50));
    thread->start();
    // The failed body now waits in post until the parent takes the first exception.
    ASSERT_TRUE(waitUntil([&] { return thread->hasError(); }));

    test::LogCapture capture;
    thread.reset();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, logging::error);
    const std::string& text = records[0].message;
    EXPECT_EQ(text.rfind("Severe error: Could not join thread Blocker with id ", 0), 0u) << text;
    // The message must start with the fixed text and end with ". Timeout."; the thread id in
    // between is not checked.
    EXPECT_EQ(text.substr(text.size() - 10), ". Timeout.") << text;

    // The abandoned worker finishes safely once the parent takes.
    boost::exception_ptr taken;
    // Taking the first exception frees the slot, so the worker can post `second` and finish.
    ASSERT_TRUE(relay.take(taken));
    ASSERT_TRUE(waitUntil([&] { return relay.take(taken); }));
    EXPECT_THROW(boost::rethrow_exception(taken), QVNotFoundException);
    // A use count back to 1 shows that the abandoned worker released its reference to the impl.
    ASSERT_TRUE(waitUntil([&] { return impl.use_count() == 1; }));
}

TEST(ThreadClassTest, LoopStatisticsCountOnlyWhenEnabled) {
    ThreadExceptionRelay relay;
    auto impl = std::make_shared<ProbeImpl>("Counted", &relay);
    ThreadClass thread(impl, "Counted", &relay);
    EXPECT_EQ(thread.loopStatistics().name(), "Counted");
    EXPECT_FALSE(thread.loopStatistics().isEnabled());
    thread.start();
    ASSERT_TRUE(waitUntil([&] { return impl->events->run >= 3; }));
    // While statistics are disabled the loop count stays 0, even after three runs.
    EXPECT_EQ(thread.loopStatistics().loopCount(), 0u);

    thread.loopStatistics().setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return thread.loopStatistics().loopCount() >= 3; }));
    EXPECT_GT(thread.loopStatistics().maxPeriodMicroseconds(), 0u);
    thread.stop();
    ASSERT_TRUE(waitUntil([&] { return thread.isTerminated(); }));
}

}  // namespace
}  // namespace talvo
