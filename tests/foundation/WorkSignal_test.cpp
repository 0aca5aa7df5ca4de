#include "foundation/WorkSignal.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A wake that came while the worker was busy is kept for its next wait, and only for that one.
TEST(WorkSignal, AWakeBeforeTheWaitEndsTheNextWaitOnly) {
    WorkSignal signal;
    signal.notify();
    signal.notify();
    EXPECT_TRUE(signal.waitFor(60s));
    const auto start = Clock::now();
    EXPECT_FALSE(signal.waitFor(20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
}

// A worker asleep is woken by another thread long before its limit.
TEST(WorkSignal, AWakeFromAnotherThreadEndsTheWait) {
    WorkSignal signal;
    std::thread waker([&] {
        std::this_thread::sleep_for(10ms);
        signal.notify();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(signal.waitFor(60s));
    EXPECT_LT(Clock::now() - start, 30s);
    waker.join();
}

}  // namespace
}  // namespace talvo
