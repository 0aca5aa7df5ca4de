/*
 * Checks `HandlerMemory`, a single reusable block of `kBlockSize` bytes for handler allocations,
 * by counting heap allocations. A request is served from the block while the block is free and
 * fits the size. Otherwise it comes from the heap. The second test shows that starting TCP reads
 * and writes, once sized, takes nothing from the heap.
 */
#include "io/HandlerMemory.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/IOBuffer_TCPIP.h"
#include "support/HeapCount.h"
#include "support/LoopbackTcp.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::heapAllocations;

TEST(HandlerMemoryTest, OneBlockServesOperationsInTurnAndTheRestGoesToTheHeap) {
    HandlerMemory memory;
    const uint64_t before = heapAllocations();
    void* first = memory.allocate(200);
    EXPECT_EQ(before, heapAllocations());
    void* whileTaken = memory.allocate(200);  // the block is still taken
    // One byte over `kBlockSize` must go to the heap even though the block would otherwise be
    // taken anyway.
    void* tooLarge = memory.allocate(HandlerMemory::kBlockSize + 1);
    // Two heap allocations: the one made while the block was taken and the one too large.
    EXPECT_EQ(before + 2, heapAllocations());
    EXPECT_NE(first, whileTaken);
    EXPECT_NE(first, tooLarge);
    memory.deallocate(whileTaken);
    memory.deallocate(tooLarge);
    memory.deallocate(first);

    // After the block is freed, a request of exactly `kBlockSize` gets the same block, so the
    // limit is inclusive.
    void* again = memory.allocate(HandlerMemory::kBlockSize);
    EXPECT_EQ(first, again);
    EXPECT_EQ(before + 2, heapAllocations());
    memory.deallocate(again);
}

// The streaming path starts a receive or send per buffer and pass: once the buffers have their
// storage, starting one takes nothing from the heap.
TEST(HandlerMemoryTest, StartingTransfersAllocatesNothing) {
    using ReadBuffer = ReadBuffer_TCPIP<ProtocolSessionRaw, HardwareTCPIP>;
    using WriteBuffer = WriteBuffer_TCPIP<ProtocolSessionRaw, HardwareTCPIP>;

    test::LoopbackPair pair;
    ReadBuffer reader;
    reader.setHandle(pair.server);
    reader.setCapacity(64);
    WriteBuffer writer;
    writer.setHandle(pair.server);
    std::string text = "to the client";
    std::vector<boost::asio::mutable_buffer> list{boost::asio::buffer(&text[0], text.size())};

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const uint64_t before = heapAllocations();
        reader.readAsync(64);
        writer.writeAsync(list);
        const uint64_t started = heapAllocations() - before;
        // Round 0 is skipped because its first `readAsync` and `writeAsync` create the handler
        // storage.
        if (round > 0) {  // the first round sizes the storage
            EXPECT_EQ(0u, started);
        }

        pair.send(std::string("request"));
        reader.waitAsync();
        writer.waitAsync();
        EXPECT_EQ("request",
                  std::string(reinterpret_cast<const char*>(reader.data() + reader.position()),
                              reader.size()));
        EXPECT_EQ(text.size(), pair.receive(text.size(), 2000ms).size());
    }
}

}  // namespace
}  // namespace talvo
