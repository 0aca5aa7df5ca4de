#include "foundation/ThreadExceptionRelay.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ThreadTestSupport.h"
#include "foundation/QVException.h"
#include "support/ThreadPause.h"

namespace talvo {
namespace {

using test::waitUntil;

boost::exception_ptr make(const std::string& text) {
    return boost::copy_exception(QVException(text));
}

std::string textOf(const boost::exception_ptr& exception) {
    try {
        boost::rethrow_exception(exception);
    } catch (const QVException& e) {
        return e.what();
    } catch (...) {
    }
    return "?";
}

// Posts from its own thread and reports when post has returned.
struct Poster {
    Poster(ThreadExceptionRelay& relay, boost::exception_ptr exception)
        : thread([&relay, exception, this] {
              tid = test::currentThreadId();
              relay.post(exception);
              returned = true;
          }) {}
    ~Poster() { thread.join(); }
    // Whether the poster is blocked in post.
    bool waits() const { return tid != 0 && !returned && test::threadSleeps(tid); }
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread thread;
};

TEST(ThreadExceptionRelayTest, TakeHandsOverThePostedExceptionOnce) {
    ThreadExceptionRelay relay;
    boost::exception_ptr taken;
    EXPECT_FALSE(relay.take(taken));
    EXPECT_FALSE(taken);

    relay.post(make("first"));
    ASSERT_TRUE(relay.take(taken));
    EXPECT_EQ(textOf(taken), "first");
    boost::exception_ptr again;
    EXPECT_FALSE(relay.take(again));
    EXPECT_FALSE(again);
}

TEST(ThreadExceptionRelayTest, SecondPosterWaitsUntilTheFirstIsTaken) {
    ThreadExceptionRelay relay;
    relay.post(make("first"));
    Poster second(relay, make("second"));
    // The slot is full: the second poster must still be waiting after a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(second.returned);

    boost::exception_ptr taken;
    ASSERT_TRUE(relay.take(taken));
    EXPECT_EQ(textOf(taken), "first");
    ASSERT_TRUE(waitUntil([&] { return second.returned.load(); }));
    ASSERT_TRUE(relay.take(taken));
    EXPECT_EQ(textOf(taken), "second");
    EXPECT_FALSE(relay.take(taken));
}

// Taking with a limit waits for the next of the posters that wait for the slot, and only while
// one waits.
TEST(ThreadExceptionRelayTest, TakeWithALimitWaitsForAWaitingPosterOnly) {
    using std::chrono::steady_clock;
    constexpr std::chrono::seconds kLimit{60};
    ThreadExceptionRelay relay;
    boost::exception_ptr taken;
    const auto begin = steady_clock::now();
    EXPECT_FALSE(relay.take(taken, kLimit));
    EXPECT_LT(steady_clock::now() - begin, kLimit / 2);  // no poster: nothing to wait for

    relay.post(make("first"));
    Poster second(relay, make("second"));
    ASSERT_TRUE(waitUntil([&] { return second.waits(); }));
    ASSERT_TRUE(relay.take(taken, kLimit));
    EXPECT_EQ(textOf(taken), "first");
    // The second poster fills the slot once woken; the take waits for that moment only.
    ASSERT_TRUE(relay.take(taken, kLimit));
    EXPECT_EQ(textOf(taken), "second");
    ASSERT_TRUE(waitUntil([&] { return second.returned.load(); }));
    EXPECT_FALSE(relay.take(taken, kLimit));
    EXPECT_LT(steady_clock::now() - begin, kLimit / 2);
}

TEST(ThreadExceptionRelayTest, SetStopReleasesWaitingPostersAndDropsLaterPosts) {
    ThreadExceptionRelay relay;
    relay.post(make("pending"));
    {
        Poster waiting(relay, make("dropped while waiting"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        relay.setStop();
        ASSERT_TRUE(waitUntil([&] { return waiting.returned.load(); }));
    }
    EXPECT_TRUE(relay.isStopped());
    relay.post(make("dropped after stop"));  // returns at once

    boost::exception_ptr taken;
    ASSERT_TRUE(relay.take(taken));  // what was pending before stop stays takeable
    EXPECT_EQ(textOf(taken), "pending");
    EXPECT_FALSE(relay.take(taken));
}

TEST(ThreadExceptionRelayTest, ManyPostersAreHandedOverOneByOne) {
    ThreadExceptionRelay relay;
    constexpr int kPosters = 8;
    std::vector<std::unique_ptr<Poster>> posters;
    for (int i = 0; i < kPosters; ++i) {
        posters.push_back(std::make_unique<Poster>(relay, make(std::to_string(i))));
    }
    std::set<std::string> seen;
    ASSERT_TRUE(waitUntil([&] {
        boost::exception_ptr taken;
        if (relay.take(taken)) {
            seen.insert(textOf(taken));
        }
        return seen.size() == kPosters;
    }));
    posters.clear();
    boost::exception_ptr taken;
    EXPECT_FALSE(relay.take(taken));
}

}  // namespace
}  // namespace talvo
