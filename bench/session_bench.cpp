// link: talvo_server
// Client sessions in process over loopback, each figure next to raw loopback TCP of the same
// sizes measured in the same run:
// - get round trip of /qv/about/revision (32-byte request, 16 + 46 bytes of answer): median and
//   99th percentile, next to a raw echo of those sizes;
// - one v4 client on a demodulator stream pushed as fast as the session can: bytes and samples
//   per second, next to a raw stream of the same records;
// - 16 clients on one stream of a given rate: whether every client receives every sample (time
//   stamps counting up without gaps) and keeps up with the rate.
// The core behind the sessions is a stand-in that serves the revision node and, on every poll,
// appends the samples due since the last poll to the session's demodulator node, as a device's
// data loop would.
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

#include "foundation/ThreadExceptionRelay.h"
#include "nodes/Node.h"
#include "platform/ThreadControl.h"
#include "server/qvAsyncSessionSocket.h"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDemodAddress = 0x1000;
const std::string kDemodPath = "/DEV1/DEMODS/0/SAMPLE";

// The core as one bench client sees it.
class BenchCore : public SessionClient {
  public:
    // `rate`: samples per second appended to the demodulator node; 0 for none.
    explicit BenchCore(double rate, uint64_t maxPerPoll = 1 << 18)
        : rate_(rate), maxPerPoll_(maxPerPoll), start_(Clock::now()) {
        uint64DeviceAll revision;
        revision.value = 38985;
        revision_ = std::make_shared<Node<uint64DeviceAll>>("/QV/ABOUT/REVISION", 0xF0000001, 0, 0,
                                                            revision, 0);
        demod_ = std::make_shared<Node<SingleDemodDeviceVorn>>(kDemodPath, kDemodAddress, 0, 0, 0);
    }

    void createSessions() override {}
    std::string listNodes(const std::string&, uint64_t) override { return ""; }
    std::shared_ptr<NodeBase> get(const std::string&) override { return revision_; }
    void getAsync(const std::string&, uint32_t) override {}
    void set(const std::string&, double, bool) override {}
    void set(const std::string&, const std::string&, bool) override {}
    void subscribe(const std::string&) override {}
    void unsubscribe(const std::string&) override {}
    void sync() override {}
    void vectorWrite(const std::string&, uint64_t, uint64_t, uint32_t, uint8_t,
                     const uint8_t*) override {}
    void readAll(std::vector<NodeMap>& maps) override {
        if (rate_ <= 0) {
            maps.clear();
            return;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        const uint64_t due =
            std::min<uint64_t>(static_cast<uint64_t>(elapsed * rate_) - generated_, maxPerPoll_);
        // The node comes back from the previous poll: reuse its storage.
        demod_->pending.clear();
        demod_->sentIndex = 0;
        SingleDemodDeviceVorn sample;
        for (uint64_t i = 0; i < due; ++i) {
            sample.timestamp = generated_++;
            sample.x = static_cast<double>(sample.timestamp);
            demod_->pending.push_back(sample);
        }
        if (maps.size() != 1) {
            maps.assign(1, NodeMap{{kDemodAddress, demod_}});
        }
    }
    uint64_t serverTimestamp() override { return 1; }

    std::string text(const std::string&) override { return ""; }
    double number(const std::string&) override { return 0; }
    void setText(const std::string&, const std::string&) override {}
    void setNumber(const std::string&, double) override {}
    Clock::time_point now() override { return Clock::now(); }
    void sleep(std::chrono::milliseconds) override {}

    uint64_t generated() const { return generated_; }

  private:
    double rate_;
    uint64_t maxPerPoll_;
    Clock::time_point start_;
    uint64_t generated_ = 0;  // session thread only
    std::shared_ptr<NodeBase> revision_;
    std::shared_ptr<Node<SingleDemodDeviceVorn>> demod_;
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

// Sessions in process: every accepted client gets a started session over its own core.
class SessionHost {
  public:
    explicit SessionHost(double rate)
        : acceptor_(io_,
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          rate_(rate) {}
    ~SessionHost() {
        for (auto& session : sessions_) {
            session->stop();
        }
        for (auto& session : sessions_) {
            const auto stop = Clock::now() + std::chrono::seconds(10);
            while (!session->isFinished() && Clock::now() < stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        sessions_.clear();
    }

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Connects a client, accepts it, and completes its handshake; returns its socket.
    int connectClient() {
        const int fd = connectTo(port());
        auto connection = std::make_shared<HandleTCPIP>();
        acceptor_.accept(connection->socket());
        connection->socket().set_option(boost::asio::ip::tcp::no_delay(true));
        auto core = std::make_shared<BenchCore>(rate_);
        sessions_.push_back(std::make_unique<qvAsyncSessionSocket>(
            "SessionSocket", &relay_, core, connection, 0x10000,
            SessionGreeting{"qvDataServer V16.04 revision 38985, (c) Talvo\r\n", 16, 4, 38985}));
        connections_.push_back(connection);
        sessions_.back()->start();
        char greeting[256];
        std::size_t got = 0;
        while (got == 0 || greeting[got - 1] != '\n') {
            const ssize_t n = ::recv(fd, greeting + got, 1, 0);
            if (n <= 0)
                throw std::runtime_error("no greeting");
            got += static_cast<std::size_t>(n);
        }
        const std::string line = "proto bin v4 r38985\n";
        sendAll(fd, line.data(), line.size());
        std::vector<uint8_t> version;
        receiveMessage(fd, version);
        return fd;
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    double rate_;
    ThreadExceptionRelay relay_;
    std::vector<std::shared_ptr<HandleTCPIP>> connections_;
    std::vector<std::unique_ptr<qvAsyncSessionSocket>> sessions_;
};

// Round trips: median and 99th percentile in microseconds.
void reportRoundTrips(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_GetRoundTrip_Session(benchmark::State& state) {
    SessionHost host(0);
    const int fd = host.connectClient();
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

// Reads a demodulator stream for `seconds`: counts bytes and samples and checks that the time
// stamps count up without gaps.
struct StreamTally {
    uint64_t bytes = 0;
    uint64_t samples = 0;
    uint64_t nextTimestamp = 0;
    bool gap = false;
};

void readStream(int fd, double seconds, StreamTally& tally) {
    std::vector<uint8_t> buffer(1 << 20);
    std::size_t filled = 0;
    const auto stop = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < stop) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
        tally.bytes += static_cast<uint64_t>(n);
        std::size_t at = 0;
        while (filled - at >= 12) {
            const uint32_t total = u32At(buffer.data() + at + 4);
            if (total > buffer.size())
                buffer.resize(total * 2);
            if (filled - at < total)
                break;
            const uint8_t* body = buffer.data() + at + 12;
            uint16_t code;
            std::memcpy(&code, body, 2);
            if (code == 3) {
                const uint32_t count = u32At(body + 2);
                uint16_t pathLength;
                std::memcpy(&pathLength, body + 6, 2);
                const uint8_t* entries = body + 8 + pathLength;
                for (uint32_t i = 0; i < count; ++i) {
                    uint64_t ts;
                    std::memcpy(&ts, entries + 64 * i, 8);
                    tally.gap = tally.gap || ts != tally.nextTimestamp;
                    tally.nextTimestamp = ts + 1;
                }
                tally.samples += count;
            }
            at += total;
        }
        std::memmove(buffer.data(), buffer.data() + at, filled - at);
        filled -= at;
    }
}

constexpr double kStreamSeconds = 2.0;

void BM_DemodStream_Session(benchmark::State& state) {
    for (auto _ : state) {
        SessionHost host(1e9);  // as fast as the session can take them
        const int fd = host.connectClient();
        StreamTally tally;
        readStream(fd, kStreamSeconds, tally);
        state.counters["MB_per_s"] = tally.bytes / kStreamSeconds / 1e6;
        state.counters["Msamples_per_s"] = tally.samples / kStreamSeconds / 1e6;
        state.counters["gap"] = tally.gap;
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
        StreamTally tally;
        readStream(fd, kStreamSeconds, tally);
        done = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        sender.join();
        state.counters["MB_per_s"] = tally.bytes / kStreamSeconds / 1e6;
        state.counters["Msamples_per_s"] = tally.samples / kStreamSeconds / 1e6;
        state.counters["gap"] = tally.gap;
    }
}

// state.range(1) clients on one stream of state.range(0) samples per second.
void BM_FanOut(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    for (auto _ : state) {
        SessionHost host(rate);
        // Each client reads from its handshake on; the measured span starts once all joined.
        std::vector<int> fds;
        std::vector<StreamTally> tallies(clients);
        std::vector<std::thread> readers;
        std::atomic<bool> allJoined{false};
        for (int i = 0; i < clients; ++i) {
            fds.push_back(host.connectClient());
            readers.emplace_back([fd = fds[i], &tally = tallies[i], &allJoined] {
                // As urgent as the sessions, so that the readers are not what falls behind.
                platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
                StreamTally early;
                while (!allJoined) {
                    readStream(fd, 0.01, early);
                }
                tally.nextTimestamp = early.nextTimestamp;
                tally.gap = early.gap;
                readStream(fd, kStreamSeconds, tally);
            });
        }
        allJoined = true;
        for (auto& reader : readers)
            reader.join();
        double slowest = 1e30;
        bool gap = false;
        for (const StreamTally& tally : tallies) {
            slowest = std::min(slowest, tally.samples / kStreamSeconds);
            gap = gap || tally.gap;
        }
        // Keeping up: the slowest client received at least 95% of what was produced meanwhile.
        state.counters["slowest_Msamples_per_s"] = slowest / 1e6;
        state.counters["kept_up"] = !gap && slowest >= 0.95 * rate;
        state.counters["gap"] = gap;
        for (const int fd : fds)
            ::close(fd);
    }
}

BENCHMARK(BM_GetRoundTrip_Session)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetRoundTrip_RawEcho)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DemodStream_Session)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DemodStream_Raw)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FanOut)
    ->Args({1000000, 1})
    ->Args({1000000, 4})
    ->Args({10000, 16})
    ->Args({1000000, 8})
    ->Args({250000, 16})
    ->Args({500000, 16})
    ->Args({1000000, 16})
    ->Args({2000000, 16})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
