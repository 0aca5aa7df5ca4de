/*
 * Tests the asynchronous server core against fake instruments and a fake discovery, driving its
 * device bookkeeping by hand through updateDevices() instead of a server thread. The ServerCore
 * fixture injects a clock and a pause function, so connect timeouts and retries are stepped by
 * moving `now` rather than by waiting. Clients are qvAsyncSession objects built over a non-owning
 * shared pointer to the server; createSessions registers a client and gives it one session per
 * known device, the pseudo-device first. Several tests run client threads against the bookkeeping
 * to check locking, and the last checks that clients that left keep no memory alive.
 */
#include "server/qvAsyncServer.h"

#include <atomic>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "io/ServerOptions.h"
#include "server/qvAsyncSession.h"
#include "support/ExpectThrow.h"
#include "support/FakeDeviceDiscovery.h"
#include "support/FakeInstrument.h"
#include "support/LogCapture.h"
#include "support/ThreadPause.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using test::expectThrowText;
using test::FakeDeviceID;
using test::FakeInstrumentImpl;

// The injected clock counts in these ticks: one second is 10^9, so `now += kSecond + 1` moves the
// clock just past one second.
constexpr int64_t kSecond = 1'000'000'000;

// Owns the options, fake discovery and instrument factory the server is built from, plus the clock
// and pause counters its timing reads; the server is declared last, so it is destroyed before
// everything it points at.
struct ServerCore : ::testing::Test {
    ServerCore() {
        ServerTiming timing;
        // Reads the atomic, so a test can move the clock while device threads ask for the time.
        timing.now = [this] { return now.load(); };
        // Every pause counts itself and, once the count reaches releaseAfterPauses, clears `hold`
        // on the newest instrument; with the default 0 the very first pause already releases. The
        // 1 ms sleep makes each pause real time for the device threads.
        timing.pause = [this](std::chrono::milliseconds) {
            ++pauses;
            if (pauses >= releaseAfterPauses && instruments.last) {
                instruments.last->hold = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        // The server keeps the address of `options`, which lives as long as the fixture.
        server =
            std::make_unique<qvAsyncServer>(&options, instruments.factory(), discovery, timing);
    }
    // A held instrument is let go before the server is reset, because destroying the server waits
    // for its device threads and a held one would not finish.
    ~ServerCore() override {
        if (instruments.last) {
            instruments.last->hold = false;
        }
        server.reset();
    }

    // Steps the bookkeeping until the condition holds (bounded).
    template <class Condition>
    bool stepUntil(Condition condition, int steps = 5000) {
        // Each step runs one bookkeeping pass and sleeps 1 ms, so the default of 5000 steps bounds
        // the wait at a little over five seconds; false means the condition never held.
        for (int i = 0; i < steps; ++i) {
            server->updateDevices();
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Queues an instrument and steps until it has joined the devices.
    bool connect(uint32_t serial) {
        // The connect only joins the device map over several bookkeeping passes, hence the
        // stepping until findDevice sees the key.
        server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(serial));
        const std::string key = deviceKey(serial);
        return stepUntil([&] { return server->findDevice(key, false) != nullptr; });
    }
    std::shared_ptr<qvAsyncServer> core() {
        // A shared pointer with a do-nothing deleter: sessions can hold the server as shared_ptr
        // while the fixture alone owns and destroys it, so no session may outlive `server`.
        return std::shared_ptr<qvAsyncServer>(server.get(), [](qvAsyncServer*) {});
    }
    std::shared_ptr<qvAsyncSession> client() {
        // createSessions registers the client and opens its sessions on the devices known at that
        // moment.
        auto session = std::make_shared<qvAsyncSession>(core());
        session->createSessions();
        return session;
    }

    ServerOptions options;
    std::shared_ptr<test::FakeDiscoveryFactory> discovery =
        std::make_shared<test::FakeDiscoveryFactory>();
    test::FakeInstrumentFactory instruments;
    std::atomic<int64_t> now{100 * kSecond};
    std::atomic<int> pauses{0};
    // Number of pauses after which the timing's pause clears the newest instrument's hold.
    int releaseAfterPauses = 0;
    std::unique_ptr<qvAsyncServer> server;
};

TEST_F(ServerCore, Routing) {
    // The device key is the first path segment upper-cased, with or without a leading slash; an
    // empty path throws.
    EXPECT_EQ(qvAsyncServer::getDeviceKey("dev1234/x"), "DEV1234");
    EXPECT_EQ(qvAsyncServer::getDeviceKey("/dev1234"), "DEV1234");
    expectThrowText<QVNotFoundException>([] { qvAsyncServer::getDeviceKey(""); },
                                         "Empty path is not allowed.");
    auto alone = client();
    const auto sessions = alone->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // A get names the path upper-cased in its error, while the set below names it exactly as sent.
    expectThrowText<QVNotFoundException>([&] { alone->get("/dev9999/x"); },
                                         "The path /DEV9999/X does not exist.");
    expectThrowText<QVNotFoundException>([&] { alone->set("/dev9999/x", 1.0, false); },
                                         "The path /dev9999/x does not exist.");
    // A wildcard set that matches no node answers an empty string rather than throwing.
    EXPECT_EQ(alone->set("/*/nothing", std::string("x"), false), "");
    const uint8_t bytes[4] = {};
    expectThrowText<QVNotFoundException>([&] { alone->vectorWrite("/qv/*", 1, 0, 1, 2, bytes); },
                                         "Wildcard path is not allowed for block write.");

    // -1 keeps every instrument made from here on in its connecting state until its own value is
    // set to 0.
    instruments.connectAfterPasses = -1;
    server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(1234));
    server->updateDevices();
    // Still connecting: answered by the pseudo-device.
    expectThrowText<QVNotFoundException>([&] { alone->get("/dev1234/stats/value"); },
                                         "The path /DEV1234/STATS/VALUE does not exist.");
    // Lets the held connect finish, so the next passes add DEV1234 to the device map.
    instruments.last->connectAfterPasses = 0;
    ASSERT_TRUE(stepUntil([&] { return server->findDevice("DEV1234", false) != nullptr; }));

    // The pseudo-device QV is listed before the instrument.
    EXPECT_EQ(server->listNodes("/", 0), "QV\nDEV1234");
    // Deep listing with full paths names every node below the device, one per line.
    EXPECT_EQ(server->listNodes("/dev1234", LISTFLAG_DEEP | LISTFLAG_FULLPATH),
              "/DEV1234/STATS\n/DEV1234/STATS/VALUE");
    auto both = client();
    // A client made after the device joined gets two sessions at once.
    ASSERT_EQ(both->sessions().size(), 2u);
    // A wildcard set reaches every device in order; the last answer is the instrument's.
    EXPECT_EQ(both->set("/*/stats/value", 21.0, false), 42.0);
    EXPECT_EQ(both->get("/dev1234/stats/value")->getDouble(), 21);
    // The first client joined before the device and got its session when the device joined.
    EXPECT_EQ(alone->sessions().size(), 2u);
    // `sessions` was copied while the client held only its first session, so asking the server
    // with that list finds no session for DEV1234.
    expectThrowText<QVIOException>(
        [&] { server->get("/dev1234/stats/value", qvAsyncServer::SessionList{sessions[0]}); },
        "Session data corresponding to device 'DEV1234' is not found");
}

// Feeds malformed paths to get, set, subscribe and getAsync; a not-found or read-only exception is
// accepted, while any other exception escapes and fails the test.
TEST_F(ServerCore, ClientPathsAsSent) {
    auto alone = client();
    // The explicit length keeps the embedded NUL, so that path is six bytes long.
    const std::string paths[] = {"",
                                 "/",
                                 "//x",
                                 "*",
                                 "dev1234",
                                 "/d\xe9v/x",
                                 std::string("/dev\0x", 6),
                                 std::string(65535, 'a')};
    for (const std::string& path : paths) {
        for (int operation = 0; operation < 4; ++operation) {
            try {
                switch (operation) {
                    case 0:
                        alone->get(path);
                        break;
                    case 1:
                        alone->set(path, 1.0, false);
                        break;
                    case 2:
                        server->subscribe(path, alone->sessions());
                        break;
                    default:
                        server->getAsync(path, alone->sessions(), 1);
                }
            } catch (const QVNotFoundException&) {
            } catch (const QVReadOnlyException&) {
            }
        }
    }
}

// With failInPre the connect attempt fails and is logged at once, but the failure is only reported
// after the clock passes one second.
TEST_F(ServerCore, FailingConnectIsLoggedAndRetried) {
    test::LogCapture log;
    instruments.failInPre = true;
    server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(1234));
    ASSERT_TRUE(stepUntil([&] { return log.contains("The fake instrument failed to connect."); }));
    EXPECT_FALSE(log.contains("Device connection failed"));  // within the first second
    // Just past one second: the next pass gives up on the attempt and starts detection over.
    now += kSecond + 1;
    server->updateDevices();
    EXPECT_TRUE(
        log.contains("Device connection failed (1, 1, 1) or timed out (5 seconds). "
                     "Device detection will start over."));
    // The restarted detection makes a second instrument.
    server->updateDevices();
    EXPECT_EQ(instruments.created, 2);
}

// A device that never connects: each round, one pass creates an instrument and, after 5 s plus one
// tick, the next pass times it out; after 21 timeouts the device is dropped from the list.
TEST_F(ServerCore, NeverConnectingDeviceIsDroppedAfterTwentyOneTries) {
    test::LogCapture log;
    instruments.connectAfterPasses = -1;
    server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(1234));
    for (int attempt = 1; attempt <= 21; ++attempt) {
        server->updateDevices();
        ASSERT_EQ(instruments.created, attempt);
        now += 5 * kSecond + 1;
        server->updateDevices();
    }
    EXPECT_EQ(log.count("Device connection failed (0, 0, 1) or timed out (5 seconds)."), 21u);
    EXPECT_TRUE(log.contains(
        "Device could not be connected due to severe fails at startup for several retrials. "
        "Will drop the device out of the list. Use manual connect if problem is solved."));
    // Another 25 seconds of passes create no further instrument, so the drop is final until a
    // manual connect.
    for (int i = 0; i < 5; ++i) {
        now += 5 * kSecond;
        server->updateDevices();
    }
    EXPECT_EQ(instruments.created, 21);
}

// A throwing factory is logged and retried no sooner than ten seconds later: nine seconds give no
// retry, ten seconds and one tick give the second creation.
TEST_F(ServerCore, CreationFailureWaitsTenSeconds) {
    test::LogCapture log;
    instruments.throwOnCreate = true;
    server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(1234));
    server->updateDevices();
    EXPECT_TRUE(log.contains("Failed to create device: The fake instrument cannot be made."));
    now += 9 * kSecond;
    server->updateDevices();
    EXPECT_EQ(instruments.created, 1);
    now += kSecond + 1;
    server->updateDevices();
    EXPECT_EQ(instruments.created, 2);
}

TEST_F(ServerCore, RequestsThatAreNotConnected) {
    test::LogCapture log;
    // The third argument marks the device as held by another host, so no instrument is created for
    // it.
    server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(1234, 2, "hostA"));
    server->updateDevices();
    EXPECT_TRUE(
        log.contains("Tried to connect to device 1234, but device is already connected by hostA."));
    EXPECT_EQ(instruments.created, 0);
    ASSERT_TRUE(connect(1234));
    ASSERT_TRUE(connect(5678));
    // A second request for a device already in the map is logged and makes no third instrument.
    server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(1234));
    server->updateDevices();
    EXPECT_TRUE(log.contains("Device DEV1234 already in the devices map"));
    EXPECT_EQ(instruments.created, 2);
    // The connected keys are joined by commas in key order.
    EXPECT_EQ(server->requestQueue().readConnectedText(), "DEV1234,DEV5678");
}

// emptyFirst makes the instrument's first session creation return nothing. When the device joins,
// the bookkeeping opens sessions for the clients already registered; the first client's empty one
// is logged and dropped, leaving it with only its first session.
TEST_F(ServerCore, ClientsGetTheirSessionWhenTheDeviceJoins) {
    test::LogCapture log;
    instruments.connectAfterPasses = -1;
    instruments.sessions = FakeInstrumentImpl::Sessions::emptyFirst;
    server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(1234));
    server->updateDevices();
    auto first = client();  // joined during the connect
    auto second = client();
    EXPECT_EQ(first->sessions().size(), 1u);
    instruments.last->connectAfterPasses = 0;
    ASSERT_TRUE(stepUntil([&] { return server->findDevice("DEV1234", false) != nullptr; }));
    // The first client's session came back empty; the second client has its session all the
    // same.
    EXPECT_TRUE(log.contains("Failed to create session on device 'DEV1234'"));
    EXPECT_EQ(first->sessions().size(), 1u);
    EXPECT_EQ(second->sessions().size(), 2u);
}

// A throwing session creation counts as a failed connect attempt: the device never joins the map
// and detection makes another instrument.
TEST_F(ServerCore, ThrowingSessionCreationIsAFailedAttempt) {
    test::LogCapture log;
    auto waiting = client();
    instruments.sessions = FakeInstrumentImpl::Sessions::thrown;
    server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(1234));
    ASSERT_TRUE(stepUntil([&] { return instruments.created >= 2; }));
    EXPECT_TRUE(
        log.contains("Failed to create session on device 'DEV1234': "
                     "Timeout during session creation."));
    EXPECT_EQ(server->findDevice("DEV1234", false), nullptr);
}

// A reader blocked on a device session must return when that device is disconnected, and the
// discovery listener must be told the key.
TEST_F(ServerCore, DisconnectReleasesReadersAndTellsTheListener) {
    test::LogCapture log;
    ASSERT_TRUE(connect(1234));
    auto reader = client();
    const auto sessions = reader->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // With serveSessions off, a read on the device session blocks until the session is released.
    instruments.last->serveSessions = false;
    std::atomic<bool> returned{false};
    std::thread blocked([&] {
        NodeMap out;
        sessions[1]->read(out);
        returned = true;
    });
    // Disconnecting only after the reader is waiting makes the test cover the release of a blocked
    // read.
    while (!sessions[1]->readerWaiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server->requestQueue().queueDisconnectRequest("DEV9999");  // unknown: nothing
    server->updateDevices();
    server->requestQueue().queueDisconnectRequest("DEV1234");
    ASSERT_TRUE(stepUntil([&] { return log.contains("Device DEV1234 disconnected."); }));
    blocked.join();
    EXPECT_TRUE(returned);
    // `cleared` is written from the server side, so it is read under the listener's own mutex.
    std::lock_guard<std::mutex> lock(discovery->listener->mutex);
    EXPECT_EQ(discovery->listener->cleared, (std::vector<std::string>{"DEV1234"}));
}

// An exception posted to the device relay is logged by the next bookkeeping pass, with a text
// chosen by its type.
TEST_F(ServerCore, RelayTexts) {
    test::LogCapture log;
    server->deviceRelay().post(boost::copy_exception(std::bad_alloc()));
    server->updateDevices();
    EXPECT_TRUE(log.contains("Memory allocation error in device thread: std::bad_alloc"));
    server->deviceRelay().post(boost::copy_exception(std::runtime_error("socket")));
    server->updateDevices();
    EXPECT_TRUE(log.contains("Device thread caught non-QV exception:\n"));
    EXPECT_TRUE(
        log.contains("\nThis may be due to IP configuration is wrong, as a result device "
                     "is recognized via UDP multicast, but direct connection can not be "
                     "established\n"));
}

// While a device thread is held, stop() reports that it has not finished and the destructor keeps
// waiting and logging until the fixture's pause releases the hold.
TEST_F(ServerCore, DestructorWaitsForTheDeviceThreads) {
    test::LogCapture log;
    ASSERT_TRUE(connect(1234));
    instruments.last->hold = true;
    for (int i = 0; i < 5000 && !instruments.last->holding; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(instruments.last->holding);
    EXPECT_FALSE(server->stop());
    releaseAfterPauses = pauses + 4;  // the destructor's first pause, then two waits logged
    // Returns only once the hold has been cleared by the fourth pause from here.
    server.reset();
    EXPECT_GE(log.count("qvAsyncServer: Waiting for child threads to terminate in qvAsyncServer."),
              2u);
}

// readAll fills one map per usable session; a stopping device is skipped but keeps its session,
// and a device that has gone loses it.
TEST_F(ServerCore, ReadAllSkipsStoppingAndDropsDanglingSessions) {
    test::LogCapture log;
    ASSERT_TRUE(connect(1234));
    auto reader = client();
    std::vector<NodeMap> maps;
    reader->readAll(maps);
    EXPECT_EQ(maps.size(), 2u);

    // Stopping: skipped, keeps its place.
    instruments.last->hold = true;
    // A held instrument keeps the device in its stopping state while the reads below run.
    server->findDevice("DEV1234", false)->stop();
    maps.clear();
    reader->readAll(maps);
    EXPECT_EQ(maps.size(), 1u);
    EXPECT_EQ(reader->sessions().size(), 2u);

    // Gone: the implementation released the session.
    instruments.last->hold = false;
    instruments.last.reset();
    ASSERT_TRUE(stepUntil([&] { return server->findDevice("DEV1234", false) == nullptr; }));
    // Two stale maps go in, one comes out, so readAll replaces the vector's contents rather than
    // appending to it.
    maps.resize(2);
    reader->readAll(maps);
    EXPECT_TRUE(log.contains("Removed dangling session data."));
    EXPECT_EQ(maps.size(), 1u);
    EXPECT_EQ(reader->sessions().size(), 1u);
}

// Clients connect, route requests and read while the server thread adds and removes devices.
TEST_F(ServerCore, ConcurrentClientsAndBookkeeping) {
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
        // Each client thread keeps making new sessions, twenty requests each, until the main
        // thread is done.
        clients.emplace_back([&] {
            while (!done) {
                auto session = client();
                std::vector<NodeMap> maps;
                for (int i = 0; i < 20 && !done; ++i) {
                    // Devices come and go under the requests, so every QV exception counts as an
                    // expected answer; only a crash, a deadlock or a non-QV exception fails the
                    // test.
                    try {
                        session->set("/*/stats/value", i, false);
                        session->get("/dev1234/stats/value");
                        server->subscribe("/*", session->sessions());
                        session->listNodes("/", 0);
                        session->readAll(maps);
                        server->serverTimestamp();
                    } catch (const QVException&) {
                    }
                }
            }
        });
    }
    // Three seconds of connect and disconnect requests for the same device, each followed by a
    // bookkeeping pass, race the client threads.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    uint32_t serial = 1;
    while (std::chrono::steady_clock::now() < end) {
        server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(1234));
        server->requestQueue().queueDisconnectRequest("DEV1234");
        server->updateDevices();
        server->serverTimestamp();
        ++serial;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    for (auto& thread : clients) {
        thread.join();
    }
}

// A client that registers while a device finishes connecting: the bookkeeping gives it its
// session on that device, and its own walk over the devices must not make a second one. The
// joining client is held just after it registered (behind the device lock, which another
// client's sync holds), the bookkeeping step runs while it is held, and only then does it go on.
TEST_F(ServerCore, AClientJoiningWhileADeviceJoinsGetsOneSessionThere) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(connect(1));
    const auto first = instruments.last;
    // The second instrument stays connecting until its `connected` flag is set below.
    instruments.connectAfterPasses = -1;
    server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(2));
    server->updateDevices();  // connecting, not yet in the device list
    const auto second = instruments.last;
    ASSERT_NE(second, first);

    auto holder = client();
    // The holder's sync stops inside the first instrument, holding the device lock the joining
    // client will need.
    first->holdSync = true;
    std::thread syncing([&] { holder->sync(); });
    ASSERT_TRUE(test::waitUntil([&] { return first->syncHeld.load(); }));

    // Built without createSessions, so the joining thread can record its id before it registers.
    auto joining = std::make_shared<qvAsyncSession>(core());
    std::atomic<pid_t> joiningThread{0};
    std::thread joiner([&] {
        joiningThread = test::currentThreadId();
        joining->createSessions();
    });
    // Blocked on a lock: registered, and waiting for the device lock.
    const auto blocked = [&] { return joiningThread != 0 && test::threadSleeps(joiningThread); };
    // The joiner must be seen asleep twice, 10 ms apart, so a brief sleep is not taken for waiting
    // on the lock.
    ASSERT_TRUE(test::waitUntil([&] {
        if (!blocked()) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
        return blocked();
    }));
    {
        // Suspends the joining thread; paused() waits up to 500 ms for the suspension to take
        // hold.
        test::ThreadPause pause(joiner.native_handle());
        pause.paused(500ms);  // under ThreadSanitizer only later
        // Lets the connect finish, so the pass started below adds the second device.
        second->connected = true;
        std::atomic<bool> stepped{false};
        std::thread bookkeeping([&] {
            server->updateDevices();
            stepped = true;
        });
        // Frees the device lock, so the bookkeeping pass can take it while the joiner stays
        // suspended.
        first->holdSync = false;
        // The step adds the device while the client is held, unless it has to wait for the
        // client to finish first.
        test::waitUntil([&] { return stepped.load(); }, 500ms);
        pause.resume();
        joiner.join();
        bookkeeping.join();
        syncing.join();
    }
    const auto joined = server->findDevice(deviceKey(2), false);
    ASSERT_NE(joined, nullptr);
    std::map<std::string, int> sessionsPerDevice;
    for (const auto& session : joining->sessions()) {
        ++sessionsPerDevice[session->getDevice()->getKey()];
    }
    // Exactly one session per device: a second session on device 2 would show as a count of 2.
    EXPECT_EQ(sessionsPerDevice,
              (std::map<std::string, int>{{"QV", 1}, {deviceKey(1), 1}, {deviceKey(2), 1}}));
    EXPECT_EQ(holder->sessions().size(), 3u);
}

// Counts the live allocations made through it.
template <class T>
struct CountingAllocator {
    using value_type = T;
    // Every copy, rebound ones included, shares the one counter.
    explicit CountingAllocator(std::atomic<int>* counter) : live(counter) {}
    template <class U>
    CountingAllocator(const CountingAllocator<U>& other) : live(other.live) {}
    // Counts calls, not bytes: allocate_shared makes a single allocation for the control block and
    // the object together, through a rebound copy of this allocator.
    T* allocate(std::size_t n) {
        ++*live;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        --*live;
        std::allocator<T>().deallocate(p, n);
    }
    // Allocators compare equal when they share a counter, so memory from one copy may be freed
    // through another.
    template <class U>
    bool operator==(const CountingAllocator<U>& other) const {
        return live == other.live;
    }
    template <class U>
    bool operator!=(const CountingAllocator<U>& other) const {
        return live != other.live;
    }
    std::atomic<int>* live;
};

// The server core keeps its clients by weak pointer; an entry of a client that has gone still
// holds the memory of the client's session object, so it must not stay for good.
TEST_F(ServerCore, AClientThatLeftLeavesNoMemoryBehindOnceAnotherJoins) {
    // Live allocations made for the session objects below.
    std::atomic<int> live{0};
    for (int i = 0; i < 3; ++i) {
        // The session is freed when `gone` leaves scope, but the storage of an allocate_shared
        // object stays while any weak pointer to it remains, such as the server's entry for the
        // client.
        auto gone =
            std::allocate_shared<qvAsyncSession>(CountingAllocator<qvAsyncSession>(&live), core());
        gone->createSessions();
    }
    // Registering a new client must drop the expired entries of the three that left, which brings
    // the count back to zero.
    auto next = client();
    EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace talvo
