// link: talvo_io
// sources: tests/support/InstrumentSimulator.cpp tests/support/SimWire.cpp
// Data-stream packages of the instrument simulator on loopback, taken in for a fixed time:
// - through IOVorn_TCP::poll, its UDP read pool and packet engine into records;
// - by a raw loop of blocking UDP receives of the same datagrams (the baseline).
// Both runs use the same simulator settings; each reports packages per second, bytes per
// second and the packages lost (IOVorn: PACKETSLOST of its data stream; raw: sent minus
// received). The simulator sends as fast as its thread can when the rate is set high. The poll
// loop sleeps 1 ms after a step that found nothing, as the device thread does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "io/DeviceID_TCP.h"
#include "io/IOVorn_TCP.h"
#include "support/InstrumentSimulator.h"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

constexpr auto kRun = std::chrono::seconds(2);

test::SimulatorConfig simulatorConfig(double rate) {
    test::SimulatorConfig config;
    config.discovery = false;
    config.packageRate = rate;
    config.recordsPerPackage = 8;
    config.demodMask = 0x00FF;
    config.pushInterval = std::chrono::milliseconds(100);
    return config;
}

uint16_t freeUdpPort() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

void BM_IOVornPoll(benchmark::State& state) {
    for (auto _ : state) {
        test::InstrumentSimulator sim(simulatorConfig(static_cast<double>(state.range(0))));
        sim.start();
        auto map = std::make_shared<PortMap>(freeUdpPort());
        auto id = std::make_shared<DeviceID_TCP>(boost::asio::ip::address_v4::loopback(),
                                                 sim.tcpPort(), map);
        IOVorn_TCP io(id);
        std::vector<Seq_t> first, second;
        uint64_t records = 0;
        const auto start = Clock::now();
        while (Clock::now() - start < kRun) {
            first.clear();
            second.clear();
            io.poll(first, second);
            records += second.size();
            if (second.empty()) {
                // As the device thread does when a loop step found nothing.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const IOStatistics stats = io.getStatistics(IOPROTO_UDP);
        state.counters["sent_per_s"] = static_cast<double>(sim.stats().data.sent) / seconds;
        state.counters["packages_per_s"] = static_cast<double>(stats.packagesReceived) / seconds;
        state.counters["MB_per_s"] = static_cast<double>(stats.bytesReceived) / seconds / 1e6;
        state.counters["PACKETSLOST"] = static_cast<double>(stats.packageLossCounter);
        state.counters["records"] = static_cast<double>(records);
        sim.stop();
    }
}

void BM_RawUdpReceive(benchmark::State& state) {
    for (auto _ : state) {
        test::InstrumentSimulator sim(simulatorConfig(static_cast<double>(state.range(0))));
        sim.start();
        // The raw receiver: its own socket, announced to the simulator with the port message.
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int size = kUdpReceiveBufferBytes;
        if (::setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
            ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t length = sizeof(local);
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &length);
        timeval wait{0, 100000};
        ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(sim.tcpPort());
        ::connect(tcp, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
        const std::vector<uint8_t> message = test::simUdpPortMessage(ntohs(local.sin_port));
        ::send(tcp, message.data(), message.size(), 0);

        std::vector<uint8_t> buffer(kPoolBufferSize);
        uint64_t packages = 0;
        uint64_t bytes = 0;
        const auto start = Clock::now();
        while (Clock::now() - start < kRun) {
            const ssize_t n = ::recv(udp, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                ++packages;
                bytes += static_cast<uint64_t>(n);
                benchmark::DoNotOptimize(buffer.data());
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        sim.stopUdp(true);
        const uint64_t sent = sim.stats().data.sent;
        state.counters["sent_per_s"] = static_cast<double>(sent) / seconds;
        state.counters["packages_per_s"] = static_cast<double>(packages) / seconds;
        state.counters["MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
        // Packages still queued when the run ended count as lost here: an upper bound.
        state.counters["PACKETSLOST"] = static_cast<double>(sent > packages ? sent - packages : 0);
        sim.stop();
        ::close(tcp);
        ::close(udp);
    }
}

// Package rates asked of the simulator: a moderate one and one beyond what it can send.
BENCHMARK(BM_RawUdpReceive)->Arg(20000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IOVornPoll)->Arg(20000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
