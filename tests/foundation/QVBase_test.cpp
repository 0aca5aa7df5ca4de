/*
 * Tests the worker-thread base through the test helpers ProbeFacade and ProbeImpl. A facade owns
 * an impl whose thread runs a pre hook once, a run hook repeatedly until stopped, then a post hook
 * once, and records each count in shared events. The tests cover start and stop order, thread
 * naming, parent and child trees built with addChild, and how failures are flagged. They also
 * check that errors reach the parent's ThreadExceptionRelay with I/O exceptions wrapped, that an
 * impl is destroyed on its worker thread once its facade is dropped, and class-data logging and
 * priority. waitUntil waits for a condition and reports whether it came true, so timing does not
 * decide the results.
 */
#include "foundation/QVBase.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ThreadTestSupport.h"
#include "foundation/QVException.h"
#include "foundation/ThreadExceptionRelay.h"
#include "platform/ThreadControl.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::ProbeFacade;
using test::ProbeImpl;
using test::waitUntil;

// The hooks follow ProbeImpl's order: run, post, then pre. A probe with only a pre hook therefore
// needs two empty hooks before it.
std::shared_ptr<ProbeFacade> makeProbe(const std::string& name, ThreadExceptionRelay* relay,
                                       ProbeImpl::Hook onRun = {}, ProbeImpl::Hook onPost = {},
                                       ProbeImpl::Hook onPre = {}) {
    return std::make_shared<ProbeFacade>(std::make_shared<ProbeImpl>(
        name, relay, std::move(onRun), std::move(onPost), std::move(onPre)));
}

// A gate a hook can wait at until the test opens it.
struct Gate {
    // The shared future is taken from the promise when the gate is built, so any number of threads
    // can wait. open may be called only once.
    std::promise<void> promise;
    std::shared_future<void> future{promise.get_future().share()};
    void open() { promise.set_value(); }
    void wait() const { future.wait(); }
};

class QVBaseTest : public ::testing::Test {
  protected:
    ThreadExceptionRelay relay;
};

TEST_F(QVBaseTest, RunsPreOnceRunRepeatedlyAndPostOnce) {
    auto probe = makeProbe("Worker", &relay);
    const auto& events = *probe->events;
    // isAlive means not yet stopped, not that a thread exists, so a probe that was never started
    // is both finished and alive.
    EXPECT_TRUE(probe->isFinished());  // not started yet: no thread running
    EXPECT_TRUE(probe->isAlive());
    EXPECT_FALSE(probe->hasError());

    probe->start();
    EXPECT_FALSE(probe->isFinished());
    // At least five run passes while pre stays at one shows that run repeats and pre does not.
    ASSERT_TRUE(waitUntil([&] { return events.run >= 5; }));
    EXPECT_EQ(events.pre, 1);
    EXPECT_EQ(events.post, 0);

    probe->stop();
    // stop clears the alive flag at once, while the thread may still be running post, so finishing
    // is awaited separately.
    EXPECT_FALSE(probe->isAlive());
    ASSERT_TRUE(waitUntil([&] { return probe->isFinished(); }));
    EXPECT_EQ(events.pre, 1);
    EXPECT_EQ(events.post, 1);
    EXPECT_FALSE(probe->hasError());
    boost::exception_ptr nothing;
    // A clean run sends nothing to the relay.
    EXPECT_FALSE(relay.take(nothing));
}

TEST_F(QVBaseTest, StopBeforeStartNeverCreatesAThread) {
    auto probe = makeProbe("Worker", &relay);
    // Stopping first makes the later start create no thread, so neither pre nor post ever runs.
    probe->stop();
    probe->start();
    EXPECT_TRUE(probe->isFinished());
    EXPECT_FALSE(probe->isAlive());
    // Allows time for a thread that was started by mistake to show up in the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(probe->events->pre, 0);
    EXPECT_EQ(probe->events->post, 0);
}

TEST_F(QVBaseTest, WorkerThreadCarriesItsName) {
    std::promise<std::string> name;
    // The pre hook reads the thread's name from inside the worker thread and hands it back through
    // the promise.
    auto probe = makeProbe("DeviceListenerThread", &relay, {}, {},
                           [&](ProbeImpl&) { name.set_value(platform::currentThreadName()); });
    probe->start();
    auto future = name.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "DeviceListenerT");  // cut to the kernel's 15 characters
    probe->stop();
    ASSERT_TRUE(waitUntil([&] { return probe->isFinished(); }));
}

TEST_F(QVBaseTest, StopOnParentStopsAndFinishesTheWholeTree) {
    ThreadExceptionRelay childRelay;
    Gate gate;
    // The parent is built from its impl directly so that the test can call addChild on that impl.
    auto parentImpl = std::make_shared<ProbeImpl>("Parent", &relay);
    ProbeFacade parent(parentImpl);
    auto child = makeProbe("Child", &childRelay);
    // The grandchild's post blocks at the gate, which keeps its branch of the tree from finishing.
    auto grandchild = makeProbe("Grandchild", &childRelay, {}, [&](ProbeImpl&) { gate.wait(); });
    auto childImpl = std::make_shared<ProbeImpl>("Child2", &childRelay);
    auto child2 = std::make_shared<ProbeFacade>(childImpl);

    parent.start();
    parentImpl->addChild(child);  // started by addChild
    // The grandchild hangs under the impl of child2, not under child.
    childImpl->addChild(grandchild);
    parentImpl->addChild(child2);
    ASSERT_TRUE(waitUntil([&] {
        return child->events->run > 0 && grandchild->events->run > 0 && child2->events->run > 0;
    }));

    // A single stop on the parent marks every descendant as not alive at once.
    parent.stop();
    EXPECT_FALSE(parent.isAlive());
    EXPECT_FALSE(child->isAlive());
    EXPECT_FALSE(grandchild->isAlive());
    // Everything but the grandchild, held in its post, winds down.
    ASSERT_TRUE(waitUntil([&] {
        return parentImpl->events->post == 1 && child->events->post == 1 &&
               grandchild->events->post == 1;
    }));
    ASSERT_TRUE(waitUntil([&] { return child->isFinished(); }));
    // child2 cannot finish while its grandchild sits in post, and the parent in turn waits for
    // child2.
    EXPECT_FALSE(child2->isFinished());
    EXPECT_FALSE(parent.isFinished());

    // Opening the gate lets the grandchild finish, then child2, then the parent.
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return parent.isFinished(); }));
    EXPECT_TRUE(grandchild->isFinished());
    for (const auto* events : {parentImpl->events.get(), child->events.get(),
                               grandchild->events.get(), child2->events.get()}) {
        EXPECT_EQ(events->pre, 1);
        EXPECT_EQ(events->post, 1);
    }
    boost::exception_ptr nothing;
    // Stopping the tree sends nothing to the children's relay.
    EXPECT_FALSE(childRelay.take(nothing));
}

// Points at the QV_THROW line two lines below, so the test can match the source line in the logged
// text.
constexpr int kChildThrowLine = __LINE__ + 2;
void throwTimeout(ProbeImpl&) {
    QV_THROW(QVIOTimeoutException(121u));
}

TEST_F(QVBaseTest, FailingChildReachesParentRelayAsDeviceExceptionAndIsPruned) {
    ThreadExceptionRelay childRelay;  // the parent's relay for its children
    auto parentImpl = std::make_shared<ProbeImpl>("Parent", &relay);
    ProbeFacade parent(parentImpl);
    std::weak_ptr<ProbeFacade> watchedChild;
    std::weak_ptr<ProbeFacade> watchedGrandchild;
    std::shared_ptr<test::ProbeEvents> childEvents;
    std::shared_ptr<test::ProbeEvents> grandchildEvents;
    Gate ready;  // outlives the child's worker, which waits at it
    {
        // The child's run hook waits until the grandchild is running and then throws an I/O
        // timeout.
        auto childImpl = std::make_shared<ProbeImpl>("Child", &childRelay, [&](ProbeImpl& self) {
            ready.wait();
            throwTimeout(self);
        });
        auto child = std::make_shared<ProbeFacade>(childImpl);
        auto grandchild = makeProbe("Grandchild", &childRelay);
        // The events are held in separate shared pointers so their counts can be read after the
        // probes themselves are destroyed.
        childEvents = child->events;
        grandchildEvents = grandchild->events;
        // The weak pointers show when the last strong references, held by the tree, have gone.
        watchedChild = child;
        watchedGrandchild = grandchild;
        parent.start();
        parentImpl->addChild(child);
        childImpl->addChild(grandchild);
        ASSERT_TRUE(waitUntil([&] { return grandchildEvents->run > 0; }));
        // Leaving the block drops the test's own references, so only the parent and the workers
        // keep the child and grandchild alive.
        ready.open();
    }

    boost::exception_ptr taken;
    // The failure arrives on the relay the children were given, not on the parent's own relay.
    ASSERT_TRUE(waitUntil([&] { return childRelay.take(taken); }));
    try {
        // The bare I/O catch comes first, so an unwrapped I/O exception is reported as a failure
        // rather than matched by a later handler.
        boost::rethrow_exception(taken);
    } catch (const QVIOException&) {
        ADD_FAILURE() << "the parent must not see a bare I/O exception";
    } catch (const QVDeviceException& e) {
        EXPECT_STREQ(e.what(), "QVIOException with status code: 121");
        // The wrapper keeps the I/O message but carries code 0x8000, and the original timeout is
        // attached to it as the nested exception.
        EXPECT_EQ(e.code(), 0x8000);
        const boost::exception_ptr* nested =
            boost::get_error_info<boost::errinfo_nested_exception>(e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(boost::rethrow_exception(*nested), QVIOTimeoutException);
    }
    // The log names the I/O failure and where it was raised.
    const std::string text = exceptionToString(taken);
    // The text describes the innermost nested exception, so it starts with the I/O message and
    // points at the throwing line. rfind at position 0 tests for a prefix.
    EXPECT_EQ(text.rfind("Exception: QVIOException with status code: 121\nSource: ", 0), 0u)
        << text;
    EXPECT_NE(text.find("QVBase_test.cpp(" + std::to_string(kChildThrowLine) + ")"),
              std::string::npos)
        << text;

    // The parent stops the failed child's subtree and drops the child once it has finished.
    ASSERT_TRUE(waitUntil([&] { return watchedChild.expired() && watchedGrandchild.expired(); }));
    EXPECT_EQ(childEvents->post, 0);  // the failure skipped post
    EXPECT_EQ(grandchildEvents->post, 1);
    // The child's failure leaves the parent running and without an error flag.
    EXPECT_TRUE(parent.isAlive());
    EXPECT_FALSE(parent.hasError());

    parent.stop();
    ASSERT_TRUE(waitUntil([&] { return parent.isFinished(); }));
}

TEST_F(QVBaseTest, FailureFlagsAndWhatReachesTheRelay) {
    const struct {
        const char* name;
        ProbeImpl::Hook onPre;
        ProbeImpl::Hook onRun;
        ProbeImpl::Hook onPost;
        std::function<void(const boost::exception_ptr&)> check;
    } cases[] = {
        {"QVException other than I/O passes unchanged",
         {},
         [](ProbeImpl&) { QV_THROW(QVNotFoundException("no such node")); },
         {},
         [](const boost::exception_ptr& e) {
             EXPECT_THROW(boost::rethrow_exception(e), QVNotFoundException);
         }},
        {"std exception passes unchanged",
         {},
         [](ProbeImpl&) { throw std::runtime_error("plain"); },
         {},
         [](const boost::exception_ptr& e) {
             EXPECT_THROW(boost::rethrow_exception(e), std::runtime_error);
             EXPECT_EQ(exceptionToString(e), "Exception: plain");
         }},
        {"I/O failure in pre is translated",
         [](ProbeImpl&) { QV_THROW(QVIOConnectionResetException("reset")); },
         {},
         {},
         [](const boost::exception_ptr& e) {
             EXPECT_THROW(boost::rethrow_exception(e), QVDeviceException);
             EXPECT_EQ(exceptionToString(e).rfind("Exception: reset\nSource: ", 0), 0u);
         }},
        {"I/O failure in post is translated",
         {},
         [](ProbeImpl& self) { self.stop(); },
         [](ProbeImpl&) { QV_THROW(QVIOSizeException("short")); },
         [](const boost::exception_ptr& e) {
             EXPECT_THROW(boost::rethrow_exception(e), QVDeviceException);
         }},
    };
    // Each case gets its own relay, so nothing left over from one case can be taken in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadExceptionRelay parentRelay;
        auto probe = std::make_shared<ProbeFacade>(
            std::make_shared<ProbeImpl>("Failing", &parentRelay, c.onRun, c.onPost, c.onPre));
        probe->start();
        boost::exception_ptr taken;
        ASSERT_TRUE(waitUntil([&] { return parentRelay.take(taken); }));
        c.check(taken);
        ASSERT_TRUE(waitUntil([&] { return probe->isFinished(); }));
        // After a failure in any hook, hasError is set and the probe no longer counts as alive.
        EXPECT_TRUE(probe->hasError());
        EXPECT_FALSE(probe->isAlive());
    }
}

TEST_F(QVBaseTest, DroppedFacadeEndsItsWorkerOnTheWorkerThread) {
    auto probe = makeProbe("Orphan", &relay);
    const auto events = probe->events;
    probe->start();
    ASSERT_TRUE(waitUntil([&] { return events->run >= 2; }));

    probe.reset();  // the worker now holds the last reference

    // With the last reference gone, the worker runs post and then destroys the impl on its own
    // thread.
    ASSERT_TRUE(waitUntil([&] { return events->destroyed.load(); }));
    EXPECT_EQ(events->post, 1);
    std::lock_guard<std::mutex> lock(events->mutex);
    // destroyedOn and workerId are written by the worker, so they are read under the events mutex.
    EXPECT_EQ(events->destroyedOn, events->workerId);
    boost::exception_ptr nothing;
    EXPECT_FALSE(relay.take(nothing));
}

TEST_F(QVBaseTest, DroppedParentTakesItsChildrenDownWithIt) {
    auto parentImpl = std::make_shared<ProbeImpl>("Parent", &relay);
    auto parent = std::make_shared<ProbeFacade>(parentImpl);
    auto childEvents = std::shared_ptr<test::ProbeEvents>();
    {
        auto child = makeProbe("Child", &relay);
        childEvents = child->events;
        parent->start();
        parentImpl->addChild(child);
    }
    const auto parentEvents = parentImpl->events;
    // Drops the test's direct reference, so only the facade and the worker keep the parent impl
    // alive.
    parentImpl.reset();
    ASSERT_TRUE(waitUntil([&] { return childEvents->run > 0; }));
    // No stop: the parent's worker notices it holds the last reference, winds down and
    // releases its children, whose workers then hold the last references to them.
    parent.reset();
    // Both impls are destroyed, the child's after the parent released it.
    ASSERT_TRUE(waitUntil([&] { return parentEvents->destroyed && childEvents->destroyed; }));
    EXPECT_EQ(childEvents->post, 1);
}

TEST_F(QVBaseTest, LogClassDataWritesTheWholeTree) {
    auto parentImpl = std::make_shared<ProbeImpl>("Parent", &relay);
    ProbeFacade parent(parentImpl);
    ThreadExceptionRelay childRelay;
    parentImpl->addChild(makeProbe("ChildA", &childRelay));
    parentImpl->addChild(makeProbe("ChildB", &childRelay));

    test::LogCapture capture;
    parent.logClassData();
    const auto records = capture.records();
    // Seven records per class: one block for the parent and one for each of its two children.
    ASSERT_EQ(records.size(), 21u);
    for (const auto& record : records) {
        EXPECT_EQ(record.severity, logging::status);
    }
    const char* const expected[] = {
        "-- Class Log Data Start -----------------------------",
        "Class name:     Parent",
        "Children:       2",
        "Flags: Illegal: 0",
        "       Stopped: 0",  // the children run
        "       Running: 1",
        "-- Class Log Data End   -----------------------------",
        "-- Class Log Data Start -----------------------------",
        "Class name:     ChildA",
        "Children:       0",
        "Flags: Illegal: 0",
        "       Stopped: 0",
        "       Running: 1",
        "-- Class Log Data End   -----------------------------",
    };
    // The parent's block comes first, then ChildA's, so the first fourteen records are fixed.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(records[i].message, expected[i]) << "record " << i;
    }
    // Record 15 is the second line of the third block, which holds ChildB's name.
    EXPECT_EQ(records[15].message, "Class name:     ChildB");

    parent.stop();
    ASSERT_TRUE(waitUntil([&] { return parent.isFinished(); }));
    capture.clear();
    // Called on the impl after the stop: the flags now read Stopped 1 and Running 0.
    parentImpl->logClassData();
    EXPECT_TRUE(capture.contains("       Stopped: 1"));
    EXPECT_TRUE(capture.contains("       Running: 0"));
}

TEST_F(QVBaseTest, IsAliveWithoutAThreadLogsAndAnswersFalse) {
    // An impl built without a facade or start never gets a thread.
    ProbeImpl orphan("NoThread", &relay);
    test::LogCapture capture;
    EXPECT_FALSE(orphan.isAlive());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, logging::error);
    EXPECT_EQ(records[0].message, "Warning: Tried to access an uninitialized thread.");
}

TEST_F(QVBaseTest, UnknownPriorityValueChangesNothing) {
    const int nice = platform::currentThreadNice();
    EXPECT_NO_THROW(
        impl::QVBaseImpl::setPriorityOfCurrentThread(static_cast<impl::QVBaseImpl::QVPriority>(5)));
    EXPECT_EQ(platform::currentThreadNice(), nice);
}

TEST_F(QVBaseTest, NormalPriorityOnAWorkerIsAccepted) {
    test::LogCapture capture;
    auto probe = makeProbe("Normal", &relay, {}, {}, [](ProbeImpl& self) {
        // Lowering first makes the return to normal a real change of the thread's priority, which
        // must not log a failure.
        self.setThreadPriority(impl::QVBaseImpl::priorityLowest);
        self.setThreadPriority(impl::QVBaseImpl::priorityNormal);
    });
    probe->start();
    ASSERT_TRUE(waitUntil([&] { return probe->events->run > 0; }));
    probe->stop();
    ASSERT_TRUE(waitUntil([&] { return probe->isFinished(); }));
    EXPECT_FALSE(capture.contains("Couldn't set priority"));
}

}  // namespace
}  // namespace talvo
