// The "Server" thread over a server core with fake discovery and fake instruments, listening on a
// free loopback port: sessions for accepted clients in order, failures of sessions and of
// accepts logged while serving goes on, ended sessions torn down off the accepting thread, the
// listening mode as it really is, and a shutdown whose waits are bounded.
#include "server/qvAsyncServerSocket.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/exceptions.hpp>

#include "foundation/QVException.h"
#include "io/ServerOptions.h"
#include "nodes/NodeBase.h"
#include "server/qvAsyncServer.h"
#include "server/qvAsyncSession.h"
#include "support/FakeDeviceDiscovery.h"
#include "support/FakeInstrument.h"
#include "support/FakeSessionClient.h"
#include "support/ListenerSteps.h"
#include "support/LogCapture.h"
#include "support/ProtocolClient.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using test::proto::ProtocolClient;

const SessionGreeting kGreeting{"qvDataServer V16.04 revision 38985, (c) Talvo\r\n", 16, 4, 38985};

// A worker whose steps do what the test says; for session threads that fail or never end.
class ScriptedWorkerImpl : public impl::QVBaseImpl {
  public:
    ScriptedWorkerImpl(ThreadExceptionRelay* relay, std::function<void()> step)
        : QVBaseImpl("SessionSocket", relay), step_(std::move(step)) {}
    void pre() override { step_(); }
    void run() override { std::this_thread::sleep_for(1ms); }

  private:
    std::function<void()> step_;
};

class ScriptedWorker : public QVBase {
  public:
    ScriptedWorker(ThreadExceptionRelay* relay, std::function<void()> step)
        : QVBase(std::make_shared<ScriptedWorkerImpl>(relay, std::move(step))) {}
    void pre() override { forwardPre(); }
    void run() override { forwardRun(); }
};

// A session that ends at once and whose teardown waits until the test lets it go.
class SlowTeardownImpl : public impl::QVBaseImpl {
  public:
    SlowTeardownImpl(ThreadExceptionRelay* relay, std::shared_ptr<std::atomic<int>> state)
        : QVBaseImpl("SessionSocket", relay), state_(std::move(state)) {}
    ~SlowTeardownImpl() override {
        *state_ = 1;  // torn down now
        while (*state_ == 1) {
            std::this_thread::sleep_for(1ms);
        }
    }
    void pre() override {}
    void run() override { QVBaseImpl::stop(); }

  private:
    std::shared_ptr<std::atomic<int>> state_;  // 0 running, 1 in teardown, 2 let go
};

class SlowTeardown : public QVBase {
  public:
    SlowTeardown(ThreadExceptionRelay* relay, std::shared_ptr<std::atomic<int>> state)
        : QVBase(std::make_shared<SlowTeardownImpl>(relay, std::move(state))) {}
    void pre() override { forwardPre(); }
    void run() override { forwardRun(); }
};

// A session whose thread cannot be made.
class Unstartable : public ScriptedWorker {
  public:
    explicit Unstartable(ThreadExceptionRelay* relay) : ScriptedWorker(relay, [] {}) {}
    void start() override {
        throw boost::thread_resource_error(EAGAIN, "boost::thread_resource_error");
    }
};

struct ServerSocket : ::testing::Test {
    ServerSocket() {
        options.port = 0;
        options.discovery = false;
        setup.core = [this](const ServerOptions* o) {
            return std::make_shared<qvAsyncServer>(o, instruments.factory(), discovery);
        };
        // Sessions over a fake core, recording the peer port of each connection in order.
        setup.sessions = [this](ThreadExceptionRelay* relay, const std::weak_ptr<qvAsyncServer>&,
                                const std::shared_ptr<HandleTCPIP>& connection,
                                uint64_t bufferSize) -> std::shared_ptr<QVBase> {
            {
                std::lock_guard<std::mutex> guard(lock);
                peers.push_back(connection->socket().remote_endpoint().port());
                bufferSizes.push_back(bufferSize);
            }
            if (makeSession) {
                if (std::shared_ptr<QVBase> made = makeSession(relay)) {
                    return made;
                }
            }
            return std::make_shared<qvAsyncSessionSocket>("SessionSocket", relay, client,
                                                          connection, bufferSize, kGreeting);
        };
        setup.stepPause = 5ms;
    }
    ~ServerSocket() override {
        if (server) {
            server->shutdown();
        }
    }

    void start() {
        server = std::make_unique<qvAsyncServerSocket>("Server", &relay, &options, setup);
        server->start();
    }
    std::vector<uint16_t> takePeers() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(peers, {});
    }
    static uint16_t localPort(const ProtocolClient& client) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    }

    test::LogCapture log;
    ServerOptions options;
    std::shared_ptr<test::FakeDiscoveryFactory> discovery =
        std::make_shared<test::FakeDiscoveryFactory>();
    test::FakeInstrumentFactory instruments;
    std::shared_ptr<test::FakeSessionClient> client = std::make_shared<test::FakeSessionClient>();
    // Makes the sessions in place of the fixture's, where it gives one.
    std::function<std::shared_ptr<QVBase>(ThreadExceptionRelay*)> makeSession;
    ServerSocketSetup setup;
    ThreadExceptionRelay relay;
    std::unique_ptr<qvAsyncServerSocket> server;

    std::mutex lock;  // guards the records below
    std::vector<uint16_t> peers;
    std::vector<uint64_t> bufferSizes;
};

TEST_F(ServerSocket, ClientsConnectingBackToBackGetSessionsInOrder) {
    options.bufferSize = 0x9000;
    start();
    ProtocolClient first(server->port());
    ProtocolClient second(server->port());
    // Both connections are made before either is served: one step may accept both.
    EXPECT_EQ(first.handshake().type, 1);
    EXPECT_EQ(second.handshake().type, 1);
    EXPECT_EQ(takePeers(), (std::vector<uint16_t>{localPort(first), localPort(second)}));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(bufferSizes, (std::vector<uint64_t>{0x9000, 0x9000}));
}

TEST_F(ServerSocket, FailedSessionsAreLoggedAndTheNextClientIsServed) {
    start();
    {
        ProtocolClient refused(server->port());
        refused.readGreeting();
        refused.sendLine("proto bin r38135");
        EXPECT_TRUE(refused.seesClose(5s));
    }
    ASSERT_TRUE(log.waitFor("Session Thread "));
    EXPECT_TRUE(log.contains("Client revision 38135 is too old"));

    // A failure outside the exception family is logged with its diagnostic text.
    makeSession = [](ThreadExceptionRelay* relay) {
        return std::make_shared<ScriptedWorker>(relay, [] { throw std::runtime_error("broken"); });
    };
    { ProtocolClient failing(server->port()); }
    ASSERT_TRUE(log.waitFor("Session thread caught non-QV exception:\n"));
    EXPECT_TRUE(log.contains("broken"));

    makeSession = nullptr;
    ProtocolClient next(server->port());
    EXPECT_EQ(next.handshake().type, 1);
    EXPECT_EQ(log.count("Session Thread "), 1u);
    EXPECT_TRUE(server->isAlive());
}

// Failures of sessions that end at once, posted one after the other to the server thread's
// session relay by a thread of the test, as such sessions do: each waits until the one before
// has been taken. The server thread's clock moves on a second with each failure it logs; the
// first one holds it until the test lets it go, and after each the next failure is in the relay
// before the server thread asks for it.
struct SessionFailureBurst : ServerSocket {
    static constexpr int kFailures = 40;
    struct Burst {
        std::atomic<int64_t> now{0};
        std::atomic<ThreadExceptionRelay*> relay{nullptr};
        std::atomic<int> posted{0};
        std::atomic<int> written{0};
        std::atomic<bool> holdFirst{true};
        std::atomic<int> writtenAtSecondSession{-1};
    };

    SessionFailureBurst() {
        setup.now = [burst = burst] { return burst->now.load(); };
        makeSession = [burst = burst](ThreadExceptionRelay* relay) -> std::shared_ptr<QVBase> {
            if (burst->relay.exchange(relay) != nullptr) {
                burst->writtenAtSecondSession = burst->written.load();
            }
            return nullptr;  // the fixture's real session
        };
        log.onRecord([burst = burst](const test::LogRecord& record) {
            if (record.message.rfind("Session Thread ", 0) != 0) {
                return;
            }
            const int line = ++burst->written;
            burst->now += 1'000'000'000;
            waitUntil(
                [&] { return !burst->holdFirst && burst->posted >= std::min(line + 1, kFailures); },
                20s);
        });
    }
    ~SessionFailureBurst() override {
        burst->holdFirst = false;
        if (server) {
            server->shutdown();
        }
        // A poster left waiting, when the server took no more, is let go.
        if (ThreadExceptionRelay* relay = burst->relay.load()) {
            relay->setStop();
        }
        if (poster.joinable()) {
            poster.join();
        }
    }

    // Starts the server, takes its relay from a first client's session, and starts posting;
    // returns once the server thread holds at the first failure.
    void startBurst() {
        start();
        first = std::make_unique<ProtocolClient>(server->port());
        first->handshake();
        ASSERT_NE(burst->relay.load(), nullptr);
        poster = std::thread([burst = burst] {
            for (int i = 1; i <= kFailures; ++i) {
                burst->relay.load()->post(
                    boost::copy_exception(QVException("failure " + std::to_string(i))));
                ++burst->posted;
            }
        });
        ASSERT_TRUE(waitUntil([this] { return burst->written == 1; }));
    }

    // Every failure was logged once, in the order posted.
    void expectEveryFailureInOrder() {
        std::vector<std::string> reports;
        for (const auto& record : log.records()) {
            if (record.message.rfind("Session Thread ", 0) == 0) {
                reports.push_back(record.message);
            }
        }
        ASSERT_EQ(reports.size(), static_cast<std::size_t>(kFailures));
        for (int i = 0; i < kFailures; ++i) {
            EXPECT_EQ(reports[i], "Session Thread Exception: failure " + std::to_string(i + 1));
        }
    }

    std::shared_ptr<Burst> burst = std::make_shared<Burst>();
    std::unique_ptr<ProtocolClient> first;
    std::thread poster;
};

// A step accepts before it reports session failures, and reports for a bounded time: a client
// that connects while many are being reported is accepted and greeted in the next step, before
// that step reports any more of them.
TEST_F(SessionFailureBurst, ANewClientIsAcceptedWhileTheFailuresAreReported) {
    startBurst();
    ProtocolClient fresh(server->port());
    burst->holdFirst = false;
    EXPECT_FALSE(fresh.readGreeting().empty());
    // Until every failure is in the log (a line's hook runs before its record is kept).
    ASSERT_TRUE(waitUntil(
        [this] { return log.count("Session Thread ") == static_cast<std::size_t>(kFailures); },
        20s));
    poster.join();

    EXPECT_EQ(burst->writtenAtSecondSession, 1);
    expectEveryFailureInOrder();
}

// The failures that the steps had not reported when the server stops are logged by the
// shutdown, whose sessions can then end.
TEST_F(SessionFailureBurst, ShutdownLogsTheFailuresLeftAndEnds) {
    setup.shutdownWaitLimit = 10s;
    startBurst();
    server->stop();
    burst->holdFirst = false;
    EXPECT_TRUE(server->shutdown());
    expectEveryFailureInOrder();
}

TEST_F(ServerSocket, FailedAcceptsAreLoggedAndAcceptingGoesOn) {
    // The listener sees these errors in place of the first three accepts' results.
    setup.listener = [](uint16_t port, bool open, const IOTimeouts& timeouts) {
        return std::make_unique<test::FailingAcceptsListener>(
            port, open,
            std::vector<boost::system::error_code>{boost::asio::error::timed_out,
                                                   boost::asio::error::already_connected,
                                                   boost::asio::error::connection_aborted},
            timeouts);
    };
    start();
    // Each injected error drops the connection it arrived with; the fourth one is served.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ProtocolClient dropped(server->port());
        EXPECT_TRUE(dropped.seesClose(5s));
    }
    ProtocolClient served(server->port());
    EXPECT_EQ(served.handshake().type, 1);
    EXPECT_TRUE(log.contains("AsyncListen: Timeout"));
    EXPECT_TRUE(log.contains("AsyncListen: Already connected"));
    const std::string aborted =
        boost::system::error_code(boost::asio::error::connection_aborted).message();
    EXPECT_TRUE(log.contains("AsyncListen: " + aborted + ", system"));
    EXPECT_EQ(takePeers().size(), 1u);
}

TEST_F(ServerSocket, ASessionThatCannotStartCostsOnlyItsOwnConnection) {
    int made = 0;
    makeSession = [&made](ThreadExceptionRelay* relay) -> std::shared_ptr<QVBase> {
        switch (made++) {
            case 0:
                throw std::bad_alloc();
            case 1:
                return std::make_shared<Unstartable>(relay);
            default:
                return nullptr;  // the fixture's real session
        }
    };
    start();
    std::vector<uint16_t> refused;
    for (int i = 0; i < 2; ++i) {
        ProtocolClient turnedAway(server->port());
        refused.push_back(localPort(turnedAway));
        EXPECT_TRUE(turnedAway.seesClose(5s));
    }
    ProtocolClient next(server->port());
    EXPECT_EQ(next.handshake().type, 1);
    EXPECT_TRUE(server->isAlive());
    boost::exception_ptr failure;
    EXPECT_FALSE(relay.take(failure));
    for (uint16_t port : refused) {
        EXPECT_EQ(log.count("Server: could not start the session of 127.0.0.1:" +
                            std::to_string(port) + ": "),
                  1u);
    }
    EXPECT_EQ(log.count(". The connection was closed."), 2u);
}

TEST_F(ServerSocket, EndedSessionsAreTornDownWithoutHoldingUpAccepting) {
    auto teardown = std::make_shared<std::atomic<int>>(0);
    auto first = std::make_shared<std::atomic<bool>>(true);
    makeSession = [teardown, first](ThreadExceptionRelay* relay) -> std::shared_ptr<QVBase> {
        if (first->exchange(false)) {
            return std::make_shared<SlowTeardown>(relay, teardown);
        }
        return nullptr;
    };
    // Lets the teardown go however the test ends, before the fixture shuts the server down.
    struct LetGo {
        std::shared_ptr<std::atomic<int>> state;
        ~LetGo() { *state = 2; }
    } letGo{teardown};
    start();
    ProtocolClient ended(server->port());
    ASSERT_TRUE(waitUntil([&] { return *teardown == 1; }));

    // Its teardown is still under way: the next client is accepted and served all the same.
    ProtocolClient next(server->port(), 5s);
    EXPECT_EQ(next.handshake().type, 1);
    EXPECT_EQ(*teardown, 1);
}

TEST_F(ServerSocket, AFailedRebindShowsTheModeTheListenerStaysIn) {
    // The server owns the listener for as long as the test runs.
    std::atomic<SessionListener*> listener{nullptr};
    setup.listener = [&listener](uint16_t port, bool open, const IOTimeouts& timeouts) {
        auto made = programListener()(port, open, timeouts);
        listener = made.get();
        return made;
    };
    start();
    std::shared_ptr<qvAsyncServer> core;
    ASSERT_TRUE(
        waitUntil([&] { return (core = server->socketImplementation().server()) != nullptr; }));
    auto session = std::make_shared<qvAsyncSession>(core);
    session->createSessions();
    const auto open = [&] { return session->get("/qv/config/open")->getDouble(); };
    const auto lastOpenCall = [&] {
        std::lock_guard<std::mutex> guard(discovery->listener->mutex);
        const auto& calls = discovery->listener->openCalls;
        return calls.empty() ? -1 : calls.back() ? 1 : 0;
    };

    // Another socket holds one address of the port: listening on every address fails.
    boost::asio::io_context io;
    auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io,
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::from_string("127.0.0.2"),
                                       server->port()),
        /*reuse_addr=*/false);
    session->set("/qv/config/open", 1.0, false);
    ASSERT_TRUE(log.waitFor("AsyncListen: Could not listen on 0.0.0.0"));
    EXPECT_TRUE(waitUntil([&] { return open() == 0.0 && lastOpenCall() == 0; }))
        << open() << " " << lastOpenCall();
    EXPECT_FALSE(listener.load()->isOpen());

    // Asked again once the address is free, the listener opens, and says so.
    blocker.reset();
    session->set("/qv/config/open", 1.0, false);
    EXPECT_TRUE(waitUntil([&] { return listener.load()->isOpen(); }));
    EXPECT_EQ(open(), 1.0);
    EXPECT_EQ(lastOpenCall(), 1);
    EXPECT_EQ(log.count("AsyncListen: Could not listen on"), 1u);
}

TEST_F(ServerSocket, ShutdownEndsSilentClientsAtOnceAndASecondOneChangesNothing) {
    setup.timeouts.giveUp = 60s;  // a silent client would otherwise hold its session this long
    start();
    ProtocolClient silent(server->port());
    silent.readGreeting();
    ProtocolClient idle(server->port());
    idle.handshake();

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_TRUE(server->isFinished());
    EXPECT_EQ(server->socketImplementation().server(), nullptr);
    EXPECT_TRUE(silent.seesClose(5s));
    EXPECT_TRUE(idle.seesClose(5s));

    EXPECT_TRUE(server->shutdown());
    EXPECT_FALSE(log.contains("Unexpected exception during server termination"));
}

TEST_F(ServerSocket, ShutdownGivesUpOnASessionThatNeverEnds) {
    setup.shutdownWaitLimit = 300ms;
    auto release = std::make_shared<std::atomic<bool>>(false);
    makeSession = [release](ThreadExceptionRelay* relay) {
        return std::make_shared<ScriptedWorker>(relay, [release] {
            while (!*release) {
                std::this_thread::sleep_for(1ms);
            }
        });
    };
    start();
    ProtocolClient stuck(server->port());
    ASSERT_TRUE(waitUntil([this] {
        std::lock_guard<std::mutex> guard(lock);
        return !peers.empty();
    }));

    EXPECT_FALSE(server->shutdown());
    EXPECT_TRUE(log.contains("Server shutdown: still running after 300 ms: session of 127.0.0.1:" +
                             std::to_string(localPort(stuck))));
    // The core stays for the threads that still run; a second shutdown does not wait again.
    EXPECT_NE(server->socketImplementation().server(), nullptr);
    EXPECT_FALSE(server->shutdown());

    *release = true;
    ASSERT_TRUE(waitUntil([this] { return server->isFinished(); }));
    server.reset();
}

TEST_F(ServerSocket, ShutdownGivesUpOnADeviceThatNeverEnds) {
    setup.shutdownWaitLimit = 300ms;
    start();
    std::shared_ptr<qvAsyncServer> core;
    ASSERT_TRUE(
        waitUntil([&] { return (core = server->socketImplementation().server()) != nullptr; }));
    core->requestQueue().queueConnectRequest(std::make_shared<test::FakeDeviceID>(77));
    ASSERT_TRUE(waitUntil([&] { return core->findDevice(deviceKey(77), false) != nullptr; }));
    auto instrument = std::dynamic_pointer_cast<test::FakeInstrumentImpl>(
        core->findDevice(deviceKey(77), false)->deviceImplementation());
    ASSERT_NE(instrument, nullptr);
    instrument->hold = true;

    EXPECT_FALSE(server->shutdown());
    EXPECT_TRUE(log.contains("Server shutdown: device threads still running after 300 ms: " +
                             deviceKey(77)));

    instrument->hold = false;
    ASSERT_TRUE(waitUntil([&core] { return core->childrenFinished(); }));
    core.reset();
    server.reset();
}

}  // namespace
}  // namespace talvo
