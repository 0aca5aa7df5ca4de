// link: talvo_server
// sources: tests/support/LogCapture.cpp
// Client sessions over loopback against the server core in process (the pseudo-device and one
// bench instrument), each figure next to raw loopback TCP of the same sizes in the same run:
// - get round trip of /qv/about/revision (32-byte request, 16 + 46 bytes of answer), answered by
//   the pseudo-device's thread: median and 99th percentile, next to a raw echo of those sizes;
// - one v4 client subscribed to a demodulator stream that the instrument produces as fast as
//   the session takes it: bytes and samples per second, next to a raw stream of the same
//   records; heap allocations per pushed record (whole process: instrument, core and session);
// - 16 clients on one stream of a given rate: whether every client receives every sample (time
//   stamps counting up without gaps), keeps up with the rate, and no session's buffers were
//   swapped by force ("Executed a buffer swap" warnings).
// The bench instrument appends the samples due since the stream started to the demodulator
// sample node of every session subscribed to it, once per pass of its thread, as the device
// data loop does. That thread can be the bound itself: the stream and fan-out rows print the rate
// asked, the rate produced, the share of the time spent appending and `bound_by_instrument` (1
// when less than 95% of the asked rate was produced: the row then measures the instrument's
// appends, not the session). The system benchmark (system_stream_bench) measures the whole path
// with a real server process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "AllocationCount.h"
#include "SampleStream.h"
#include "nodes/Node.h"
#include "platform/ThreadControl.h"
#include "support/LogCapture.h"
#include "support/ServerCoreHost.h"
#include "support/TestDevice.h"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

constexpr double kStreamSeconds = 2.0;

constexpr uint32_t kDemodAddress = 0xF0000000;
const std::string kDemodPath = "/DEV1234/DEMODS/0/SAMPLE";

// Passes of the bench instrument's thread and samples it produced, for the stream figures: they
// tell whether the instrument or the session bounded the rate.
std::atomic<uint64_t> instrumentPasses{0};
std::atomic<uint64_t> producedSamples{0};
std::atomic<uint64_t> appendNanoseconds{0};

// An instrument whose thread produces `rate` demodulator samples per second (counter time
// stamps 0, 1, 2, ...) into the sample node of every subscribed session, from the pass in which
// the first session subscribed; at most `maxPerPass` in one pass.
class StreamInstrumentImpl : public test::TestDeviceImpl {
  public:
    StreamInstrumentImpl(uint32_t serial, ThreadExceptionRelay* relay, double rate,
                         uint64_t maxPerPass)
        : TestDeviceImpl(deviceKey(serial), relay), rate_(rate), maxPerPass_(maxPerPass) {
        add<uint32DeviceAll>("/" + deviceKey(serial) + "/STATS/VALUE", 0x100, NODEFLAG_VIRTUAL);
        add<SingleDemodDeviceVorn>(kDemodPath, kDemodAddress, 0);
    }

    void run() override {
        ++instrumentPasses;
        TestDeviceImpl::run();
        const auto start = Clock::now();
        appendDue();
        appendNanoseconds += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }

  private:
    void appendDue() {
        targets_.clear();
        for (const auto& session : sessions) {
            const auto node = session->collecting.find(kDemodAddress);
            if (node != session->collecting.end()) {
                targets_.push_back(static_cast<Node<SingleDemodDeviceVorn>*>(node->second.get()));
            }
        }
        if (targets_.empty()) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!started_) {
            started_ = true;
            start_ = now;
        }
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const uint64_t due =
            std::min<uint64_t>(static_cast<uint64_t>(elapsed * rate_) - generated_, maxPerPass_);
        for (Node<SingleDemodDeviceVorn>* target : targets_) {
            // The reserve rule of the device's demodulator samples: reserve the node's buffer
            // hint ahead, and double the hint when a hand-over finds it filled, so the storage
            // that comes back at the hand-over is kept for the next pass.
            auto& pending = target->pending;
            if (pending.empty()) {
                if (pending.capacity() < target->bufferHint) {
                    pending.reserve(target->bufferHint);
                }
            } else if (pending.size() >= target->bufferHint) {
                target->bufferHint = 2 * pending.size();
            }
            if (pending.capacity() < pending.size() + due) {
                target->bufferHint = std::max(target->bufferHint, 2 * (pending.size() + due));
                pending.reserve(target->bufferHint);
            }
        }
        // The samples are made once and copied to each target as one block.
        block_.resize(due);
        for (SingleDemodDeviceVorn& sample : block_) {
            sample.timestamp = generated_++;
            sample.x = static_cast<double>(sample.timestamp);
        }
        for (Node<SingleDemodDeviceVorn>* target : targets_) {
            target->pending.insert(target->pending.end(), block_.begin(), block_.end());
        }
        producedSamples += due;
    }

    const double rate_;
    const uint64_t maxPerPass_;
    // Instrument thread only.
    std::vector<Node<SingleDemodDeviceVorn>*> targets_;
    std::vector<SingleDemodDeviceVorn> block_;
    bool started_ = false;
    Clock::time_point start_;
    uint64_t generated_ = 0;
};

// The server core with the bench instrument DEV1234 connected.
struct BenchServer {
    explicit BenchServer(double rate, uint64_t maxPerPass = 1 << 16)
        : host(0x10000, IOTimeouts(),
               [rate, maxPerPass](ThreadExceptionRelay* relay, const ServerOptions*,
                                  std::shared_ptr<DeviceID> id) {
                   return std::make_shared<qvAsyncDevice>(std::make_shared<StreamInstrumentImpl>(
                       id->getSerial(), relay, rate, maxPerPass));
               }) {
        if (!host.connectInstrument(1234)) {
            throw std::runtime_error("the bench instrument did not connect");
        }
    }
    test::ServerCoreHost host;
};

// A blocking loopback client socket.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void sendAll(int fd, const void* data, std::size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
}

void receiveExactly(int fd, uint8_t* out, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::recv(fd, out, length, 0);
        if (n <= 0) {
            throw std::runtime_error("connection closed");
        }
        out += n;
        length -= static_cast<std::size_t>(n);
    }
}

uint32_t u32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Reads one whole message into `message`.
void receiveMessage(int fd, std::vector<uint8_t>& message) {
    message.resize(12);
    receiveExactly(fd, message.data(), 12);
    const uint32_t total = u32At(message.data() + 4);
    message.resize(total);
    receiveExactly(fd, message.data() + 12, total - 12);
}

// A frame: header and body.
std::vector<uint8_t> frame(uint16_t type, uint16_t reference, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    out.reserve(12 + body.size());
    out.resize(12, 0);
    const uint32_t total = static_cast<uint32_t>(12 + body.size());
    std::memcpy(out.data(), &type, 2);
    std::memcpy(out.data() + 4, &total, 4);
    std::memcpy(out.data() + 8, &reference, 2);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> getRequest() {
    const std::string path = "/qv/about/revision";
    std::vector<uint8_t> body{static_cast<uint8_t>(path.size()), 0};
    body.insert(body.end(), path.begin(), path.end());
    return frame(4, 7, body);
}

// Connects a client, has the host accept it, and completes a v4 handshake; returns its socket.
int connectClient(test::ServerCoreHost& host) {
    const int fd = connectTo(host.port());
    host.accept();
    char greeting[256];
    std::size_t got = 0;
    while (got == 0 || greeting[got - 1] != '\n') {
        const ssize_t n = ::recv(fd, greeting + got, 1, 0);
        if (n <= 0 || got + 1 == sizeof greeting) {
            throw std::runtime_error("no greeting");
        }
        got += static_cast<std::size_t>(n);
    }
    const std::string line = "proto bin v4 r38985\n";
    sendAll(fd, line.data(), line.size());
    std::vector<uint8_t> version;
    receiveMessage(fd, version);
    return fd;
}

// Subscribes the client to the demodulator stream; the answer comes with the stream.
void subscribeStream(int fd) {
    std::vector<uint8_t> body{static_cast<uint8_t>(kDemodPath.size()), 0};
    body.insert(body.end(), kDemodPath.begin(), kDemodPath.end());
    const std::vector<uint8_t> request = frame(11, 1, body);
    sendAll(fd, request.data(), request.size());
}

// Round trips: median and 99th percentile in microseconds.
void reportRoundTrips(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_GetRoundTrip_Session(benchmark::State& state) {
    BenchServer server(0);
    const int fd = connectClient(server.host);
    const std::vector<uint8_t> request = getRequest();
    std::vector<uint8_t> message;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        sendAll(fd, request.data(), request.size());
        receiveMessage(fd, message);  // 6 {1}
        receiveMessage(fd, message);  // 15, the record
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportRoundTrips(state, micros);
    ::close(fd);
}

// The same sizes echoed by a plain loopback server thread.
void BM_GetRoundTrip_RawEcho(benchmark::State& state) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const int fd = connectTo(acceptor.local_endpoint().port());
    boost::asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    peer.set_option(boost::asio::ip::tcp::no_delay(true));
    const int peerFd = peer.native_handle();
    std::thread echo([peerFd] {
        uint8_t request[32];
        const std::vector<uint8_t> answer(16 + 46, 1);
        try {
            while (true) {
                receiveExactly(peerFd, request, sizeof request);
                sendAll(peerFd, answer.data(), 16);
                sendAll(peerFd, answer.data() + 16, 46);
            }
        } catch (const std::exception&) {
        }
    });
    const std::vector<uint8_t> request = getRequest();
    std::vector<uint8_t> answer(16 + 46);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        sendAll(fd, request.data(), request.size());
        receiveExactly(fd, answer.data(), answer.size());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportRoundTrips(state, micros);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    echo.join();
}

// A reader of the stream whose samples carry counter time stamps 0, 1, 2, ...
bench::SampleStream timestampStream() {
    return bench::SampleStream(bench::SampleStream::kTimestampOffset, 8);
}

// What bounds a stream row: when the bench instrument produced less than 95% of the asked rate,
// its own appends in the device thread's passes (mostly page faults of fresh sample buffers)
// bounded the row, not the session.
void reportProducer(benchmark::State& state, double asked, uint64_t produced, uint64_t passes,
                    uint64_t appending) {
    const double producedRate = static_cast<double>(produced) / kStreamSeconds;
    state.counters["asked_Msamples_per_s"] = asked / 1e6;
    state.counters["produced_Msamples_per_s"] = producedRate / 1e6;
    state.counters["instrument_passes_per_s"] = static_cast<double>(passes) / kStreamSeconds;
    state.counters["append_share"] = static_cast<double>(appending) / kStreamSeconds / 1e9;
    state.counters["bound_by_instrument"] = producedRate < 0.95 * asked;
}

// state.range(0): samples per second the instrument produces.
void BM_DemodStream_Session(benchmark::State& state) {
    for (auto _ : state) {
        BenchServer server(static_cast<double>(state.range(0)));
        const int fd = connectClient(server.host);
        subscribeStream(fd);
        bench::SampleStream tally = timestampStream();
        tally.readFor(fd, std::chrono::milliseconds(500));  // warm-up
        tally.resetCounts();
        const uint64_t allocations = bench::heapAllocations();
        const uint64_t passes = instrumentPasses;
        const uint64_t produced = producedSamples;
        const uint64_t appending = appendNanoseconds;
        tally.readFor(fd, std::chrono::duration<double>(kStreamSeconds));
        const uint64_t allocated = bench::heapAllocations() - allocations;
        reportProducer(state, static_cast<double>(state.range(0)), producedSamples - produced,
                       instrumentPasses - passes, appendNanoseconds - appending);
        state.counters["MB_per_s"] = tally.counts.bytes / kStreamSeconds / 1e6;
        state.counters["Msamples_per_s"] = tally.counts.samples / kStreamSeconds / 1e6;
        state.counters["gap"] = !tally.counts.whole();
        state.counters["allocs_per_record"] =
            tally.counts.records ? static_cast<double>(allocated) / tally.counts.records : 0;
        ::close(fd);
    }
}

// The same records written by a plain loopback sender thread as fast as it can.
void BM_DemodStream_Raw(benchmark::State& state) {
    for (auto _ : state) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        const int fd = connectTo(acceptor.local_endpoint().port());
        boost::asio::ip::tcp::socket peer(io);
        acceptor.accept(peer);
        const int peerFd = peer.native_handle();
        std::atomic<bool> done{false};
        std::thread sender([peerFd, &done] {
            // Records of 1023 samples, as the session writes them under a 64 KiB budget.
            const uint32_t count = 1023;
            std::vector<uint8_t> body(8 + kDemodPath.size() + 64 * count, 0);
            const uint16_t code = 3;
            const uint16_t pathLength = static_cast<uint16_t>(kDemodPath.size());
            std::memcpy(body.data(), &code, 2);
            std::memcpy(body.data() + 2, &count, 4);
            std::memcpy(body.data() + 6, &pathLength, 2);
            std::memcpy(body.data() + 8, kDemodPath.data(), kDemodPath.size());
            std::vector<uint8_t> message = frame(15, 0, body);
            uint8_t* entries = message.data() + 12 + 8 + kDemodPath.size();
            uint64_t ts = 0;
            try {
                while (!done) {
                    for (uint32_t i = 0; i < count; ++i, ++ts) {
                        std::memcpy(entries + 64 * i, &ts, 8);
                    }
                    sendAll(peerFd, message.data(), message.size());
                }
            } catch (const std::exception&) {
            }
        });
        bench::SampleStream tally = timestampStream();
        tally.readFor(fd, std::chrono::duration<double>(kStreamSeconds));
        done = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        sender.join();
        state.counters["MB_per_s"] = tally.counts.bytes / kStreamSeconds / 1e6;
        state.counters["Msamples_per_s"] = tally.counts.samples / kStreamSeconds / 1e6;
        state.counters["gap"] = !tally.counts.whole();
    }
}

// state.range(1) clients on one stream of state.range(0) samples per second.
void BM_FanOut(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    for (auto _ : state) {
        test::LogCapture log;
        BenchServer server(rate);
        // Each client reads from its subscription on; the measured span starts once all joined.
        std::vector<int> fds;
        std::vector<bench::SampleStream> tallies(clients, timestampStream());
        std::vector<std::thread> readers;
        std::atomic<bool> allJoined{false};
        for (int i = 0; i < clients; ++i) {
            fds.push_back(connectClient(server.host));
            subscribeStream(fds.back());
            readers.emplace_back([fd = fds[i], &tally = tallies[i], &allJoined] {
                // As urgent as the sessions, so that the readers are not what falls behind.
                platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
                while (!allJoined) {
                    tally.readFor(fd, std::chrono::milliseconds(10));
                }
                tally.resetCounts();
                tally.readFor(fd, std::chrono::duration<double>(kStreamSeconds));
            });
        }
        const uint64_t produced = producedSamples;
        const uint64_t passes = instrumentPasses;
        const uint64_t appending = appendNanoseconds;
        allJoined = true;
        for (auto& reader : readers)
            reader.join();
        double slowest = 1e30;
        double fastest = 0;
        bool gap = false;
        for (const bench::SampleStream& tally : tallies) {
            slowest = std::min(slowest, tally.counts.samples / kStreamSeconds);
            fastest = std::max(fastest, tally.counts.samples / kStreamSeconds);
            gap = gap || !tally.counts.whole();
        }
        // Produced samples count once per pass for all clients together.
        reportProducer(state, rate, producedSamples - produced, instrumentPasses - passes,
                       appendNanoseconds - appending);
        state.counters["fastest_Msamples_per_s"] = fastest / 1e6;
        const std::size_t forcedSwaps = log.count("Executed a buffer swap");
        // Keeping up: the slowest client received at least 95% of what was produced meanwhile.
        state.counters["slowest_Msamples_per_s"] = slowest / 1e6;
        state.counters["kept_up"] = !gap && forcedSwaps == 0 && slowest >= 0.95 * rate;
        state.counters["gap"] = gap;
        state.counters["forced_swaps"] = static_cast<double>(forcedSwaps);
        for (const int fd : fds)
            ::close(fd);
    }
}

BENCHMARK(BM_GetRoundTrip_Session)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetRoundTrip_RawEcho)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DemodStream_Session)
    ->Arg(2000000)
    ->Arg(5000000)
    ->Arg(10000000)
    ->Arg(20000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_DemodStream_Raw)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FanOut)
    ->Args({1000000, 1})
    ->Args({1000000, 4})
    ->Args({10000, 16})
    ->Args({250000, 16})
    ->Args({500000, 16})
    ->Args({1000000, 16})
    ->Args({2000000, 16})
    ->Args({4000000, 16})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
