#include "server/SessionReadPool.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LoopbackTcp.h"
#include "support/SessionFrames.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// The read pool over a real connection, driven the way the session's read does it.
struct PoolOnLoopback {
    PoolOnLoopback() {
        IOTimeouts timeouts;
        timeouts.deadline = 50ms;
        timeouts.giveUp = 2000ms;
        timeouts.pollStep = 1ms;
        pair = std::make_unique<test::LoopbackPair>(timeouts);
        pool = std::make_unique<SessionReadPool>(pair->server);
    }
    // As the session does: the closed socket ends the queued reads, so the pool goes at once.
    ~PoolOnLoopback() {
        boost::system::error_code ignored;
        pair->server->socket().close(ignored);
    }

    // One read call: release, refill, process. Notes the most buffers one call dropped.
    void readOnce() {
        pool->release(queue, engine.temporaryBuffers());
        pool->refill();
        const std::size_t before = pool->bufferCount();
        boost::exception_ptr failure;
        ASSERT_TRUE(pool->process(engine, queue, failure));
        ASSERT_FALSE(failure);
        if (pool->bufferCount() < before) {
            mostDropped = std::max(mostDropped, before - pool->bufferCount());
        }
    }

    // Sends one echo request and reads until it has been decoded; returns its queue position.
    std::size_t deliver(uint16_t reference) {
        std::vector<uint8_t> wire;
        test::appendFrame(wire, 17, reference, "", {});
        pair->send(wire);
        const auto stop = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < stop) {
            readOnce();
            if (!queue.empty() && queue.back().reference == reference) {
                return queue.size() - 1;
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "message " << reference << " did not arrive";
        return 0;
    }

    std::unique_ptr<test::LoopbackPair> pair;
    std::unique_ptr<SessionReadPool> pool;
    StateEngineRD_SessionRaw engine;
    SessionRequestQueue queue;
    std::size_t mostDropped = 0;
};

TEST(SessionReadPoolTest, GrowsWhileBuffersAreHeldAndShedsOneSurplusBufferPerRead) {
    PoolOnLoopback p;
    p.readOnce();
    ASSERT_EQ(SessionReadPool::kReadTarget + 1, p.pool->bufferCount());
    EXPECT_EQ(SessionReadPool::kReadTarget + 1, p.pool->pendingCount());
    for (std::size_t i = 0; i < p.pool->bufferCount(); ++i) {
        EXPECT_EQ(SessionReadPool::kReadPending, p.pool->state(i));
    }

    // Unprocessed messages hold their buffers; the pool adds buffers to keep 13 reads queued.
    constexpr std::size_t kHeldBuffers = 5;
    std::set<uint16_t> held;
    for (uint16_t reference = 0; reference < kHeldBuffers; ++reference) {
        held.insert(p.queue[p.deliver(reference)].bufferIndex);
        p.readOnce();
        EXPECT_EQ(SessionReadPool::kReadTarget + 1, p.pool->pendingCount());
    }
    ASSERT_EQ(kHeldBuffers, held.size());  // one read per message
    EXPECT_EQ(SessionReadPool::kReadTarget + 1 + kHeldBuffers, p.pool->bufferCount());
    for (uint16_t index : held) {
        EXPECT_EQ(SessionReadPool::kHeld, p.pool->state(index));
    }

    // Once consumed, the surplus goes again, one buffer per read call, down to 14.
    for (SessionRawSeqRD_t& message : p.queue) {
        message.markProcessed();
    }
    for (uint16_t reference = 100;
         reference < 160 && p.pool->bufferCount() > SessionReadPool::kShrinkLimit; ++reference) {
        p.queue[p.deliver(reference)].markProcessed();
        p.readOnce();
    }
    EXPECT_EQ(SessionReadPool::kShrinkLimit, p.pool->bufferCount());
    EXPECT_EQ(1u, p.mostDropped);
    for (int i = 0; i < 5; ++i) {
        p.readOnce();
    }
    EXPECT_EQ(SessionReadPool::kShrinkLimit, p.pool->bufferCount());
    EXPECT_EQ(SessionReadPool::kReadTarget + 1, p.pool->pendingCount());
}

// Resident memory of this process in bytes.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(SessionReadPoolTest, IdleSessionsLeaveTheirQueuedReadBuffersUntouched) {
    // Eight idle sessions queue 8 x 13 MiB of receives; only bytes that arrive may make pages
    // resident (zero-filled buffers would add all 104 MiB).
    constexpr std::size_t kSessions = 8;
    std::vector<std::unique_ptr<PoolOnLoopback>> sessions;
    const std::size_t before = residentBytes();
    for (std::size_t i = 0; i < kSessions; ++i) {
        sessions.push_back(std::make_unique<PoolOnLoopback>());
        sessions.back()->readOnce();
        ASSERT_EQ(SessionReadPool::kReadTarget + 1, sessions.back()->pool->pendingCount());
    }
    const std::size_t grown = residentBytes() - std::min(before, residentBytes());
    EXPECT_LT(grown, 16u * 1024 * 1024) << grown / 1024 << " KiB for " << kSessions << " sessions";

    // The sessions still work: a request is decoded from the untouched buffers.
    for (std::size_t i = 0; i < kSessions; ++i) {
        const std::size_t position = sessions[i]->deliver(static_cast<uint16_t>(i + 1));
        EXPECT_EQ(i + 1, sessions[i]->queue[position].reference);
    }
}

}  // namespace
}  // namespace talvo
