// link: talvo_foundation
// sources: tests/support/ProtocolClient.cpp
// The built qvDataServer program under connection load, started on a free loopback port:
// - greetings: 20 clients connect at the same moment; time until every one has its greeting
//   (counters: median and slowest);
// - greeting while 300 sessions end at once: 300 greeted clients send a garbage line or half a
//   reply line and drop together, so that 300 session failures are reported at once; meanwhile
//   20 fresh clients connect, one every 25 ms, each timed until its greeting (counters: median
//   and slowest);
// - churn: 2000 cycles of connect, handshake, one get and close from 20 threads, as cycles per
//   second, next to the baseline of the same machine and moment: 2000 plain loopback
//   connect/close cycles from 20 threads against an acceptor that closes at once; resident
//   memory and open descriptors of the server before and after the churn.
// Run it where loopback is the only network, as the tests do (unshare -rn, lo up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/DataServerProcess.h"
#include "support/ProcessStatus.h"

namespace {

using namespace std::chrono_literals;
using talvo::test::DataServerProcess;
using talvo::test::openDescriptors;
using talvo::test::residentMiB;
using talvo::test::proto::ProtocolClient;
using Clock = std::chrono::steady_clock;

const std::string kProgram = TALVO_DATA_SERVER;
constexpr int kThreads = 20;
constexpr int kCycles = 2000;

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Lets `count` threads start together.
class StartLine {
  public:
    explicit StartLine(int count) : waiting_(count) {}
    void arrive() {
        std::unique_lock<std::mutex> guard(lock_);
        if (--waiting_ == 0) {
            go_.notify_all();
        }
        go_.wait(guard, [this] { return waiting_ == 0; });
    }

  private:
    std::mutex lock_;
    std::condition_variable go_;
    int waiting_;
};

// Runs `cycle` kCycles times spread over kThreads threads started together; cycles per second,
// and the count of cycles that failed.
template <class Cycle>
double churn(const Cycle& cycle, int& failures) {
    std::atomic<int> failed{0};
    StartLine start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive();
            for (int i = 0; i < kCycles / kThreads; ++i) {
                if (!cycle()) {
                    ++failed;
                }
            }
        });
    }
    start.arrive();
    const Clock::time_point begin = Clock::now();
    for (auto& thread : threads) {
        thread.join();
    }
    failures = failed.load();
    return kCycles / seconds(Clock::now() - begin);
}

// A loopback acceptor that closes every connection at once: the baseline of a connect/close.
class ClosingAcceptor {
  public:
    ClosingAcceptor() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, SOMAXCONN);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, 10) == 1) {
                    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (peer >= 0) {
                        ::close(peer);
                    }
                }
            }
        });
    }
    ~ClosingAcceptor() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connects, waits for the peer's close; false when either failed.
bool plainConnectClose(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (ok) {
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        ok = ::poll(&entry, 1, 10000) == 1 && ::read(fd, &byte, 1) == 0;
    }
    ::close(fd);
    return ok;
}

bool serverCycle(uint16_t port) {
    try {
        ProtocolClient client(port);
        client.handshake();
        const auto answers = client.call(talvo::test::proto::kGet, "/qv/about/revision");
        return answers.size() == 2 && answers[0].type == talvo::test::proto::kGetReply;
    } catch (const std::exception&) {
        return false;
    }
}

// Open descriptors and threads of a server with no client, once they stay put for a moment.
void settle(pid_t pid) {
    double before = -1;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(200ms);
        const double now = static_cast<double>(openDescriptors(pid));
        if (now == before) {
            return;
        }
        before = now;
    }
}

// Times kThreads clients, each on a thread of its own, from its connect until its greeting; each
// thread first runs `ready` with its index. Seconds per client, -1 for one that got no greeting.
template <class Ready>
std::vector<double> greetingWaits(uint16_t port, const Ready& ready) {
    std::vector<double> waits(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready(t);
            const Clock::time_point begin = Clock::now();
            try {
                ProtocolClient client(port);
                client.readGreeting();
                waits[t] = seconds(Clock::now() - begin);
            } catch (const std::exception&) {
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return waits;
}

// Waits for the server's first greeting and for its descriptors to settle; false (the benchmark
// skipped) when it did not start.
bool started(DataServerProcess& server, benchmark::State& state) {
    if (!server.connect()) {
        state.SkipWithError("the server did not start");
        return false;
    }
    settle(server.process().pid());
    return true;
}

void stop(DataServerProcess& server) {
    server.process().kill(SIGTERM);
    server.process().wait(60s);
}

// The greeting waits of every iteration: the median of the iterations' medians, and the slowest.
class GreetingWaits {
  public:
    // Takes one iteration's waits (seconds, -1 for a client that got no greeting) and makes the
    // slowest the iteration's time; false when a client got no greeting.
    bool add(benchmark::State& state, std::vector<double> waits) {
        if (std::find(waits.begin(), waits.end(), -1.0) != waits.end()) {
            return false;
        }
        std::sort(waits.begin(), waits.end());
        medians_.push_back(waits[waits.size() / 2]);
        slowest_ = std::max(slowest_, waits.back());
        state.SetIterationTime(waits.back());
        return true;
    }
    void report(benchmark::State& state) {
        if (!medians_.empty()) {
            std::sort(medians_.begin(), medians_.end());
            state.counters["median_ms"] = medians_[medians_.size() / 2] * 1000;
            state.counters["slowest_ms"] = slowest_ * 1000;
        }
    }

  private:
    std::vector<double> medians_;
    double slowest_ = 0;
};

void BM_SimultaneousGreetings(benchmark::State& state) {
    GreetingWaits record;
    for (auto _ : state) {
        DataServerProcess server(kProgram);
        if (!started(server, state)) {
            break;
        }
        StartLine start(kThreads);
        if (!record.add(state, greetingWaits(server.port(), [&](int) { start.arrive(); }))) {
            state.SkipWithError("a client got no greeting");
            break;
        }
        stop(server);
    }
    record.report(state);
}
BENCHMARK(BM_SimultaneousGreetings)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr int kEnding = 300;
constexpr auto kFreshInterval = 25ms;

void BM_GreetingWhileSessionsEnd(benchmark::State& state) {
    GreetingWaits record;
    for (auto _ : state) {
        DataServerProcess server(kProgram);
        if (!started(server, state)) {
            break;
        }
        std::vector<std::unique_ptr<ProtocolClient>> ending;
        try {
            for (int i = 0; i < kEnding; ++i) {
                ending.push_back(std::make_unique<ProtocolClient>(server.port()));
                ending.back()->readGreeting();
            }
        } catch (const std::exception&) {
            state.SkipWithError("a client to drop got no greeting");
            break;
        }
        // Every other one sends a line that the handshake refuses, the others an unfinished one.
        const talvo::test::proto::Bytes unfinished{'p', 'r', 'o', 't', 'o', ' ', 'b'};
        for (int i = 0; i < kEnding; ++i) {
            if (i % 2 == 0) {
                ending[i]->sendLine("garbage");
            } else {
                ending[i]->sendRaw(unfinished);
            }
        }
        ending.clear();
        const Clock::time_point dropped = Clock::now();
        const auto fresh = [dropped](int t) {
            std::this_thread::sleep_until(dropped + t * kFreshInterval);
        };
        if (!record.add(state, greetingWaits(server.port(), fresh))) {
            state.SkipWithError("a fresh client got no greeting");
            break;
        }
        stop(server);
    }
    record.report(state);
}
BENCHMARK(BM_GreetingWhileSessionsEnd)
    ->Name("greeting while 300 sessions end at once")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_ConnectHandshakeGetCloseChurn(benchmark::State& state) {
    for (auto _ : state) {
        int baselineFailures = 0;
        double baseline = 0;
        {
            ClosingAcceptor acceptor;
            const uint16_t port = acceptor.port();
            baseline = churn([port] { return plainConnectClose(port); }, baselineFailures);
        }

        DataServerProcess server(kProgram);
        if (!started(server, state)) {
            break;
        }
        const pid_t pid = server.process().pid();
        const double rssBefore = residentMiB(pid);
        const double descriptorsBefore = static_cast<double>(openDescriptors(pid));
        int failures = 0;
        const uint16_t port = server.port();
        const Clock::time_point begin = Clock::now();
        const double rate = churn([port] { return serverCycle(port); }, failures);
        state.SetIterationTime(seconds(Clock::now() - begin));
        settle(pid);

        state.counters["cycles_per_s"] = rate;
        state.counters["baseline_cycles_per_s"] = baseline;
        state.counters["failed_cycles"] = failures + baselineFailures;
        state.counters["rss_MiB_before"] = rssBefore;
        state.counters["rss_MiB_after"] = residentMiB(pid);
        state.counters["fds_before"] = descriptorsBefore;
        state.counters["fds_after"] = static_cast<double>(openDescriptors(pid));
        stop(server);
    }
}
BENCHMARK(BM_ConnectHandshakeGetCloseChurn)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
