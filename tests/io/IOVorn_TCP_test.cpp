/*
 * Tests IOVorn_TCP against a minimal instrument driven by hand: a loopback listener accepts the
 * transport's connection, reads the bytes it sends and answers with packages built by
 * devicePackage on TCP and on UDP. The checks cover the port message and the packaging of requests
 * byte by byte, the 16-bit package counter, how poll sorts the two streams and holds TCP packages
 * back until UDP catches up, silence time-outs driven by an injected clock, loss counters, port
 * reuse, foreign datagrams, faulty peers, the connect time-out and waitForInput. Each test builds
 * its own instrument, and connect() must run before any bytes are received or sent.
 */
#include "io/IOVorn_TCP.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/QVException.h"
#include "io/DeviceID_TCP.h"
#include "io/LoopWake.h"
#include "support/DevicePackets.h"
#include "support/ExpectThrow.h"
#include "support/FreeUdpPort.h"
#include "support/Hex.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::BlockSpec;
using test::devicePackage;
using test::fromHex;

// Passed as devicePackage's first argument to put a package on the data stream; command-stream
// packages below pass 0.
constexpr uint32_t kData = 0x1;  // package header bit 24

// The instrument end of the connection, kept minimal: it accepts the TCP connection, reads what
// the host sends, and sends packages on TCP and to the host's UDP port.
class LoopbackInstrument {
  public:
    // Both sockets bind to port 0 on loopback, so the system picks free ports; the identity takes
    // the acceptor's port, so a transport built from it connects here. The serial set below is
    // what getSerial reports later.
    LoopbackInstrument()
        : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          connection_(io_),
          udp_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          portMap(std::make_shared<PortMap>(test::freeUdpPort())),
          identity(std::make_shared<DeviceID_TCP>(boost::asio::ip::address_v4::loopback(),
                                                  acceptor_.local_endpoint().port(), portMap)) {
        identity->info.serial = 4711;
    }

    // Connects a transport (the instrument's backlog takes the connection) and accepts it.
    std::unique_ptr<IOVorn_TCP> connect(const IOVornSettings& settings = IOVornSettings()) {
        // The constructor's connect completes against the listen backlog, and accept then takes
        // the connection; an earlier accepted connection is closed first because connection_ holds
        // one socket. The UDP port is copied so sendUdp reaches this transport.
        auto io = std::make_unique<IOVorn_TCP>(identity, settings);
        if (connection_.is_open()) {
            connection_.close();
        }
        acceptor_.accept(connection_);
        udpPort = io->udpPortNumber();
        return io;
    }

    // Reads exactly n bytes, or what came within the time limit.
    std::vector<uint8_t> receive(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
        std::vector<uint8_t> bytes;
        const auto stop = std::chrono::steady_clock::now() + limit;
        // Non-blocking reads let the loop check its deadline: would_block sleeps 1 ms and retries,
        // any other error ends the loop with what was read. Each read is capped at n minus what is
        // already there, so no byte past n is taken and the next receive starts where this one
        // stopped.
        connection_.non_blocking(true);
        while (bytes.size() < n && std::chrono::steady_clock::now() < stop) {
            uint8_t chunk[65536];
            boost::system::error_code ec;
            const std::size_t got = connection_.read_some(
                boost::asio::buffer(chunk, std::min(sizeof(chunk), n - bytes.size())), ec);
            if (ec == boost::asio::error::would_block) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (ec) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

    void sendTcp(const std::vector<uint8_t>& bytes) {
        // Back to blocking, so boost::asio::write sends every byte; receive switches to
        // non-blocking again on its own.
        connection_.non_blocking(false);
        boost::asio::write(connection_, boost::asio::buffer(bytes));
    }
    void sendUdp(const std::vector<uint8_t>& bytes) {
        // Datagrams leave from the instrument's own loopback socket, the sender the transport
        // takes data from.
        udp_.send_to(boost::asio::buffer(bytes),
                     udp::endpoint(boost::asio::ip::address_v4::loopback(), udpPort));
    }
    void closeTcp() { connection_.close(); }

    // Set by connect(); 0 until a transport exists.
    uint16_t udpPort = 0;

  private:
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket connection_;
    udp::socket udp_;

  public:
    // Declared after acceptor_, so they are initialised after it; the identity reads the
    // acceptor's bound port in the constructor and would get nothing if these came first.
    std::shared_ptr<PortMap> portMap;
    std::shared_ptr<DeviceID_TCP> identity;
};

// Settings with an injected clock that starts at 0.
struct Clocked {
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
    IOVornSettings settings() const {
        IOVornSettings s;
        // The lambda holds its own copy of the shared_ptr, so the clock outlives this object and
        // stores to `now` reach every transport built with these settings.
        auto clock = now;
        s.clock = [clock] { return clock->load(); };
        s.connectTimeout = 2000ms;
        return s;
    }
};

// Polls until `done` holds (bounded), consuming the records into the two lists.
template <typename Done>
bool pollUntil(IOVorn_TCP& io, std::vector<Seq_t>& first, std::vector<Seq_t>& second,
               std::vector<uint16_t>& firstIds, std::vector<uint16_t>& secondIds, Done done) {
    // At most 2000 rounds with 1 ms sleeps, about 2 s plus poll time; the id lists grow across
    // rounds while first and second hold only the last poll's records.
    for (int i = 0; i < 2000; ++i) {
        first.clear();
        second.clear();
        io.poll(first, second);
        for (const Seq_t& s : first) {
            firstIds.push_back(s.id);
        }
        for (const Seq_t& s : second) {
            secondIds.push_back(s.id);
        }
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(IOVornTcpTest, FirstBytesOnTheConnectionAreTheUdpPortMessage) {
    LoopbackInstrument instrument;
    auto io = instrument.connect();
    const uint16_t port = io->udpPortNumber();
    // The port comes from the instrument's map, whose next port is then one above it.
    EXPECT_EQ(instrument.portMap->nextPort() - 1, port);
    std::vector<uint8_t> expected = fromHex(
        "47 5A 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "00 00 00 00 01 00 00 00 06 10 00 00");
    // The port is appended as a 32-bit little-endian value, low byte, high byte and two zeros,
    // making 36 bytes with the 32 fixed ones.
    expected.push_back(static_cast<uint8_t>(port));
    expected.push_back(static_cast<uint8_t>(port >> 8));
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(expected, instrument.receive(36));
    EXPECT_EQ(4711u, io->getSerial());
    test::expectThrowText<QVIOException>([&] { io->getStatistics(IOProtoType_enum(0)); },
                                         "Illegal protocol for statistics.");
    test::expectThrowText<QVIOException>([&] { io->getStatistics(IOProtoType_enum(3)); },
                                         "Illegal protocol for statistics.");
}

TEST(IOVornTcpTest, RequestsAreGatheredSevenToAPackage) {
    LoopbackInstrument instrument;
    auto io = instrument.connect();
    // Every test drains the 36-byte port message first, so later receives start at the next
    // package.
    instrument.receive(36);

    std::vector<std::vector<uint8_t>> payloads;
    // Ids 5 to 11 write eight bytes each at 0x2028 to 0x2058. write swaps the caller's vector with
    // the queued entry's buffer, which is why data comes back empty here.
    for (uint16_t id = 5; id < 12; ++id) {
        std::vector<uint8_t> data(8, static_cast<uint8_t>(id));
        io->write(0x2000 + id * 8, REQUEST_WRITE, 0, data, id);
        EXPECT_TRUE(data.empty());  // first use of the entry: nothing to give back
    }
    // Seven queued requests alone send nothing.
    EXPECT_TRUE(instrument.receive(1, 50ms).empty());  // nothing goes before a flush
    std::vector<uint8_t> eighth(8, 0xEE);
    io->write(0x3000, REQUEST_WRITE, 0, eighth, 12);  // sends the seven first

    // Expected package: a 20-byte header, then per request 8 fixed bytes, a 4-byte address and 8
    // data bytes, so 20 + 7 × 20 = 160.
    std::vector<uint8_t> expected =
        fromHex("47 5A 00 00 23 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    for (uint16_t id = 5; id < 12; ++id) {
        test::append(expected, {static_cast<uint8_t>(id), 0, 1, 0, 2, 0, 0, 0});
        // Each record's address is the write address ORed with 2, stored little-endian in four
        // bytes.
        const uint32_t address = (0x2000 + id * 8) | 2;
        test::append(expected,
                     {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), 0, 0});
        test::append(expected, std::vector<uint8_t>(8, static_cast<uint8_t>(id)));
    }
    ASSERT_EQ(160u, expected.size());
    // The first record's leading four bytes read 0x00010005: id 5 in the low half-word, 1 in the
    // high one.
    EXPECT_EQ(0x00010005u, loadLE<uint32_t>(expected.data() + 20));
    EXPECT_EQ(expected, instrument.receive(160));

    // The eighth write, id 12 at 0x3000, goes out alone in a 40-byte package of header and one
    // record; its package counter at offset 16 is 1.
    io->flushWrites();
    EXPECT_EQ(fromHex("47 5A 00 00 05 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"
                      "0C 00 01 00 02 00 00 00 02 30 00 00 EE EE EE EE EE EE EE EE"),
              instrument.receive(40));

    // An empty flush sends nothing and keeps the counter.
    io->flushWrites();
    EXPECT_TRUE(instrument.receive(1, 50ms).empty());

    // The first gatherer is current again: its entry gives the first payload back.
    std::vector<uint8_t> next(4, 0x11);
    // Four bytes of 0x11 go in, and the eight bytes of id 5 come back from the first gatherer's
    // entry.
    io->write(0x4000, REQUEST_WRITE, 0, next, 20);
    EXPECT_EQ(std::vector<uint8_t>(8, 5), next);
    std::vector<uint8_t> ignored{1, 2, 3, 4};
    // A read of 800 words carries no data bytes, so the package is 20 + 16 (the four-byte write) +
    // 12 = 48 bytes.
    io->write(0, REQUEST_READ, 800, ignored, 21);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), ignored);  // a read keeps the caller's data
    io->flushWrites();
    EXPECT_EQ(fromHex("47 5A 00 00 07 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00"
                      "14 00 01 00 01 00 00 00 02 40 00 00 11 11 11 11"
                      "15 00 01 00 20 03 00 00 03 00 00 00"),
              instrument.receive(48));

    // Write data of a part word is refused and nothing is queued.
    std::vector<uint8_t> odd{1, 2, 3};
    EXPECT_THROW(io->write(0x5000, REQUEST_WRITE, 0, odd, 22), QVIOInternalException);
    // The flush after the refused write proves nothing of it was queued.
    io->flushWrites();
    EXPECT_TRUE(instrument.receive(1, 50ms).empty());
}

TEST(IOVornTcpTest, PackageCounterWrapsAfter65536Packages) {
    LoopbackInstrument instrument;
    auto io = instrument.connect();
    instrument.receive(36);
    // 65537 packages of 32 bytes each (header plus a 12-byte read record), about 2 MB; the reader
    // drains them on its own thread while this thread writes, so the socket buffer never stays
    // full. The last package's counter, 65536, reads 0 as uint16, which is the wrap.
    constexpr int kPackages = 65537;
    std::atomic<bool> inOrder{true};
    std::thread reader([&] {
        const std::vector<uint8_t> bytes = instrument.receive(32u * kPackages, 120000ms);
        bool ok = bytes.size() == 32u * kPackages;
        for (int i = 0; ok && i < kPackages; ++i) {
            // The counter sits at offset 16 of each package and must equal i truncated to 16 bits.
            ok = loadLE<uint16_t>(bytes.data() + 32 * i + 16) == static_cast<uint16_t>(i);
        }
        inOrder = ok;
    });
    std::vector<uint8_t> none;
    for (int i = 0; i < kPackages; ++i) {
        io->write(0, REQUEST_READ, 1, none, 1);
        io->flushWrites();
    }
    reader.join();
    EXPECT_TRUE(inOrder);
}

TEST(IOVornTcpTest, StreamsGoToTheirVectorsAndTcpWaitsForUdp) {
    LoopbackInstrument instrument;
    Clocked clock;
    auto io = instrument.connect(clock.settings());
    instrument.receive(36);

    // Nothing received: the vectors stay as passed.
    std::vector<Seq_t> first(1), second(2);
    io->poll(first, second);
    EXPECT_EQ(1u, first.size());
    EXPECT_EQ(2u, second.size());
    EXPECT_FALSE(io->isReadIdle());  // every TCP receive is posted

    std::vector<uint16_t> firstIds, secondIds;
    // The first TCP package, stamped 100, comes through although no UDP package has arrived yet.
    instrument.sendTcp(devicePackage(0, 100, 1, {{0x31, 0, 0x1001, test::countingBytes(4)}}));
    ASSERT_TRUE(
        pollUntil(*io, first, second, firstIds, secondIds, [&] { return !firstIds.empty(); }));
    EXPECT_EQ((std::vector<uint16_t>{0x31}), firstIds);

    // A newer TCP package waits while no UDP package is as new; its buffer is re-posted.
    instrument.sendTcp(devicePackage(0, 200, 2, {{0x32, 0, 0x1001, {}}}));
    // Twenty empty polls over at least 20 ms show the package stamped 200 is held back.
    for (int i = 0; i < 20; ++i) {
        first.clear();
        second.clear();
        io->poll(first, second);
        EXPECT_TRUE(first.empty());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(io->isReadIdle());

    // A UDP package stamped 300 is newer than the waiting one, so both come out; the counters then
    // read 2 TCP and 1 UDP package.
    instrument.sendUdp(devicePackage(kData, 300, 1, {{0x41, 0, 0xC000, test::countingBytes(8)}}));
    ASSERT_TRUE(
        pollUntil(*io, first, second, firstIds, secondIds, [&] { return firstIds.size() == 2; }));
    EXPECT_EQ((std::vector<uint16_t>{0x31, 0x32}), firstIds);
    EXPECT_EQ((std::vector<uint16_t>{0x41}), secondIds);
    EXPECT_EQ(2u, io->getStatistics(IOPROTO_TCP).packagesReceived);
    EXPECT_EQ(1u, io->getStatistics(IOPROTO_UDP).packagesReceived);
}

TEST(IOVornTcpTest, SilenceEndsTheConnection) {
    {
        LoopbackInstrument instrument;
        Clocked clock;
        auto io = instrument.connect(clock.settings());
        instrument.receive(36);
        // No poll runs before the clock jumps, so the TCP package is taken in by the throwing poll
        // itself.
        instrument.sendTcp(devicePackage(0, 0, 1, {{0x31, 0, 0x1001, {}}}));
        std::this_thread::sleep_for(20ms);
        *clock.now = 15000000001LL;  // the TCP data keeps its own stream alive
        std::vector<Seq_t> first, second;
        test::expectThrowText<QVIOConnectionResetException>([&] { io->poll(first, second); },
                                                            "UDP receive timeout");
        ASSERT_EQ(1u, first.size());  // this poll's TCP records stay
        EXPECT_EQ(0x31, first[0].id);
    }
    {
        LoopbackInstrument instrument;
        Clocked clock;
        auto io = instrument.connect(clock.settings());
        *clock.now = 10000000000LL;
        std::vector<Seq_t> first, second;
        EXPECT_NO_THROW(io->poll(first, second));
        *clock.now = 10000000001LL;
        test::expectThrowText<QVIOConnectionResetException>([&] { io->poll(first, second); },
                                                            "TCP receive timeout");
    }
}

// One demodulator record of the data stream, as the instrument streams it.
std::vector<uint8_t> dataPackage(uint64_t timeStamp, uint16_t counter, uint16_t orthogonal) {
    // One block at node 0xC000 with 16 counting bytes, a 48-byte datagram; `orthogonal` is passed
    // through as given.
    return devicePackage(kData, timeStamp, counter, {{0, 0, 0xC000, test::countingBytes(16)}},
                         orthogonal);
}

// After an answer flagged "illegal address space" the sync search runs into a package header
// stamped far in the future inside the next block: both streams go on, and a later reply is
// decoded.
TEST(IOVornTcpTest, JunkHeaderInACommandPackageFreezesNoStream) {
    test::LogCapture log;
    LoopbackInstrument instrument;
    auto io = instrument.connect();
    instrument.receive(36);
    std::vector<Seq_t> first, second;
    std::vector<uint16_t> firstIds, secondIds;

    // A first data package, stamped 1000, gives the UDP stream a time before the junk arrives.
    instrument.sendUdp(dataPackage(1000, 1, 0));
    ASSERT_TRUE(
        pollUntil(*io, first, second, firstIds, secondIds, [&] { return secondIds.size() == 1; }));
    instrument.sendTcp(test::illegalAddressAnswerWithJunk());
    ASSERT_TRUE(pollUntil(*io, first, second, firstIds, secondIds, [&] {
        return log.contains("Detected access to illegal address space on FW.");
    }));

    uint16_t counter = 2;
    // Stamps 2100 to 5800 in steps of 100 make 38 packages with counters 2 to 39. The reply
    // stamped 2901 follows the data package stamped 2900, so a later data package releases it.
    for (uint64_t ts = 2100; ts <= 5800; ts += 100) {
        instrument.sendUdp(dataPackage(ts, counter++, 1));
        if (ts == 2900) {
            instrument.sendTcp(
                devicePackage(0, 2901, 2, {{0x55, 0x1, 0x1001, test::countingBytes(4)}}, 10));
        }
    }
    // Every data package arrives: the one before the junk and the 38 after it.
    EXPECT_TRUE(pollUntil(*io, first, second, firstIds, secondIds,
                          [&] { return secondIds.size() == 39 && !firstIds.empty(); }));
    EXPECT_EQ(39u, secondIds.size());
    EXPECT_EQ((std::vector<uint16_t>{0x55}), firstIds);
    const IOStatistics tcp = io->getStatistics(IOPROTO_TCP);
    // The junk answer and the 0x55 reply make two TCP packages.
    EXPECT_EQ(2u, tcp.packagesReceived);
    EXPECT_EQ(1u, tcp.packageLossCounter);  // the refused header
    EXPECT_EQ(0u, io->getStatistics(IOPROTO_UDP).packageLossCounter);
    EXPECT_FALSE(log.contains("!!!! Dropped data"));
}

// The TCP step waits while the UDP stream is behind, yet TCP silence still ends the connection,
// and TCP data that arrives while it waits keeps the stream alive.
TEST(IOVornTcpTest, TcpSilenceEndsTheConnectionWhileTcpWaitsForUdp) {
    LoopbackInstrument instrument;
    Clocked clock;
    auto io = instrument.connect(clock.settings());
    instrument.receive(36);
    std::vector<Seq_t> first, second;
    std::vector<uint16_t> firstIds, secondIds;
    // Stamped 5000, far ahead of the UDP stamps 1001 onward sent below, so later TCP packages must
    // wait.
    instrument.sendTcp(devicePackage(0, 5000, 1, {{0x31, 0, 0x1001, {}}}));
    ASSERT_TRUE(
        pollUntil(*io, first, second, firstIds, secondIds, [&] { return !firstIds.empty(); }));

    // Every second one UDP package, stamped behind the TCP stream; at 5 s one more TCP package,
    // which waits. No receive on TCP after 5 s: the time-out comes 10 s later.
    int64_t timedOutAt = 0;
    // Stops after 30 s or at the first time-out. The last TCP receive is at 5 s, so 15 s is
    // exactly 10 s of silence and passes, and 16 s is past the limit: timedOutAt ends as 16.
    for (int64_t at = 1; at <= 30 && timedOutAt == 0; ++at) {
        *clock.now = at * 1000000000LL;
        if (at == 5) {
            instrument.sendTcp(devicePackage(0, 6000, 2, {{0x32, 0, 0x1001, {}}}));
        }
        instrument.sendUdp(
            dataPackage(static_cast<uint64_t>(1000 + at), static_cast<uint16_t>(at), 1));
        const std::size_t expected = static_cast<std::size_t>(at);
        // An exception thrown inside pollUntil skips the ASSERT and is caught below, which ends
        // the loop.
        try {
            // At 5 s until the waiting TCP receive was harvested as well.
            ASSERT_TRUE(pollUntil(*io, first, second, firstIds, secondIds, [&] {
                // At 5 s the wait also covers the held-back TCP package being taken in, so the
                // last TCP receive is stamped 5 s and not later.
                return secondIds.size() == expected &&
                       (at != 5 || io->getStatistics(IOPROTO_TCP).processing == 1);
            }));
        } catch (const QVIOConnectionResetException& e) {
            EXPECT_STREQ("TCP receive timeout", e.what());
            timedOutAt = at;
        }
    }
    EXPECT_EQ(16, timedOutAt);
    EXPECT_EQ((std::vector<uint16_t>{0x31}), firstIds);  // the second package still waited
}

TEST(IOVornTcpTest, CountersMatchWhatWasSentDroppedGarbledAndSteppedBack) {
    LoopbackInstrument instrument;
    auto io = instrument.connect();
    instrument.receive(36);
    // Stamps rise by 100 from 1100; package 15 gets 2500 - 101 = 2399, below package 14's 2400, so
    // it steps back.
    uint64_t ts = 1000;
    for (uint16_t counter = 1; counter <= 20; ++counter) {
        ts += 100;
        std::vector<uint8_t> package =
            devicePackage(kData, counter == 15 ? ts - 101 : ts, counter,
                          {{counter, 0, 0xC000, test::countingBytes(16)}});
        // Packages 5 and 9 are never sent, 12 has a bad sync and 15 steps back: 4 lost, 16 of 20
        // received.
        if (counter == 5 || counter == 9) {
            continue;  // dropped on the way
        }
        if (counter == 12) {
            package[1] = 0x00;  // garbled sync word
        }
        instrument.sendUdp(package);
    }
    std::vector<Seq_t> first, second;
    std::vector<uint16_t> firstIds, secondIds;
    ASSERT_TRUE(
        pollUntil(*io, first, second, firstIds, secondIds, [&] { return secondIds.size() >= 16; }));
    const IOStatistics stats = io->getStatistics(IOPROTO_UDP);
    EXPECT_EQ(16u, stats.packagesReceived);
    EXPECT_EQ(4u, stats.packageLossCounter);
    // Each received package is 48 bytes, 20 header, 12 for the block's fixed part and 16 data, so
    // 16 × 48 = 768.
    EXPECT_EQ(16u * (20 + 12 + 16), stats.bytesReceived);
}

TEST(IOVornTcpTest, WritesOnAnotherThreadWhilePolling) {
    test::LogCapture log;
    LoopbackInstrument instrument;
    auto io = instrument.connect();
    instrument.receive(36);
    // Each write is flushed into its own 36-byte package, 20 header + 12 + 4 data, and the id sits
    // at offset 20.
    constexpr int kWrites = 300;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::vector<uint8_t> data;
        for (int i = 0; i < kWrites; ++i) {
            data.assign(4, static_cast<uint8_t>(i));
            io->write(0x1000, REQUEST_WRITE, 0, data, static_cast<uint16_t>(i));
            io->flushWrites();
        }
        writing = false;
    });
    // A second thread polls the same transport the whole time, so writes and polls overlap.
    std::thread device([&] {
        std::vector<Seq_t> first, second;
        while (writing) {
            first.clear();
            second.clear();
            io->poll(first, second);
        }
    });
    // The main thread drains the socket while both threads run; the 60 s limit bounds a stalled
    // writer.
    const std::vector<uint8_t> bytes = instrument.receive(36u * kWrites, 60000ms);
    writer.join();
    device.join();
    ASSERT_EQ(36u * kWrites, bytes.size());
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(static_cast<uint16_t>(i), loadLE<uint16_t>(bytes.data() + 36 * i + 20));
    }
    EXPECT_FALSE(log.contains("Timeout during TCP write."));
}

TEST(IOVornTcpTest, PortGoesBackAtDestruction) {
    LoopbackInstrument instrument;
    auto io = instrument.connect();
    const uint16_t port = io->udpPortNumber();
    // Destroying the transport hands its port back to the map, so the next connection gets the
    // same port, and another one opened while that one lives gets a different port.
    io.reset();
    auto again = instrument.connect();
    EXPECT_EQ(port, again->udpPortNumber());
    auto second = instrument.connect();  // while the first lives: a new port
    EXPECT_NE(port, second->udpPortNumber());
}

TEST(IOVornTcpTest, WithoutThePortMapASecondConnectionCannotBind) {
    LoopbackInstrument instrument;
    instrument.portMap.reset();
    auto io = instrument.connect();
    // With the instrument's map reference dropped the transport binds 8011, so a second connection
    // tries the same port and its bind throws.
    EXPECT_EQ(8011, io->udpPortNumber());
    EXPECT_THROW(instrument.connect(), boost::system::system_error);
}

TEST(IOVornTcpTest, OnlyTheInstrumentsDatagramsEnterItsStream) {
    test::LogCapture log;
    LoopbackInstrument instrument;
    auto io = instrument.connect();
    boost::asio::io_context ctx;
    udp::socket stranger(ctx, udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
    for (uint16_t i = 1; i <= 2; ++i) {
        stranger.send_to(
            boost::asio::buffer(devicePackage(kData, 10 * i, i, {{0x66, 0, 0, {}}})),
            udp::endpoint(boost::asio::ip::address_v4::loopback(), io->udpPortNumber()));
    }
    instrument.sendUdp(devicePackage(kData, 50, 7, {{0x77, 0, 0xC000, {}}}));
    std::vector<Seq_t> first, second;
    std::vector<uint16_t> firstIds, secondIds;
    ASSERT_TRUE(
        pollUntil(*io, first, second, firstIds, secondIds, [&] { return !secondIds.empty(); }));
    EXPECT_EQ((std::vector<uint16_t>{0x77}), secondIds);
    EXPECT_EQ(1u, log.count("Dropped a datagram from 127.0.0.2:"));
}

TEST(IOVornTcpTest, AFaultyInstrumentEndsItsConnection) {
    {
        LoopbackInstrument instrument;
        auto io = instrument.connect();
        // 8193 bytes, one more than 8192, end in a read error that poll throws as
        // QVIOInternalException.
        instrument.sendUdp(std::vector<uint8_t>(8193, 0));
        std::vector<Seq_t> first, second;
        std::vector<uint16_t> firstIds, secondIds;
        test::expectThrowText<QVIOInternalException>(
            [&] { pollUntil(*io, first, second, firstIds, secondIds, [] { return false; }); },
            "Read error 10040 during waitAsync().");
    }
    {
        LoopbackInstrument instrument;
        auto io = instrument.connect();
        instrument.receive(36);
        // Closing the instrument's side after the port message is reported as a connection reset.
        instrument.closeTcp();
        std::vector<Seq_t> first, second;
        std::vector<uint16_t> firstIds, secondIds;
        test::expectThrowText<QVIOConnectionResetException>(
            [&] { pollUntil(*io, first, second, firstIds, secondIds, [] { return false; }); },
            "Remote error 2 during waitAsync() of read.");
    }
}

TEST(IOVornTcpTest, ConnectGivesUpAfterItsTimeOut) {
    // A listener whose backlog is full drops further connection attempts.
    boost::asio::io_context ctx;
    tcp::acceptor full(ctx);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // Backlog 0; the three non-blocking connects below only have to queue, so none of them waits.
    full.listen(0);
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking: these attempts only have to fill the backlog.
        waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        const auto target = full.local_endpoint();
        ::connect(waiting.back(), target.data(), static_cast<socklen_t>(target.size()));
    }
    auto map = std::make_shared<PortMap>(test::freeUdpPort());
    auto identity = std::make_shared<DeviceID_TCP>(boost::asio::ip::address_v4::loopback(),
                                                   full.local_endpoint().port(), map);
    IOVornSettings settings;
    // With 300 ms the constructor gives up and throws system_error with timed_out; reaching
    // ADD_FAILURE means the connect succeeded.
    settings.connectTimeout = 300ms;
    try {
        IOVorn_TCP io(identity, settings);
        ADD_FAILURE() << "connected to a full backlog";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(boost::asio::error::timed_out, e.code());
    }
    // The raw descriptors came from ::socket and are closed by hand.
    for (int fd : waiting) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// How long waitForInput(wake, 5 s) took, with `cause` run on another thread 20 ms into it.
template <typename Cause>
std::chrono::milliseconds waitWith(IOVorn_TCP& io, LoopWake& wake, Cause cause) {
    // The cause runs 20 ms after the thread starts; the lower bound of 15 ms below leaves room for
    // timer slack.
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        cause();
    });
    const auto start = std::chrono::steady_clock::now();
    // 5'000'000'000 is the 5 s time-out, so a wait ending well under 2 s shows the cause ended it.
    EXPECT_TRUE(io.waitForInput(wake.descriptor(), 5'000'000'000));
    const auto took = std::chrono::steady_clock::now() - start;
    other.join();
    // The wake is cleared so that it does not end the next wait at once.
    wake.clear();
    // It waited for the cause.
    EXPECT_GE(took, 15ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

TEST(IOVornTcpTest, AWaitForInputEndsOnDataOnEitherSocketAndOnAWake) {
    LoopbackInstrument instrument;
    auto io = instrument.connect();
    instrument.receive(36);
    LoopWake wake;
    std::vector<Seq_t> first, second;
    std::vector<uint16_t> firstIds, secondIds;
    // Polls until two polls in a row took in nothing.
    auto settle = [&] {
        int quiet = 0;
        for (int i = 0; i < 100 && quiet < 2; ++i) {
            first.clear();
            second.clear();
            io->poll(first, second);
            quiet = first.empty() && second.empty() ? quiet + 1 : 0;
        }
    };
    settle();
    EXPECT_LT(waitWith(*io, wake, [&] { wake.notify(); }), 2000ms);
    settle();
    EXPECT_LT(waitWith(*io, wake,
                       [&] {
                           instrument.sendUdp(devicePackage(
                               kData, 300, 1, {{0x41, 0, 0xC000, test::countingBytes(8)}}));
                       }),
              2000ms);
    ASSERT_TRUE(
        pollUntil(*io, first, second, firstIds, secondIds, [&] { return !secondIds.empty(); }));
    settle();
    EXPECT_LT(waitWith(*io, wake,
                       [&] {
                           instrument.sendTcp(devicePackage(
                               0, 200, 1, {{0x31, 0, 0x1001, test::countingBytes(4)}}));
                       }),
              2000ms);
    ASSERT_TRUE(
        pollUntil(*io, first, second, firstIds, secondIds, [&] { return !firstIds.empty(); }));
    EXPECT_EQ((std::vector<uint16_t>{0x31}), firstIds);
    EXPECT_EQ((std::vector<uint16_t>{0x41}), secondIds);

    // After a poll that took data in, the wait returns at once: there may be more.
    settle();
    instrument.sendUdp(devicePackage(kData, 500, 2, {{0x42, 0, 0xC000, test::countingBytes(8)}}));
    // -1 passes no wake descriptor; the wait ends only when the datagram is there or after 2 s.
    EXPECT_TRUE(io->waitForInput(-1, 2'000'000'000));  // until the datagram is there
    io->poll(first, second);
    const auto start = std::chrono::steady_clock::now();
    // Returns at once although nothing new arrived, because the last poll took data in.
    EXPECT_TRUE(io->waitForInput(wake.descriptor(), 5'000'000'000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

}  // namespace
}  // namespace talvo
