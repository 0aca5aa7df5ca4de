// Memory use of the framing decoder, measured by counting every operator new of this program:
// bounded whatever a client declares, and no allocation per small message in steady state.
#include "server/SessionFraming.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/SessionRequestQueue.h"
#include "support/HeapCount.h"
#include "support/SessionFrames.h"

namespace talvo {
namespace {

using Bytes = std::vector<uint8_t>;

// The allocations of this thread's code under test, from construction on.
class AllocationCount {
  public:
    AllocationCount() : start_(test::heapAllocations()) { test::heapLargestAllocation = 0; }
    std::size_t allocations() const { return test::heapAllocations() - start_; }
    std::size_t largest() const { return test::heapLargestAllocation.load(); }

  private:
    const uint64_t start_;
};

// Hands every message back as the read pool does once the consumer is done with it.
void releaseAll(StateEngineRD_SessionRaw& engine, SessionRequestQueue& queue) {
    while (!queue.empty()) {
        if (queue.front().bufferIndex >= kTemporaryBufferBase) {
            engine.temporaryBuffers().release(queue.front().bufferIndex);
        }
        queue.pop_front();
    }
}

TEST(SessionFramingMemoryTest, ADeclaredLengthAllocatesOnlyWhatArrives) {
    Bytes header;
    test::appendHeader(header, 31, 200u * 1024 * 1024, 1);  // below the cap
    test::appendU16(header, 4);
    header.insert(header.end(), {'/', 'a', '/', 'b'});
    const Bytes chunk(4096, 0x33);

    StateEngineRD_SessionRaw engine;
    SessionRequestQueue queue;
    AllocationCount count;
    engine.process(header.data(), header.size(), 0, queue);
    for (int i = 0; i < 16; ++i) {
        engine.process(chunk.data(), chunk.size(), static_cast<uint16_t>(i + 1), queue);
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(StateEngineRD_SessionRaw::kBlock, engine.state());
    // 64 KiB arrived: the collector may hold at most twice that.
    EXPECT_LE(count.largest(), 2u * 16 * 4096);
}

TEST(SessionFramingMemoryTest, AFrameAboveTheCapIsRefusedBeforeAnyAllocationForIt) {
    for (uint32_t declared : {kSessionMaxMessageLength + 1, 0xFFFFFFFFu}) {
        Bytes wire;
        test::appendHeader(wire, 15, declared, 1);
        wire.resize(wire.size() + 1000, 0x44);
        StateEngineRD_SessionRaw engine;
        SessionRequestQueue queue;
        AllocationCount count;
        EXPECT_TRUE(engine.process(wire.data(), wire.size(), 0, queue).protocolError);
        // Only the log record and the failure text are allocated.
        EXPECT_LT(count.largest(), 4096u);
    }
}

TEST(SessionFramingMemoryTest, SmallMessagesCostNoAllocationInSteadyState) {
    Bytes stream;
    for (int i = 0; i < 2000; ++i) {
        Bytes value(8, static_cast<uint8_t>(i));
        test::appendFrame(stream, 8, static_cast<uint16_t>(i), "/dev1234/demods/0/timeconstant",
                          value);
    }
    // Whole reads and reads cut every 4096 bytes (cut messages go through temporary buffers).
    for (std::size_t readSize : {stream.size(), std::size_t{4096}}) {
        SCOPED_TRACE(readSize);
        StateEngineRD_SessionRaw engine;
        SessionRequestQueue queue;
        auto pass = [&] {
            std::size_t decoded = 0;
            for (std::size_t at = 0; at < stream.size(); at += readSize) {
                const std::size_t length = std::min(readSize, stream.size() - at);
                engine.process(stream.data() + at, length, 0, queue);
                decoded += queue.size();
                releaseAll(engine, queue);
            }
            return decoded;
        };
        ASSERT_EQ(2000u, pass());  // warm-up: the queue's ring and the temporary slots grow
        AllocationCount count;
        EXPECT_EQ(2000u, pass());
        EXPECT_EQ(0u, count.allocations());
    }
}

}  // namespace
}  // namespace talvo
