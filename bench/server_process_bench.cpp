// link: talvo_foundation
// sources: tests/support/ProtocolClient.cpp
// The built qvDataServer program as a whole process, started on a free loopback port:
// - start-up: from starting the program to the first completed handshake of a client;
// - shutdown: from SIGTERM to the program's end, with 0, 1 and 16 idle clients connected (the
//   entry point looks for the signal once a second);
// - resident memory of the server with 0 and 100 idle clients that completed the handshake.
// Run it where loopback is the only network, as the tests do (unshare -rn, lo up).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/DataServerProcess.h"
#include "support/ProcessStatus.h"

namespace {

using namespace std::chrono_literals;
using talvo::test::DataServerProcess;
using talvo::test::residentMiB;
using talvo::test::proto::ProtocolClient;
using Clock = std::chrono::steady_clock;

const std::string kProgram = TALVO_DATA_SERVER;

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// `count` clients that completed the handshake and then stay silent; with 0, one client shows
// that the server serves and leaves again.
bool connectIdle(DataServerProcess& server, int count,
                 std::vector<std::unique_ptr<ProtocolClient>>& clients) {
    for (int i = 0; i < std::max(count, 1); ++i) {
        auto client = server.connect();
        if (!client) {
            return false;
        }
        clients.push_back(std::move(client));
    }
    if (count == 0) {
        clients.clear();
        std::this_thread::sleep_for(300ms);  // its session has ended
    }
    return true;
}

void BM_StartUpToFirstHandshake(benchmark::State& state) {
    for (auto _ : state) {
        const Clock::time_point begin = Clock::now();
        DataServerProcess server(kProgram);
        auto client = server.connect();
        const Clock::time_point end = Clock::now();
        if (!client) {
            state.SkipWithError("the server did not complete a handshake");
            break;
        }
        state.SetIterationTime(seconds(end - begin));
        client.reset();
        server.process().kill(SIGTERM);
        server.process().wait();
    }
}
BENCHMARK(BM_StartUpToFirstHandshake)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_ShutdownWithIdleClients(benchmark::State& state) {
    const int clientCount = static_cast<int>(state.range(0));
    int failedExits = 0;
    for (auto _ : state) {
        DataServerProcess server(kProgram);
        std::vector<std::unique_ptr<ProtocolClient>> clients;
        if (!connectIdle(server, clientCount, clients)) {
            state.SkipWithError("the server did not serve the clients");
            break;
        }
        const Clock::time_point begin = Clock::now();
        server.process().kill(SIGTERM);
        const int code = server.process().wait(60s);
        state.SetIterationTime(seconds(Clock::now() - begin));
        failedExits += code == 0 ? 0 : 1;
    }
    state.counters["failed_exits"] = failedExits;
}
BENCHMARK(BM_ShutdownWithIdleClients)
    ->Arg(0)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

void BM_ResidentMemoryWithIdleClients(benchmark::State& state) {
    const int clientCount = static_cast<int>(state.range(0));
    for (auto _ : state) {
        DataServerProcess server(kProgram);
        std::vector<std::unique_ptr<ProtocolClient>> clients;
        if (!connectIdle(server, clientCount, clients)) {
            state.SkipWithError("the server did not serve the clients");
            break;
        }
        std::this_thread::sleep_for(1s);  // every session has settled into its idle loop
        state.counters["rss_MiB"] = residentMiB(server.process().pid());
        state.counters["clients"] = static_cast<double>(clients.size());
        server.process().kill(SIGTERM);
        server.process().wait(60s);
    }
}
BENCHMARK(BM_ResidentMemoryWithIdleClients)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
