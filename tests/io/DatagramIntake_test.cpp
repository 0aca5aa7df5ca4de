/*
 * DatagramIntake reads datagrams from a handle into a fixed number of buffers in receive, and
 * process later hands the queued ones in order to an engine. The tests cover order kept through
 * wrap-around and a full queue, resuming inside a datagram the engine stopped in, dropping a
 * foreign host's datagrams of any size with a single log line, an error for a datagram too large
 * for a buffer, and a silence time-out measured on an injected clock. NumberEngine stands in for
 * the decoder and Loopback for the instrument link.
 */
#include "io/DatagramIntake.h"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using boost::asio::ip::udp;

// Each datagram carries its number as a u32; the engine hands on one record per datagram with
// that number as its id. `stopOnce` makes it stop inside the datagram of that number once, as
// the packet engine does after an assembled block.
struct NumberEngine {
    // Keeps the free and queued buffer counts the intake reports before decoding, so a test can
    // check them.
    void setReadQueue(uint32_t free, uint32_t queued) {
        freeBuffers = free;
        queuedBuffers = queued;
    }
    // A datagram matching stopOnce that is still at position 0 is moved to position 1 and left
    // uncleared, so the intake holds it as unfinished. stopOnce is then reset, so the next call
    // finishes it. Every other datagram gives one record whose id is its number cut to 16 bits and
    // whose length is its size; clear marks the buffer as used up.
    void process(DatagramBuffer& buffer, std::vector<Seq_t>& out, uint64_t) {
        uint32_t number = 0;
        std::memcpy(&number, buffer.data(), sizeof(number));
        if (number == stopOnce && buffer.position() == 0) {
            buffer.setPosition(1);
            stopOnce = ~0u;
            return;
        }
        Seq_t record;
        record.id = static_cast<uint16_t>(number);
        record.length = buffer.size();
        out.push_back(record);
        buffer.clear();
    }
    // ~0u matches no number sent here, so by default the engine never stops.
    uint32_t stopOnce = ~0u;
    uint32_t freeBuffers = 0;
    uint32_t queuedBuffers = 0;
};

// The receiving socket (an instrument's data port) and a sender on another loopback address
// when asked.
struct Loopback {
    Loopback() {
        handle.socket().open(udp::v4());
        // A receive buffer of 1 MiB lets the kernel hold all datagrams sent before the first read,
        // such as the 150 of the ordering test.
        handle.socket().set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
        handle.socket().bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        handle.acceptOnlyFrom(boost::asio::ip::address_v4::loopback());
    }
    void send(udp::socket& from, const std::vector<uint8_t>& bytes) {
        from.send_to(boost::asio::buffer(bytes), handle.socket().local_endpoint());
    }
    void sendNumber(udp::socket& from, uint32_t number, std::size_t length = 64) {
        std::vector<uint8_t> bytes(length, 0);
        std::memcpy(bytes.data(), &number, sizeof(number));
        send(from, bytes);
    }
    // Bounded: until the kernel shows the socket readable.
    bool readable() {
        pollfd watched{handle.socket().native_handle(), POLLIN, 0};
        // Waits at most 2000 ms and returns true only if data is waiting.
        return ::poll(&watched, 1, 2000) == 1;
    }

    boost::asio::io_context io;
    HandleUDP handle;
    udp::socket instrument{io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
};

std::vector<uint16_t> ids(const std::vector<Seq_t>& records) {
    std::vector<uint16_t> out;
    for (const Seq_t& r : records) {
        out.push_back(r.id);
    }
    return out;
}

TEST(DatagramIntakeTest, EveryDatagramArrivesInOrderThroughBatchesAndAFullQueue) {
    // Eight buffers, far fewer than the datagrams waiting and than one batch: receives wrap
    // around the buffers and stop while the queue is full; the kernel keeps the rest.
    Loopback net;
    // The arguments are the buffer count, the buffer size and the silence limit. The time-out
    // cases show the clock counts 1000 units per unit of the limit: a limit of 15'000'000 is
    // reached at 15'000'000'000.
    DatagramIntake intake(8, 256, 1'000'000);
    NumberEngine engine;
    constexpr uint32_t kCount = 150;
    for (uint32_t i = 0; i < kCount; ++i) {
        // Lengths cycle from 32 to 131; datagram 120, for example, is 32 + 20 = 52 bytes. Every
        // length fits a 256-byte buffer.
        net.sendNumber(net.instrument, i, 32 + i % 100);
    }
    ASSERT_TRUE(net.readable());
    std::vector<Seq_t> out;
    // At most 1000 passes, so a stall ends in the size assertion rather than a hang.
    for (int pass = 0; pass < 1000 && out.size() < kCount; ++pass) {
        const std::size_t taken = intake.receive(net.handle);
        EXPECT_LE(taken, 8u);
        intake.process(engine, out);
    }
    ASSERT_EQ(kCount, out.size());
    for (uint32_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(i, out[i].id);
        EXPECT_EQ(32 + i % 100, out[i].length);
    }
    // The kernel queue is empty once every datagram has been handed on.
    EXPECT_EQ(0u, intake.receive(net.handle));
}

TEST(DatagramIntakeTest, AnEngineStoppedInsideADatagramResumesThereBeforeLaterOnes) {
    Loopback net;
    DatagramIntake intake(16, 256, 1'000'000);
    NumberEngine engine;
    engine.stopOnce = 2;
    for (uint32_t i = 0; i < 5; ++i) {
        net.sendNumber(net.instrument, i);
    }
    ASSERT_TRUE(net.readable());
    std::vector<Seq_t> out;
    // Receives only, until all five datagrams are queued; nothing is handed to the engine yet.
    for (int pass = 0; pass < 100 && intake.queued() + out.size() < 5; ++pass) {
        intake.receive(net.handle);
    }
    intake.process(engine, out);
    // The engine stops inside datagram 2. Datagrams 0 and 1 are handed on, and 2, 3 and 4 stay
    // queued.
    EXPECT_EQ((std::vector<uint16_t>{0, 1}), ids(out));
    EXPECT_EQ(3u, intake.queued());
    out.clear();
    // A receive with nothing new waiting must leave the unfinished datagram at the head of the
    // queue.
    intake.receive(net.handle);
    intake.process(engine, out);
    EXPECT_EQ((std::vector<uint16_t>{2, 3, 4}), ids(out));
    // The queue as it stood when decoding began.
    EXPECT_EQ(13u, engine.freeBuffers);
    EXPECT_EQ(3u, engine.queuedBuffers);
}

TEST(DatagramIntakeTest, DatagramsOfAnotherHostAreDroppedAndLoggedOnce) {
    test::LogCapture log;
    Loopback net;
    udp::socket stranger(net.io, udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
    DatagramIntake intake(16, 256, 1'000'000);
    NumberEngine engine;
    net.sendNumber(net.instrument, 1);
    // Two foreign datagrams are sent, yet the expected count of log lines below is one.
    net.sendNumber(stranger, 66);
    net.sendNumber(stranger, 67);
    net.sendNumber(net.instrument, 2);
    std::vector<Seq_t> out;
    for (int pass = 0; pass < 1000 && out.size() < 2; ++pass) {
        intake.receive(net.handle);
        intake.process(engine, out);
        if (out.size() < 2) {
            // Waits between passes only while datagrams are still missing.
            net.readable();
        }
    }
    EXPECT_EQ((std::vector<uint16_t>{1, 2}), ids(out));
    EXPECT_EQ(1u, log.count("Dropped a datagram from 127.0.0.2:"));
}

// Another host's datagrams are dropped whatever their size, up to the largest a datagram can be,
// and the instrument's datagrams around them in the same batch all arrive.
TEST(DatagramIntakeTest, DatagramsOfAnotherHostAreDroppedWhateverTheirSize) {
    test::LogCapture log;
    Loopback net;
    udp::socket stranger(net.io, udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
    // Buffers of kPoolBufferSize bytes. Foreign datagrams up to 65507 bytes must be dropped
    // without raising the oversized-datagram error checked in a later test.
    DatagramIntake intake(16, kPoolBufferSize, 1'000'000);
    NumberEngine engine;
    const std::vector<std::size_t> foreignSizes = {100, 8192, 8193, 9000, 65507};
    uint32_t number = 0;
    net.sendNumber(net.instrument, number++);
    for (std::size_t size : foreignSizes) {
        net.sendNumber(stranger, 1000, size);
        // Each instrument datagram fills a whole buffer exactly.
        net.sendNumber(net.instrument, number++, kPoolBufferSize);
    }
    ASSERT_TRUE(net.readable());
    std::vector<Seq_t> out;
    EXPECT_NO_THROW({
        for (int pass = 0; pass < 1000 && out.size() < number; ++pass) {
            intake.receive(net.handle);
            intake.process(engine, out);
            if (out.size() < number) {
                net.readable();
            }
        }
    });
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 3, 4, 5}), ids(out));
    // All five foreign datagrams are counted, although only one log line is written.
    EXPECT_EQ(foreignSizes.size(), net.handle.foreignDropped());
    EXPECT_EQ(1u, log.count("Dropped a datagram from 127.0.0.2:"));
}

// Only the instrument's datagrams restart the silence measurement.
TEST(DatagramIntakeTest, OnlyTheInstrumentsDatagramsEndASilence) {
    struct Case {
        bool fromInstrument;
        bool timedOut;
    };
    for (const Case& c : {Case{true, false}, Case{false, true}}) {
        Loopback net;
        udp::socket stranger(net.io, udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
        auto now = std::make_shared<int64_t>(0);
        DatagramIntake intake(4, 256, 15'000'000, [now] { return *now; });
        NumberEngine engine;
        *now = 15'000'000'000;  // the last moment before the time-out
        net.sendNumber(c.fromInstrument ? net.instrument : stranger, 9);
        ASSERT_TRUE(net.readable());
        intake.receive(net.handle);
        *now += 1'000'000;
        std::vector<Seq_t> out;
        intake.process(engine, out);
        EXPECT_EQ(c.timedOut, intake.timedOut()) << c.fromInstrument;
        EXPECT_EQ(c.fromInstrument ? 1u : 0u, out.size());
    }
}

TEST(DatagramIntakeTest, ADatagramLargerThanABufferIsAnErrorAfterTheOnesBeforeIt) {
    Loopback net;
    DatagramIntake intake(16, 256, 1'000'000);
    NumberEngine engine;
    net.sendNumber(net.instrument, 1);
    // 257 bytes, one more than the 256-byte buffers hold.
    net.sendNumber(net.instrument, 2, 257);
    ASSERT_TRUE(net.readable());
    std::vector<Seq_t> out;
    // Receiving reaches the oversized datagram and throws, while datagram 1, received before it,
    // stays queued and is handed on afterwards.
    test::expectThrowText<QVIOInternalException>(
        [&] {
            for (int pass = 0; pass < 1000; ++pass) {
                intake.receive(net.handle);
                net.readable();
            }
        },
        "Read error 10040 during waitAsync().");
    intake.process(engine, out);
    EXPECT_EQ((std::vector<uint16_t>{1}), ids(out));
}

TEST(DatagramIntakeTest, SilenceLongerThanTheTimeOutIsReported) {
    Loopback net;
    auto now = std::make_shared<int64_t>(0);
    DatagramIntake intake(4, 256, 15'000'000, [now] { return *now; });
    NumberEngine engine;
    std::vector<Seq_t> out;
    struct Case {
        int64_t at;
        bool timedOut;
    };
    // Silence of exactly the limit is not a time-out; one unit more is, so the comparison is
    // strictly greater.
    for (const Case& c : {Case{15'000'000'000, false}, Case{15'000'000'001, true}}) {
        *now = c.at;
        intake.process(engine, out);
        EXPECT_EQ(c.timedOut, intake.timedOut()) << c.at;
    }
    // A datagram restarts the measurement.
    net.sendNumber(net.instrument, 9);
    ASSERT_TRUE(net.readable());
    ASSERT_EQ(1u, intake.receive(net.handle));
    *now += 15'000'000'000;
    intake.process(engine, out);
    EXPECT_FALSE(intake.timedOut());
    EXPECT_EQ((std::vector<uint16_t>{9}), ids(out));
}

}  // namespace
}  // namespace talvo
