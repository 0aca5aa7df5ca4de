/*
 * Tests the instrument simulator over loopback sockets, from the side of a host. Host connects to
 * the simulator's TCP port for the command stream and binds a UDP socket for the data stream; it
 * reads both on the test's thread and decodes them with the simulator's own codec. A test tells
 * the simulator the UDP port, pumps the sockets until enough has arrived, then checks the packages
 * against the simulator's stats, request log, registers and feature list. The cases cover
 * streaming, answers, pushes, switched faults such as silence, stalls, stopped reads and garbling,
 * connection handling, discovery and start and stop, and two tests run with and without the sender
 * thread.
 */
#include "support/InstrumentSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/Hex.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A minimal host: a TCP connection to the simulator and a UDP socket for its data stream, both
// read on the test's thread, decoded with the simulator's own codec.
class Host {
  public:
    // Connects at once; the simulator counts the connection only when it accepts it, so tests wait
    // for `connected` where that matters.
    explicit Host(uint16_t tcpPort) {
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(tcpPort);
        EXPECT_EQ(::connect(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Room for the stream that comes while a test does not read (e.g. during a switch).
        const int room = 4 << 20;
        ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
        // Port 0 lets the kernel pick a free port, which getsockname then reads back into udpPort.
        sockaddr_in u = loopback(0);
        EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&u), sizeof(u)), 0);
        socklen_t len = sizeof(u);
        ::getsockname(udp_, reinterpret_cast<sockaddr*>(&u), &len);
        udpPort = ntohs(u.sin_port);
    }
    ~Host() {
        closeTcp();
        ::close(udp_);
    }

    // Builds a loopback address in network byte order.
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of SIGPIPE; the
    // assertion needs the whole buffer taken in one call.
    void send(const Bytes& bytes) {
        ASSERT_EQ(::send(tcp_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The message that tells the simulator where to stream; nothing streams before it.
    void tellPort() { send(simUdpPortMessage(udpPort)); }
    // Sends filler bytes without waiting until the connection takes no more; the number sent,
    // or 0 when it still took bytes after `limit`.
    std::size_t sendUntilFull(std::size_t limit) {
        const Bytes chunk(65536, 0);
        std::size_t sent = 0;
        while (sent < limit) {
            // MSG_DONTWAIT makes send fail with EAGAIN or EWOULDBLOCK once the local buffer and
            // the peer's window are full, and that returns the bytes sent so far; any other error
            // also returns 0.
            const ssize_t n = ::send(tcp_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK ? sent : 0;
            }
            sent += static_cast<std::size_t>(n);
        }
        return 0;
    }
    // Marks the socket closed, so a second call and the destructor do nothing.
    void closeTcp() {
        if (tcp_ >= 0) {
            ::close(tcp_);
            tcp_ = -1;
        }
    }

    // Reads both sockets until `done` holds or `timeout` has passed.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        // The condition is checked before every poll, so a condition that already holds returns
        // true without reading; each poll waits at most 10 ms.
        const auto stop = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= stop) {
                return false;
            }
            pollOnce(10);
        }
        return true;
    }
    // Reads for `time`, at least once.
    void readFor(std::chrono::milliseconds time) {
        // Polls in 5 ms slices and runs at least once even for a zero time.
        const auto stop = Clock::now() + time;
        do {
            pollOnce(5);
        } while (Clock::now() < stop);
    }
    // Reads until nothing has come for `quiet` (at most 5 s).
    void drain(std::chrono::milliseconds quiet) {
        // Stops at the first poll that finds nothing within `quiet`, or after five seconds of
        // steady traffic.
        const auto stop = Clock::now() + 5s;
        while (pollOnce(static_cast<int>(quiet.count())) && Clock::now() < stop) {
        }
    }

    uint16_t udpPort = 0;
    std::vector<SimPackage> tcpPackages;
    std::vector<SimPackage> udpPackages;
    // One arrival time per entry of tcpPackages, taken when the package is decoded.
    std::vector<Clock::time_point> tcpArrivals;
    uint64_t garbledDatagrams = 0;  // datagrams without a whole package
    // Set by the first recv that returns 0 or less; tcpError keeps its errno, or 0 for an orderly
    // close.
    bool tcpEnded = false;
    int tcpError = 0;

  private:
    // Whether anything was readable within `ms`.
    bool pollOnce(int ms) {
        // The UDP socket is always polled; the TCP socket, second in the array, only while it is
        // open and has not ended, so n = 1 leaves it out.
        pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        const nfds_t n = tcp_ >= 0 && !tcpEnded ? 2 : 1;
        if (::poll(fds, n, ms) <= 0) {
            return false;
        }
        // Large enough for any UDP datagram; one datagram is read per call.
        uint8_t buffer[65536];
        if (fds[0].revents & POLLIN) {
            const ssize_t got = ::recv(udp_, buffer, sizeof(buffer), 0);
            if (got > 0) {
                auto packages =
                    simDecodePackages(Bytes(buffer, buffer + got), SimDirection::FromInstrument);
                // A datagram that decodes to no package at all is counted as garbled.
                if (packages.empty()) {
                    ++garbledDatagrams;
                }
                for (auto& p : packages) {
                    udpPackages.push_back(std::move(p));
                }
            }
        }
        // A hang-up or error also leads to recv, so the end of the connection is seen and
        // recorded.
        if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::recv(tcp_, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                tcpEnded = true;
                tcpError = got < 0 ? errno : 0;
                return true;
            }
            // The stream decoder keeps partial packages across reads; next() yields each package
            // once it is whole.
            decoder_.feed(buffer, static_cast<std::size_t>(got));
            while (auto p = decoder_.next()) {
                tcpPackages.push_back(std::move(*p));
                tcpArrivals.push_back(Clock::now());
            }
        }
        return true;
    }

    int tcp_ = -1;
    int udp_ = -1;
    SimStreamDecoder decoder_{SimDirection::FromInstrument};
};

// Short push interval and a high package rate keep the tests quick.
SimulatorConfig fastConfig() {
    SimulatorConfig c;
    c.packageRate = 2000;
    c.pushInterval = 100ms;
    return c;
}

// Blocks of answers (address bit 0 set), in arrival order.
std::vector<SimBlock> answers(const Host& host) {
    std::vector<SimBlock> out;
    for (const SimPackage& p : host.tcpPackages) {
        for (const SimBlock& b : p.blocks) {
            // An answer's address word has bit 0 set; pushes and requests do not.
            if (b.addressWord & 1u) {
                out.push_back(b);
            }
        }
    }
    return out;
}

// The data stream starts only after the port message. The first 36 bytes the simulator received
// are that message, it writes the port to register 0x1004, and it logs the message as the only
// request. Each data package then carries one 48-byte record whose sample words match
// simStreamedSample in order.
TEST(InstrumentSimulator, PortMessageStartsTheDataStream) {
    InstrumentSimulator sim(fastConfig());
    sim.start();
    Host host(sim.tcpPort());
    ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.connected; }, 5s));
    // Reads until the sockets stay quiet for 50 ms, giving a stream started too early time to
    // show.
    host.drain(50ms);
    EXPECT_TRUE(host.udpPackages.empty()) << "nothing streams before the port is told";
    host.tellPort();
    ASSERT_TRUE(host.pump([&] { return host.udpPackages.size() >= 20; }, 5s));

    const Bytes first = sim.receivedBytes();
    ASSERT_GE(first.size(), 36u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 36), simUdpPortMessage(host.udpPort));
    const SimStats stats = sim.stats();
    EXPECT_TRUE(stats.portMessageFirst);
    EXPECT_EQ(stats.hostUdpPort, host.udpPort);
    EXPECT_EQ(sim.registerValue(0x1004), host.udpPort);
    ASSERT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(sim.requests()[0].block.address(), 0x1004u);
    EXPECT_TRUE(sim.protocolErrors().empty());

    uint64_t sample = 0;
    // Counters start at 0 and step by one, and time stamps rise strictly from package to package.
    for (std::size_t i = 0; i < host.udpPackages.size(); ++i) {
        const SimPackage& p = host.udpPackages[i];
        EXPECT_TRUE(p.fault.empty()) << p.fault;
        EXPECT_EQ(p.header.flags, kSimFlagDataStream);
        EXPECT_EQ(p.header.counter, i);
        if (i > 0) {
            EXPECT_GT(p.header.timeStamp, host.udpPackages[i - 1].header.timeStamp);
        }
        ASSERT_EQ(p.blocks.size(), 1u);
        const SimBlock& b = p.blocks[0];
        EXPECT_EQ(b.addressWord, kSimDemodAddress);
        EXPECT_EQ(b.id, 0);
        // Offset 0 holds the package's own time stamp, offset 8 the mask 0x0001, and offsets 24,
        // 32 and 40 the three sample words.
        ASSERT_EQ(b.payload.size(), 48u);
        EXPECT_EQ(simGet64(b.payload.data()), p.header.timeStamp);
        EXPECT_EQ(simGet16(b.payload.data() + 8), 0x0001);
        const SimDemodWords expected = simStreamedSample(sample++, 0);
        EXPECT_EQ(simGet64(b.payload.data() + 24), expected.w0);
        EXPECT_EQ(simGet64(b.payload.data() + 32), expected.w1);
        EXPECT_EQ(simGet64(b.payload.data() + 40), expected.w2);
    }
}

// The sender thread patches its package images: counters, stamps and sample words in step,
// the sample number in each record's first status word, and as orthogonal count the counter of
// the command package stamped last before it.
TEST(InstrumentSimulator, SenderThreadStreamsPatchedRecordsInStep) {
    // Three records per package and mask 0x0005, with bits 0 and 2 set, so each record carries two
    // triples of sample words: 24 bytes before them plus 2 × 24 makes the 72-byte records checked
    // below.
    SimulatorConfig config = fastConfig();
    config.senderThread = true;
    config.recordsPerPackage = 3;
    config.demodMask = 0x0005;
    config.pushInterval = 10ms;
    InstrumentSimulator sim(config);
    sim.start();
    Host host(sim.tcpPort());
    host.tellPort();
    ASSERT_TRUE(host.pump(
        [&] { return host.udpPackages.size() >= 200 && host.tcpPackages.size() >= 5; }, 10s));
    // Both kinds of traffic are stopped, and the stream must have ended before the count is taken.
    sim.stopTcpPushes(true);
    sim.stopUdp(true);
    host.drain(50ms);
    const std::size_t received = host.udpPackages.size();
    host.readFor(100ms);
    EXPECT_EQ(host.udpPackages.size(), received) << "a package after stopUdp(true)";
    const SimStats stats = sim.stats();
    EXPECT_EQ(stats.data.sent, received);
    // Three records per package, so three samples per package sent.
    EXPECT_EQ(stats.samples, 3 * received);
    EXPECT_EQ(stats.data.sendErrors, 0u);

    uint64_t sample = 0;
    std::size_t command = 0;  // command packages stamped before the data package
    for (std::size_t i = 0; i < host.udpPackages.size(); ++i) {
        SCOPED_TRACE("package " + std::to_string(i));
        const SimPackage& p = host.udpPackages[i];
        ASSERT_TRUE(p.fault.empty()) << p.fault;
        EXPECT_EQ(p.header.flags, kSimFlagDataStream);
        // The counter is 16 bits wide, so the index is cut to 16 bits as well.
        EXPECT_EQ(p.header.counter, static_cast<uint16_t>(i));
        if (i > 0) {
            EXPECT_GT(p.header.timeStamp, host.udpPackages[i - 1].header.timeStamp);
        }
        // Both streams' time stamps rise, so `command` only moves forward: it ends at the number
        // of command packages stamped before this data package, and the one before it gives the
        // expected orthogonal count, or 0 when there is none.
        while (command < host.tcpPackages.size() &&
               host.tcpPackages[command].header.timeStamp < p.header.timeStamp) {
            ++command;
        }
        EXPECT_EQ(p.header.orthogonal,
                  command == 0 ? 0 : host.tcpPackages[command - 1].header.counter);
        ASSERT_EQ(p.blocks.size(), 3u);
        for (const SimBlock& b : p.blocks) {
            EXPECT_EQ(b.addressWord, kSimDemodAddress);
            ASSERT_EQ(b.payload.size(), 72u);
            const uint8_t* record = b.payload.data();
            EXPECT_EQ(simGet64(record), p.header.timeStamp);
            EXPECT_EQ(simGet16(record + 8), 0x0005);
            // The 32-bit sample number sits at offset 16.
            EXPECT_EQ(simGet32(record + 16), static_cast<uint32_t>(sample));
            for (unsigned k = 0; k < 2; ++k) {
                // The second argument is the bit number of the mask: 0 for k = 0 and 2 for k = 1.
                const SimDemodWords expected = simStreamedSample(sample, 2 * k);
                EXPECT_EQ(simGet64(record + 24 + 24 * k), expected.w0);
                EXPECT_EQ(simGet64(record + 32 + 24 * k), expected.w1);
                EXPECT_EQ(simGet64(record + 40 + 24 * k), expected.w2);
            }
            ++sample;
        }
    }
}

// A request block with id 0 changes the registers without an answer; a block with an id is
// answered. Register 0x3008 is preset, so the read below shows preset, unset and written words
// together.
TEST(InstrumentSimulator, AnswersReadsAndWritesWithAnIdFromItsRegisters) {
    InstrumentSimulator sim(fastConfig());
    sim.start();
    sim.setRegister(0x3008, 0xCAFE);
    Host host(sim.tcpPort());
    host.tellPort();
    host.send(simEncodePackage(
        SimHeader{}, {simWriteRequest(0, 0x3000, simWords({0x11}), 1),        // no id: no answer
                      simWriteRequest(9, 0x2000, simWords({0xA1, 0xA2}), 1),  // answered
                      simReadRequest(10, 0x3000, 3, 1)}));                    // answered
    ASSERT_TRUE(host.pump([&] { return answers(host).size() >= 2; }, 5s));
    host.readFor(30ms);

    const auto got = answers(host);
    // Only the two requests with an id have answers.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 9);
    // The answer's address word is the request address with bit 0 set.
    EXPECT_EQ(got[0].addressWord, 0x2001u);
    EXPECT_EQ(got[0].flags, kSimLastBlock);
    EXPECT_EQ(got[0].payload, simWords({0xA1, 0xA2}));
    EXPECT_EQ(got[1].id, 10);
    EXPECT_EQ(got[1].addressWord, 0x3001u);
    // Three words from 0x3000: 0x11 from the write without an id, 0 from the unset 0x3004, and the
    // preset 0xCAFE.
    EXPECT_EQ(got[1].payload, simWords({0x11, 0, 0xCAFE}));
    // Registers sit four bytes apart, so the second written word lands at 0x2004.
    EXPECT_EQ(sim.registerValue(0x2004), 0xA2u);

    const auto log = sim.requests();
    // Four entries: the port message first, then the three blocks in the order sent.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].package.counter, 0);
    EXPECT_EQ(log[1].block.flags, 1);
    EXPECT_EQ(log[3].block.lengthWord, 3u);
    EXPECT_TRUE(log[3].block.isRead());
    EXPECT_EQ(sim.stats().answers, 2u);

    // Command-stream packages count on their own; their orthogonal count is the data-stream
    // counter sent last before them, which the host has already seen.
    for (std::size_t i = 0; i < host.tcpPackages.size(); ++i) {
        const SimHeader& h = host.tcpPackages[i].header;
        EXPECT_FALSE(h.dataStream());
        EXPECT_EQ(h.counter, i);
        const SimPackage* before = nullptr;
        for (const SimPackage& u : host.udpPackages) {
            if (u.header.timeStamp < h.timeStamp) {
                before = &u;
            }
        }
        // The data-stream counter of the last package stamped before it, or 0 when no data package
        // came first.
        EXPECT_EQ(h.orthogonal, before ? before->header.counter : 0);
    }
}

// Reading address 0 serves the feature list, cut into blocks.
TEST(InstrumentSimulator, ServesItsFeatureListInBlocks) {
    SimulatorConfig config = fastConfig();
    config.serial = 4242;
    InstrumentSimulator sim(config);
    sim.start();
    Host host(sim.tcpPort());
    host.tellPort();
    // The length counts words: 800 words are 3200 bytes, served as four 800-byte blocks at address
    // word 1, with only the last flagged as the last block.
    host.send(simEncodePackage(SimHeader{}, {simReadRequest(0, 0, 800, 1)}));
    ASSERT_TRUE(host.pump(
        [&] {
            const auto a = answers(host);
            return !a.empty() && (a.back().flags & kSimLastBlock);
        },
        5s));

    Bytes list;
    const auto blocks = answers(host);
    ASSERT_EQ(blocks.size(), 4u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].addressWord, 1u);
        EXPECT_EQ(blocks[i].id, 0);
        EXPECT_EQ(blocks[i].flags, i + 1 == blocks.size() ? kSimLastBlock : 0);
        EXPECT_EQ(blocks[i].payload.size(), 800u);
        list.insert(list.end(), blocks[i].payload.begin(), blocks[i].payload.end());
    }
    // The served bytes are the encoded default list, filled with zeros (or cut) to the 3200 bytes
    // asked for.
    ASSERT_EQ(list.size(), 3200u);
    Bytes expected = simEncodeFeatureList(simDefaultFeatures(4242));
    EXPECT_EQ(sim.featureList(), expected);
    expected.resize(3200, 0);
    EXPECT_EQ(list, expected);

    // A list set later is served to the next read.
    sim.setFeatureList(simEncodeFeatureList({simFeatureWords("DEVICEID", {7})}));
    host.tcpPackages.clear();
    SimHeader second;
    second.counter = 1;
    host.send(simEncodePackage(second, {simReadRequest(3, 0, 10, 1)}));
    ASSERT_TRUE(host.pump([&] { return !answers(host).empty(); }, 5s));
    // Ten words are 40 bytes, in one block flagged as last.
    EXPECT_EQ(answers(host)[0].payload.size(), 40u);
    EXPECT_EQ(answers(host)[0].flags, kSimLastBlock);
    // The 7 given for the feature shows up as the word at byte 28.
    EXPECT_EQ(simGet32(answers(host)[0].payload.data() + 28), 7u);
}

// A request sent before the port message is answered but recorded as a protocol error, and no data
// stream starts.
TEST(InstrumentSimulator, ReportsARequestBeforeThePortMessage) {
    InstrumentSimulator sim(fastConfig());
    sim.start();
    Host host(sim.tcpPort());
    host.send(simEncodePackage(SimHeader{}, {simReadRequest(1, 0x100, 1, 1)}));
    ASSERT_TRUE(host.pump([&] { return !host.tcpPackages.empty(); }, 5s));
    host.drain(50ms);
    EXPECT_FALSE(sim.stats().portMessageFirst);
    EXPECT_EQ(sim.protocolErrors().size(), 1u);
    EXPECT_TRUE(host.udpPackages.empty());
}

// Without requests the simulator pushes one block at 0x1008 per interval, with id 0; the second
// push carries the word 2. With a 100 ms interval, two arrivals must be at least 80 ms apart.
TEST(InstrumentSimulator, PushesAfterCommandStreamSilenceUntilStopped) {
    InstrumentSimulator sim(fastConfig());
    sim.start();
    Host host(sim.tcpPort());
    host.tellPort();
    ASSERT_TRUE(host.pump([&] { return host.tcpPackages.size() >= 2; }, 5s));
    for (const SimPackage& p : host.tcpPackages) {
        ASSERT_EQ(p.blocks.size(), 1u);
        EXPECT_EQ(p.blocks[0].id, 0);
        EXPECT_EQ(p.blocks[0].addressWord, 0x1008u);
    }
    EXPECT_EQ(host.tcpPackages[1].blocks[0].payload, simWords({2}));
    const auto gap = host.tcpArrivals[1] - host.tcpArrivals[0];
    EXPECT_GE(gap, 80ms);

    // After stopTcpPushes(true) the count no longer grows; no request was sent, so every TCP
    // package the host got is a push.
    sim.stopTcpPushes(true);
    const uint64_t pushes = sim.stats().pushes;
    host.readFor(300ms);
    EXPECT_EQ(sim.stats().pushes, pushes);
    EXPECT_EQ(host.tcpPackages.size(), pushes);
}

TEST(InstrumentSimulator, AnswersAnIllegalAddressWithJunkBehind) {
    InstrumentSimulator sim(fastConfig());
    sim.start();
    // Stops the pushes, so every TCP package is an answer.
    sim.stopTcpPushes(true);
    sim.setRegister(0x3000, 0x77);
    sim.answerIllegalAddress(0x2000);
    Host host(sim.tcpPort());
    host.tellPort();
    host.send(simEncodePackage(
        SimHeader{}, {simReadRequest(0x21, 0x2000, 1, 1), simReadRequest(0x30, 0x3000, 1, 1)}));
    ASSERT_TRUE(host.pump([&] { return host.tcpPackages.size() >= 2; }, 5s));

    // The read of the flagged address comes back as one package of two blocks: an empty block with
    // the request's id, flagged illegal, at the plain address word, then a block with the next id
    // at 0x2004 whose fixed bytes are compared literally.
    const SimPackage& flagged = host.tcpPackages[0];
    EXPECT_TRUE(flagged.fault.empty()) << flagged.fault;
    ASSERT_EQ(flagged.blocks.size(), 2u);
    EXPECT_EQ(flagged.header.length, 14u);
    EXPECT_EQ(flagged.blocks[0].id, 0x21);
    EXPECT_EQ(flagged.blocks[0].flags, kSimFlagIllegalAddress);
    EXPECT_EQ(flagged.blocks[0].addressWord, 0x2000u);
    EXPECT_TRUE(flagged.blocks[0].payload.empty());
    EXPECT_EQ(flagged.blocks[1].id, 0x22);
    EXPECT_EQ(flagged.blocks[1].flags, 0);
    EXPECT_EQ(flagged.blocks[1].addressWord, 0x2004u);
    EXPECT_EQ(flagged.blocks[1].payload, fromHex("47 5A 00 00  03 00 00 00"
                                                 "00 00 00 00 00 00 00 01  34 12  00 00"
                                                 "00 00 00 00 00 00 00 00 00 30 00 00"));
    // Other addresses are answered as ever.
    ASSERT_EQ(host.tcpPackages[1].blocks.size(), 1u);
    EXPECT_EQ(host.tcpPackages[1].blocks[0].payload, simWords({0x77}));
    EXPECT_EQ(sim.stats().illegalAddressAnswers, 1u);
}

// With the TCP side silenced, requests are still read and logged but nothing goes out on TCP,
// while the data stream goes on.
TEST(InstrumentSimulator, SilentTcpSideStreamsUdpOn) {
    InstrumentSimulator sim(fastConfig());
    sim.start();
    Host host(sim.tcpPort());
    host.tellPort();
    ASSERT_TRUE(host.pump([&] { return !host.tcpPackages.empty(); }, 5s));  // a push
    sim.silenceTcp(true);
    host.drain(20ms);
    const std::size_t tcpBefore = host.tcpPackages.size();
    const std::size_t udpBefore = host.udpPackages.size();
    host.send(simEncodePackage(SimHeader{}, {simReadRequest(5, 0x100, 1, 1)}));
    host.readFor(400ms);  // four push intervals
    EXPECT_EQ(host.tcpPackages.size(), tcpBefore);
    EXPECT_GT(host.udpPackages.size(), udpBefore + 100);
    // Two requests: the port message and the read sent while silent.
    ASSERT_TRUE(sim.waitForRequests(2, 5s));  // read and recorded all the same
    EXPECT_EQ(sim.requests()[1].block.id, 5);

    sim.silenceTcp(false);
    // The request sent while silent is never answered: the first answer after the silence ends is
    // for id 6.
    host.send(simEncodePackage(SimHeader{}, {simReadRequest(6, 0x100, 1, 1)}));
    ASSERT_TRUE(host.pump([&] { return !answers(host).empty(); }, 5s));
    EXPECT_EQ(answers(host)[0].id, 6);
}

// A stalled TCP side: its answers and pushes are counted and the data stream names them as
// orthogonal count, but none reaches the host until the stall ends; then all arrive in order.
TEST(InstrumentSimulator, StalledTcpSideCountsItsPackagesButHoldsThemBack) {
    InstrumentSimulator sim(fastConfig());
    sim.start();
    Host host(sim.tcpPort());
    host.tellPort();
    ASSERT_TRUE(host.pump([&] { return !host.tcpPackages.empty(); }, 5s));  // a push
    // From here answers and pushes are counted and numbered but held back.
    sim.stallTcp(true);
    host.readFor(20ms);
    const std::size_t tcpBefore = host.tcpPackages.size();
    const uint16_t lastArrived = host.tcpPackages.back().header.counter;
    host.send(simEncodePackage(SimHeader{}, {simReadRequest(5, 0x100, 1, 1)}));
    // The answer and a push.
    ASSERT_TRUE(host.pump([&] { return sim.stats().stalledPackages >= 2; }, 5s));
    const std::size_t udpBefore = host.udpPackages.size();
    host.readFor(100ms);
    EXPECT_EQ(host.tcpPackages.size(), tcpBefore);
    ASSERT_GT(host.udpPackages.size(), udpBefore + 50);
    // The latest data package names a command counter the host has not received yet, but none
    // beyond the last the simulator numbered.
    const uint16_t named = host.udpPackages.back().header.orthogonal;
    EXPECT_GT(named, lastArrived);
    EXPECT_LE(named, sim.stats().command.lastCounter);

    sim.stallTcp(false);
    const uint64_t stalled = sim.stats().stalledPackages;
    // After the stall every held package arrives, and the counters go on from the last one that
    // had arrived.
    ASSERT_TRUE(host.pump([&] { return host.tcpPackages.size() >= tcpBefore + stalled; }, 5s));
    for (std::size_t i = tcpBefore; i < host.tcpPackages.size(); ++i) {
        EXPECT_EQ(host.tcpPackages[i].header.counter, lastArrived + 1 + (i - tcpBefore));
    }
    ASSERT_FALSE(answers(host).empty());
    EXPECT_EQ(answers(host)[0].id, 5);
}

// An instrument that stops reading its command connection: the host's sends back up and a
// request stays unanswered, while the data stream and the pushes go on; reading again answers.
TEST(InstrumentSimulator, StopsReadingTcpWhileStreaming) {
    InstrumentSimulator sim(fastConfig());
    sim.start();
    Host host(sim.tcpPort());
    host.tellPort();
    ASSERT_TRUE(host.pump([&] { return host.udpPackages.size() >= 5; }, 5s));
    sim.stopReadingTcp(true);
    host.send(simEncodePackage(SimHeader{}, {simReadRequest(7, 0x100, 1, 1)}));
    // With the simulator not reading, the host's sends must fill up before 256 MiB; 0 would mean
    // the connection still took bytes or failed otherwise.
    EXPECT_GT(host.sendUntilFull(std::size_t(256) << 20), 0u);
    const std::size_t udp = host.udpPackages.size();
    const uint64_t pushes = sim.stats().pushes;
    host.readFor(300ms);
    EXPECT_TRUE(answers(host).empty());
    EXPECT_GT(host.udpPackages.size(), udp + 100);
    EXPECT_GT(sim.stats().pushes, pushes);

    sim.stopReadingTcp(false);
    // Once reading resumes the old request is read and answered, ahead of the filler bytes.
    EXPECT_TRUE(host.pump([&] { return !answers(host).empty(); }, 5s));
    ASSERT_FALSE(answers(host).empty());
    EXPECT_EQ(answers(host)[0].id, 7);
}

// Faults are switched on before start, so they apply from the first package.
TEST(InstrumentSimulator, GarblesTheDataStreamAsSwitched) {
    SimulatorConfig config = fastConfig();
    config.packageRate = 4000;
    InstrumentSimulator sim(config);
    // Each count picks every n-th package by number; the checks below show drop over bad sync over
    // stepping back.
    sim.dropEvery(5);
    sim.badSyncEvery(7);
    sim.stepBackEvery(11);
    sim.start();
    Host host(sim.tcpPort());
    host.tellPort();
    ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.data.packages >= 200; }, 10s));
    sim.stopUdp(true);
    host.drain(100ms);
    const SimStats stats = sim.stats();

    // Package number n = counter + 1: dropped when n % 5 == 0, else bad sync when n % 7 == 0,
    // else one tick back when n % 11 == 0.
    std::set<uint16_t> received;
    uint64_t lastGood = 0;
    uint64_t steppedBack = 0;
    for (const SimPackage& p : host.udpPackages) {
        // Worked numbers: counter 34 is package 35, a multiple of both 5 and 7, so it is dropped;
        // counter 76 is package 77, a multiple of 7 and 11, so it goes out with bad sync and never
        // decodes.
        const unsigned n = p.header.counter + 1u;
        EXPECT_NE(n % 5, 0u) << "counter " << p.header.counter;
        EXPECT_FALSE(n % 7 == 0) << "counter " << p.header.counter;
        received.insert(p.header.counter);
        if (n % 11 == 0) {
            // A stepped-back package carries one tick less than the last good stamp; later
            // packages must rise above that good stamp again.
            EXPECT_EQ(p.header.timeStamp, lastGood - 1);
            ++steppedBack;
        } else {
            EXPECT_GT(p.header.timeStamp, lastGood);
            lastGood = p.header.timeStamp;
        }
    }
    // A counter arrives exactly when its package was neither dropped nor badly synced.
    for (unsigned c = 0; c < stats.data.packages; ++c) {
        const unsigned n = c + 1;
        EXPECT_EQ(received.count(static_cast<uint16_t>(c)) == 1, n % 5 != 0 && n % 7 != 0)
            << "counter " << c;
    }
    // Every fifth package is dropped (integer division), the rest are sent, each bad-sync datagram
    // decodes to nothing and counts as garbled, and only the others reach udpPackages.
    EXPECT_EQ(stats.data.dropped, stats.data.packages / 5);
    EXPECT_EQ(stats.data.steppedBack, steppedBack);
    EXPECT_EQ(stats.data.sent, stats.data.packages - stats.data.dropped);
    EXPECT_EQ(host.udpPackages.size(), stats.data.sent - stats.data.badSync);
    EXPECT_EQ(host.garbledDatagrams, stats.data.badSync);
    EXPECT_EQ(stats.data.sendErrors, 0u);

    host.drain(100ms);
    EXPECT_EQ(sim.stats().data.packages, stats.data.packages) << "UDP stopped";
}

// Runs each of its tests once with the data stream sent from the simulator's own thread and once
// from its sender thread.
class BothSenders : public ::testing::TestWithParam<bool> {
  protected:
    // The data stream from the simulator's thread, or from its sender thread.
    static SimulatorConfig config() {
        SimulatorConfig c = fastConfig();
        c.senderThread = GetParam();
        return c;
    }
};
// Names the two runs after the parameter.
INSTANTIATE_TEST_SUITE_P(InstrumentSimulator, BothSenders, ::testing::Bool(), [](const auto& info) {
    return info.param ? "SenderThread" : "OneThread";
});

// With streaming off, the UDP side carries discard packages: one 24-byte block with a zero mask,
// and no samples counted.
TEST_P(BothSenders, SendsDiscardPackagesWhileIdle) {
    SimulatorConfig config = BothSenders::config();
    config.dataStreaming = false;
    InstrumentSimulator sim(config);
    sim.start();
    Host host(sim.tcpPort());
    host.tellPort();
    ASSERT_TRUE(host.pump([&] { return host.udpPackages.size() >= 5; }, 5s));
    for (const SimPackage& p : host.udpPackages) {
        EXPECT_EQ(p.header.flags, kSimFlagDataStream | kSimFlagDiscard);
        ASSERT_EQ(p.blocks.size(), 1u);
        EXPECT_EQ(p.blocks[0].payload.size(), 24u);
        EXPECT_EQ(simGet16(p.blocks[0].payload.data() + 8), 0);
    }
    EXPECT_EQ(sim.stats().samples, 0u);
    // Packages already under way may still be discards, so the check starts at the first plain
    // data package after the switch; from there every package must be data.
    sim.setDataStreaming(true);
    const std::size_t idle = host.udpPackages.size();
    auto firstData = [&] {
        return std::find_if(
            host.udpPackages.begin() + static_cast<std::ptrdiff_t>(idle), host.udpPackages.end(),
            [](const SimPackage& p) { return p.header.flags == kSimFlagDataStream; });
    };
    ASSERT_TRUE(host.pump([&] { return firstData() != host.udpPackages.end(); }, 5s));
    const std::size_t from = static_cast<std::size_t>(firstData() - host.udpPackages.begin());
    ASSERT_TRUE(host.pump([&] { return host.udpPackages.size() >= from + 10; }, 5s));
    for (std::size_t i = from; i < host.udpPackages.size(); ++i) {
        EXPECT_EQ(host.udpPackages[i].header.flags, kSimFlagDataStream) << "package " << i;
    }
}

// With the clock standing still, stamps still rise within each stream and no stamp is used twice
// across both streams, none below the clock's 1000.
TEST_P(BothSenders, OneClockForBothStreams) {
    SimulatorConfig config = BothSenders::config();
    config.clock = [] { return uint64_t{1000}; };  // a clock standing still
    config.pushInterval = 20ms;
    InstrumentSimulator sim(config);
    sim.start();
    Host host(sim.tcpPort());
    host.tellPort();
    ASSERT_TRUE(host.pump(
        [&] { return host.tcpPackages.size() >= 3 && host.udpPackages.size() >= 20; }, 5s));
    std::set<uint64_t> stamps;
    for (const auto* stream : {&host.tcpPackages, &host.udpPackages}) {
        uint64_t last = 0;
        for (const SimPackage& p : *stream) {
            EXPECT_GT(p.header.timeStamp, last);
            last = p.header.timeStamp;
            EXPECT_TRUE(stamps.insert(p.header.timeStamp).second) << "stamp used twice";
        }
    }
    EXPECT_GE(*stamps.begin(), 1000u);
}

// One host at a time: a second connection is closed while the first stays. closeTcp ends the first
// connection in order, resetTcp resets the next, and a close by the host is seen and counted.
TEST(InstrumentSimulator, ClosesOrResetsAndTakesTheNextConnection) {
    InstrumentSimulator sim(fastConfig());
    sim.start();
    {
        Host host(sim.tcpPort());
        host.tellPort();
        ASSERT_TRUE(host.pump([&] { return !host.udpPackages.empty(); }, 5s));
        // The simulator closes this connection as soon as it takes it and counts it as rejected.
        Host second(sim.tcpPort());
        ASSERT_TRUE(second.pump([&] { return second.tcpEnded; }, 5s)) << "one host at a time";
        EXPECT_TRUE(sim.waitFor([](const SimStats& s) { return s.rejectedConnections == 1; }, 5s));
        EXPECT_TRUE(sim.stats().connected);

        // An orderly close: the host reads the end without an error, and the data stream stops
        // with it.
        sim.closeTcp();
        EXPECT_FALSE(sim.stats().connected);
        ASSERT_TRUE(host.pump([&] { return host.tcpEnded; }, 5s));
        EXPECT_EQ(host.tcpError, 0);
        host.drain(50ms);
        const std::size_t seen = host.udpPackages.size();
        host.drain(100ms);
        EXPECT_EQ(host.udpPackages.size(), seen) << "the stream ends with the connection";
    }
    {
        Host host(sim.tcpPort());
        ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.connected; }, 5s));
        EXPECT_EQ(sim.stats().connections, 2u);
        host.tellPort();
        ASSERT_TRUE(host.pump([&] { return !host.udpPackages.empty(); }, 5s));
        EXPECT_EQ(host.udpPackages[0].header.counter, 0) << "a new connection counts anew";
        // A reset shows up as ECONNRESET on the host's read.
        sim.resetTcp();
        ASSERT_TRUE(host.pump([&] { return host.tcpEnded; }, 5s));
        EXPECT_EQ(host.tcpError, ECONNRESET);
    }
    {
        Host host(sim.tcpPort());
        ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.connections == 3; }, 5s));
        host.closeTcp();
        ASSERT_TRUE(
            sim.waitFor([](const SimStats& s) { return s.closedByHost && !s.connected; }, 5s));
    }
    // Only the two port messages were requests, each logged with the number of its connection; the
    // third host never sent anything.
    const auto log = sim.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].connection, 1u);
    EXPECT_EQ(log[1].connection, 2u);
}

// The discovery port answers a proper request with a package holding the feature list and ignores
// anything else.
TEST(InstrumentSimulator, AnswersDiscoveryRequests) {
    SimulatorConfig config = fastConfig();
    config.serial = 99;
    InstrumentSimulator sim(config);
    sim.start();
    ASSERT_NE(sim.discoveryPort(), 0);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Host::loopback(sim.discoveryPort());
    // Sends one request and waits up to two seconds for one datagram; no answer gives an empty
    // result.
    auto ask = [&](const Bytes& request) {
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to));
        pollfd p{fd, POLLIN, 0};
        Bytes answer(2048);
        if (::poll(&p, 1, 2000) != 1) {
            return Bytes();
        }
        answer.resize(static_cast<std::size_t>(::recv(fd, answer.data(), answer.size(), 0)));
        return answer;
    };
    // Three bytes that are not a discovery request get no answer.
    EXPECT_TRUE(ask({0x01, 0x02, 0x03}).empty());
    const Bytes answer = ask(simDiscoveryRequest());
    ::close(fd);

    const Bytes list = simEncodeFeatureList(simDefaultFeatures(99));
    // A 32-byte header followed by the encoded list, which decodes as one package whose block sits
    // at address word 1 and is as many words long as the list has 4-byte words.
    ASSERT_EQ(answer.size(), 32 + list.size());
    EXPECT_EQ(Bytes(answer.begin() + 32, answer.end()), list);
    const auto packages = simDecodePackages(answer, SimDirection::FromInstrument);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].blocks.at(0).addressWord, 1u);
    EXPECT_EQ(packages[0].blocks.at(0).lengthWord, list.size() / 4);
    // The counters move right after the answer has been sent.
    ASSERT_TRUE(sim.waitFor([](const SimStats& s) { return s.discoveryAnswers == 1; }, 5s));
    // The request count includes the ignored request.
    const SimStats stats = sim.stats();
    EXPECT_EQ(stats.discoveryRequests, 2u);
    EXPECT_EQ(stats.discoveryAnswers, 1u);
    EXPECT_EQ(stats.discoveryIgnored, 1u);
}

TEST(InstrumentSimulator, AnswersDiscoveryOnTheMulticastGroupOverLoopback) {
    SimulatorConfig config = fastConfig();
    config.discoveryMulticast = true;
    InstrumentSimulator sim(config);
    sim.start();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Multicast leaves through the loopback interface only.
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    // Without this the request would leave by the default interface and could miss the simulator.
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(sim.discoveryPort());
    ::inet_pton(AF_INET, "239.253.1.1", &group.sin_addr);
    const Bytes request = simDiscoveryRequest();
    // The discovery request is 32 bytes, all sent in one datagram.
    ASSERT_EQ(::sendto(fd, request.data(), request.size(), 0,
                       reinterpret_cast<const sockaddr*>(&group), sizeof(group)),
              32);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    uint8_t answer[2048];
    const ssize_t n = ::recv(fd, answer, sizeof(answer), 0);
    ::close(fd);
    // The answer is a 32-byte header plus the feature list.
    EXPECT_EQ(static_cast<std::size_t>(n), 32 + sim.featureList().size());
}

// start() and stop() may each be called twice, a simulator that never started destroys without
// trouble, and stopping ends the host's connection.
TEST(InstrumentSimulator, StartsAndStopsCleanly) {
    InstrumentSimulator idle;  // never started
    InstrumentSimulator sim(fastConfig());
    sim.start();
    sim.start();
    const uint16_t port = sim.tcpPort();
    EXPECT_NE(port, 0);
    Host host(port);
    host.tellPort();
    ASSERT_TRUE(host.pump([&] { return !host.udpPackages.empty(); }, 5s));
    sim.stop();
    sim.stop();
    EXPECT_FALSE(sim.stats().connected);
    ASSERT_TRUE(host.pump([&] { return host.tcpEnded; }, 5s));
    sim.closeTcp();  // returns at once when not running

    // Fixed ports are honoured: a second simulator can take the freed port.
    SimulatorConfig fixed = fastConfig();
    // Reuses the port the stopped simulator had, so a fixed port must be bound as given.
    fixed.tcpPort = port;
    InstrumentSimulator again(fixed);
    again.start();
    EXPECT_EQ(again.tcpPort(), port);
}

}  // namespace
}  // namespace talvo::test
