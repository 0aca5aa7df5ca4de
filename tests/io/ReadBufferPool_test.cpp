#include "io/ReadBufferPool.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/StateEngineRD_Vorn.h"
#include "support/DevicePackets.h"
#include "support/LogCapture.h"
#include "support/MemoryReadBuffer.h"

namespace talvo::test {

// A receive the test completes by hand: pending from readAsync until waitAsync, finished once
// the test gives it its bytes.
class ScriptedBuffer : public MemoryReadBuffer {
  public:
    void setCapacity(uint64_t n) { capacity_ = n; }
    uint64_t capacity() const { return capacity_; }
    bool isPending() const { return pending_; }
    bool isFinished() const { return finished_; }
    bool readAsync(uint64_t) {
        pending_ = true;
        finished_ = false;
        ++reads;
        return false;
    }
    void complete(const std::vector<uint8_t>& bytes) {
        arrived_ = bytes;
        finished_ = true;
    }
    void waitAsync() {
        pending_ = false;
        fill(arrived_);
    }

    int polls = 0;
    int reads = 0;

  private:
    uint64_t capacity_ = 0;
    bool pending_ = false;
    bool finished_ = true;
    std::vector<uint8_t> arrived_;
};

std::size_t pollOneHandler(ScriptedBuffer& buffer) {
    ++buffer.polls;
    return 0;
}

namespace {

using TcpPool = ReadBufferPool<ScriptedBuffer, 32, 2>;
using UdpPool = ReadBufferPool<ScriptedBuffer, 512, 6>;

// The package that receive number `seq` carries: one block whose id is the number.
std::vector<uint8_t> packageOf(uint64_t seq) {
    return devicePackage(0, seq + 1, static_cast<uint16_t>(seq),
                         {{static_cast<uint16_t>(seq), 0, 0x100, countingBytes(8)}});
}

struct PoolFixture {
    int64_t now = 0;
    TcpPool pool{kPoolBufferSize, 10000000, [this] { return now; }};
    StateEngineRD_Vorn engine;
    std::vector<uint16_t> decoded;

    ScriptedBuffer& buffer(std::size_t i) { return pool.buffers()[i]; }
    void complete(std::size_t buffer, uint64_t seq) {
        this->buffer(buffer).complete(packageOf(seq));
    }
    // One process call; the ids of the records it gave.
    std::vector<uint16_t> step() {
        std::vector<Seq_t> out;
        pool.process(engine, out);
        std::vector<uint16_t> ids;
        for (const Seq_t& s : out) {
            ids.push_back(s.id);
            decoded.push_back(s.id);
        }
        return ids;
    }
    // Calls process until the pool has nothing more to give (bounded).
    void drain() {
        for (int i = 0; i < 100; ++i) {
            step();
        }
    }
};

std::vector<uint16_t> range(uint16_t from, uint16_t to) {
    std::vector<uint16_t> out;
    for (uint16_t i = from; i <= to; ++i) {
        out.push_back(i);
    }
    return out;
}

TEST(ReadBufferPoolTest, DecodesInStartOrder) {
    PoolFixture f;
    f.pool.startRead();
    f.complete(1, 1);
    f.complete(2, 2);
    EXPECT_TRUE(f.step().empty());
    IOStatistics stats = f.engine.getStatistics(IOPROTO_TCP);
    EXPECT_EQ(32u, stats.pending);  // receive 0 still heads the started ones
    EXPECT_EQ(1u, stats.processing);
    EXPECT_TRUE(f.step().empty());  // harvests 2, still waits for 0
    f.complete(0, 0);
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 2}), f.step());
    stats = f.engine.getStatistics(IOPROTO_TCP);
    EXPECT_EQ(29u, stats.pending);
    EXPECT_EQ(3u, stats.processing);

    // The decoded buffers are posted again, the others left alone.
    f.pool.startRead();
    EXPECT_EQ(2, f.buffer(0).reads);
    EXPECT_EQ(1, f.buffer(3).reads);
}

TEST(ReadBufferPoolTest, HarvestRunsAtMostTheLimitOfHandlers) {
    PoolFixture f;
    f.pool.startRead();
    f.step();
    EXPECT_EQ(1, f.buffer(0).polls);
    EXPECT_EQ(1, f.buffer(1).polls);
    EXPECT_EQ(0, f.buffer(2).polls);

    int64_t now = 0;
    UdpPool udp(kPoolBufferSize, 15000000, [&] { return now; });
    StateEngineRD_Vorn engine;
    std::vector<Seq_t> out;
    udp.startRead();
    udp.process(engine, out);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(1, udp.buffers()[i].polls) << i;
    }
    EXPECT_EQ(0, udp.buffers()[6].polls);
}

TEST(ReadBufferPoolTest, SilenceSetsTimedOutStrictlyAfterTheLimit) {
    PoolFixture f;
    f.pool.startRead();
    f.now = 10000000000LL;
    f.step();
    EXPECT_FALSE(f.pool.timedOut());
    f.now = 10000000001LL;
    f.step();
    EXPECT_TRUE(f.pool.timedOut());
    f.complete(0, 0);
    f.step();  // a harvest is data
    EXPECT_FALSE(f.pool.timedOut());
    f.now += 10000000001LL;
    f.pool.resetDataTime();
    f.step();
    EXPECT_FALSE(f.pool.timedOut());
}

TEST(ReadBufferPoolTest, EngineStoppingInsideABufferResumesThere) {
    PoolFixture f;
    // A block cut across receives 0 and 1; receive 1 goes on with a further package, and
    // receive 2 holds one more.
    std::vector<uint8_t> stream = devicePackage(0, 1, 0, {{7, 0, 0x100, countingBytes(64)}});
    append(stream, packageOf(8));
    f.pool.startRead();
    f.buffer(0).complete(std::vector<uint8_t>(stream.begin(), stream.begin() + 50));
    f.buffer(1).complete(std::vector<uint8_t>(stream.begin() + 50, stream.end()));
    f.complete(2, 9);
    std::vector<uint16_t> first;
    for (int i = 0; i < 10 && first.empty(); ++i) {
        first = f.step();
    }
    EXPECT_EQ((std::vector<uint16_t>{7}), first);  // the assembled block ends the call
    EXPECT_NE(0u, f.buffer(1).size());
    f.drain();
    EXPECT_EQ((std::vector<uint16_t>{7, 8, 9}), f.decoded);
}

TEST(ReadBufferPoolTest, MissingReceiveIsGivenUpOnlyBeyondTheGapLimit) {
    LogCapture log;
    PoolFixture f;
    f.pool.startRead();  // buffers 0..31 take receives 0..31
    for (std::size_t b = 0; b < 30; ++b) {
        f.complete(b, b);
    }
    f.drain();
    f.pool.startRead();  // buffers 0..29 take 32..61
    f.complete(30, 30);
    f.complete(31, 31);
    f.complete(0, 32);
    f.drain();
    // Buffers 0, 30 and 31 are free: they take 62 (ring slot 30), 63 and 64.
    f.pool.startRead();
    for (std::size_t b = 1; b < 30; ++b) {
        f.complete(b, b + 32);
    }
    f.drain();
    EXPECT_EQ(range(0, 61), f.decoded);
    f.pool.startRead();  // buffers 1..29 take 65..93

    // Receive 62 (buffer 0) is missing; slot 30 last named buffer 30, which now holds 63.
    f.decoded.clear();
    f.complete(30, 63);
    f.complete(31, 64);
    for (std::size_t b = 1; b <= 14; ++b) {
        f.complete(b, b + 64);
    }
    f.drain();  // 16 wait behind it
    EXPECT_TRUE(f.decoded.empty());
    EXPECT_FALSE(log.contains("Dropped data: "));

    f.complete(15, 79);
    f.drain();  // 17: receive 62 is given up together with the data of its slot's buffer
    EXPECT_TRUE(log.contains("Dropped data: 30"));
    EXPECT_EQ(range(64, 79), f.decoded);
    EXPECT_EQ(2u, f.engine.getStatistics(IOPROTO_TCP).packageLossCounter);
}

}  // namespace
}  // namespace talvo::test
