// The loop wake: a notify wakes the next wait, a clear readies it for the next notify, and no
// notify is lost to a clear that runs at the same moment.
#include "io/LoopWake.h"

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

bool readable(const LoopWake& wake) {
    pollfd watched{wake.descriptor(), POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

TEST(LoopWakeTest, ANotifyWakesTheNextWaitUntilCleared) {
    LoopWake wake;
    ASSERT_GE(wake.descriptor(), 0);
    EXPECT_FALSE(readable(wake));
    wake.notify();
    wake.notify();
    EXPECT_TRUE(readable(wake));
    wake.clear();
    EXPECT_FALSE(readable(wake));
    wake.clear();  // nothing to clear
    EXPECT_FALSE(readable(wake));
    wake.notify();
    EXPECT_TRUE(readable(wake));
}

// A clear on the waiting thread against a notify on another, 200,000 times over: a row of
// wakes is notified (their waits were woken), then one thread clears the row while the other
// notifies it, both in the same order, so each pair meets at about the same moment. Whatever
// the interleaving, a notify made after both is readable: no race may leave a wake in a state
// where notifies write nothing, and a clear after it leaves nothing behind.
TEST(LoopWakeTest, ANotifyRacingAClearIsNeverLost) {
    constexpr int kRow = 100;
    constexpr int kRounds = 2'000;
    std::vector<LoopWake> wakes(kRow);
    std::atomic<int> started{-1};
    std::atomic<int> finished{-1};
    std::thread notifier([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (started.load(std::memory_order_acquire) < round) {
            }
            for (LoopWake& wake : wakes) {
                wake.notify();
            }
            finished.store(round, std::memory_order_release);
        }
    });
    int lost = 0;
    int stuck = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (LoopWake& wake : wakes) {
            wake.notify();
        }
        started.store(round, std::memory_order_release);
        for (LoopWake& wake : wakes) {
            wake.clear();
        }
        while (finished.load(std::memory_order_acquire) < round) {
        }
        for (LoopWake& wake : wakes) {
            wake.notify();
            lost += readable(wake) ? 0 : 1;
            wake.clear();
            stuck += readable(wake) ? 1 : 0;
        }
    }
    notifier.join();
    EXPECT_EQ(lost, 0) << "of " << kRow * kRounds << " trials";
    EXPECT_EQ(stuck, 0) << "of " << kRow * kRounds << " trials";
}

}  // namespace
}  // namespace talvo
