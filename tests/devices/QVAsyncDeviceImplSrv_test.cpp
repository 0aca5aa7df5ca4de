/*
 * Tests for the server's own node tree ("/QV/..." paths) through a running async device, plus its
 * start-up step called directly. The ServerNodes fixture injects an atomic fake clock in
 * nanoseconds, and a fake discovery factory whose listener records open calls, connect writes and
 * device lists under its own mutex. Tests move `now` forward to make the server thread run its
 * timed refresh passes, then poll sessions until the change arrives. ServerNodesStart points
 * XDG_CONFIG_HOME at a temporary folder, so `pre()` reads only the APIconfig.cfg file the test
 * writes. Tests must call `start()` before touching `device` or `session`.
 */
#include "devices/QVAsyncDeviceImplSrv.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "devices/qvAsyncDevice.h"
#include "foundation/QVException.h"
#include "foundation/ThreadExceptionRelay.h"
#include "io/ConnectRequestQueue.h"
#include "io/ServerOptions.h"
#include "support/ExpectThrow.h"
#include "support/FakeDeviceDiscovery.h"
#include "support/LogCapture.h"
#include "support/TestDevice.h"

namespace talvo {
namespace {

using impl::QVAsyncDeviceImplSrv;
using test::expectThrowText;

// Fake clock origin in nanoseconds (one second), so server timestamps measured "since start"
// differ from raw clock values.
constexpr int64_t kStart = 1'000'000'000;
// Clock unit: one millisecond is 1'000'000 ticks of the nanosecond clock.
constexpr int64_t kMillisecond = 1'000'000;

// Reads a file from the "golden" folder beside this source file, located by cutting `__FILE__` at
// its last '/'.
std::string goldenFile(const std::string& name) {
    const std::string here = __FILE__;
    // A file that cannot be opened yields empty text, so the comparison fails instead of throwing.
    std::ifstream stream(here.substr(0, here.rfind('/')) + "/golden/" + name, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Returns the current value of a string node, or a sentinel text when the node has another type,
// so a type mismatch shows in the failure message.
std::string textOf(const std::shared_ptr<NodeBase>& node) {
    auto text = std::dynamic_pointer_cast<Node<StringDeviceAll>>(node);
    return text ? text->current.value : std::string("<not a text node>");
}

// Fixture that owns everything the device points at (relay, options, queue, factory, clock). These
// members must outlive the device, which the destructor stops first.
struct ServerNodes : ::testing::Test {
    void start() {
        // The clock lambda counts its reads so the idle test can tell sleeping from busy polling;
        // both counters are atomic because the server thread calls it.
        impl = std::make_shared<QVAsyncDeviceImplSrv>(&relay, &options, &queue, factory, [this] {
            ++clockReads;
            return now.load();
        });
        device = std::make_shared<qvAsyncDevice>(impl);
        // The device thread must be running before a session is created, since session creation is
        // a request served by that thread.
        device->start();
        session = device->createSession();
        // The session needs the device back-reference before get, set or subscribe calls go
        // through it.
        session->setDevice(device);
    }
    // Stops the thread and waits for it, so it no longer reads fixture members that are about to
    // be destroyed.
    ~ServerNodes() override {
        if (device) {
            EXPECT_TRUE(test::stopAndWait(*device));
        }
    }
    // Synchronous get on the fixture's session; paths match regardless of case.
    std::shared_ptr<NodeBase> get(const std::string& path) { return device->get(path, *session); }

    ThreadExceptionRelay relay;
    ServerOptions options;
    ConnectRequestQueue queue;
    std::shared_ptr<test::FakeDiscoveryFactory> factory =
        std::make_shared<test::FakeDiscoveryFactory>();
    std::atomic<int64_t> now{kStart};
    std::atomic<int> clockReads{0};
    std::shared_ptr<QVAsyncDeviceImplSrv> impl;
    std::shared_ptr<qvAsyncDevice> device;
    std::shared_ptr<SessionDataImpl> session;
};

TEST_F(ServerNodes, GetOfEveryNode) {
    options.port = 8123;
    start();
    // The port node starts from `options.port`.
    EXPECT_EQ(get("/QV/CONFIG/PORT")->getDouble(), 8123);
    EXPECT_EQ(get("/qv/config/open")->getDouble(), 0);
    EXPECT_EQ(get("/qv/about/revision")->getDouble(), 38985);
    EXPECT_EQ(textOf(get("/QV/ABOUT/VERSION")), "16.04");
    EXPECT_FALSE(textOf(get("/QV/ABOUT/COPYRIGHT")).empty());
    EXPECT_EQ(get("/QV/ABOUT/FWREVISION")->getDouble(), 0);
    EXPECT_EQ(textOf(get("/QV/ABOUT/DATASERVER")), "qvDataServer");
    EXPECT_EQ(get("/QV/CLOCKBASE")->getDouble(), 1000000.0);
    for (const char* path :
         {"/QV/DEVICES/VISIBLE", "/qv/devices/connected", "/QV/DEVICES/DISCOVER"}) {
        EXPECT_EQ(textOf(get(path)), "") << path;
    }
    // Error texts report the path in upper case.
    expectThrowText<QVNotFoundException>([&] { get("/qv/nope"); },
                                         "The path /QV/NOPE does not exist.");
    // A deep listing gives the eleven leaves in tree order, one per line, with no trailing
    // newline.
    EXPECT_EQ(device->listNodes("/qv", LISTFLAG_DEEP | LISTFLAG_FULLPATH | LISTFLAG_NODESONLY),
              "/QV/CONFIG/PORT\n/QV/CONFIG/OPEN\n/QV/ABOUT/REVISION\n/QV/ABOUT/VERSION\n"
              "/QV/ABOUT/COPYRIGHT\n/QV/ABOUT/FWREVISION\n/QV/ABOUT/DATASERVER\n/QV/CLOCKBASE\n"
              "/QV/DEVICES/VISIBLE\n/QV/DEVICES/CONNECTED\n/QV/DEVICES/DISCOVER");
}

TEST_F(ServerNodes, OpenOverrideStartsOpen) {
    options.openOverride = true;
    start();
    EXPECT_EQ(device->getVirtualNode("/qv/config/open")->getDouble(), 1);
    // The server thread writes `openCalls`, so the listener mutex must be held while reading it.
    std::lock_guard<std::mutex> lock(factory->listener->mutex);
    // With the override the listener gets one open(true) call at start.
    EXPECT_EQ(factory->listener->openCalls, (std::vector<bool>{true}));
}

TEST_F(ServerNodes, SetsReadOnlyNodesAndWildcards) {
    test::LogCapture log;
    start();
    // About nodes reject writes with a read-only error.
    test::expectThrowText<QVReadOnlyException>(
        [&] { device->setString("/QV/ABOUT/VERSION", "17.01", false, *session); },
        "The path /QV/ABOUT/VERSION is read-only.");
    device->setDouble("/qv/config/port", 9000, false, *session);
    EXPECT_EQ(get("/qv/config/port")->getDouble(), 9000);
    // Setting the node does not write back into the options struct, which keeps its earlier value.
    EXPECT_EQ(options.port, 8004);
    device->setDouble("/QV/CONFIG/OPEN", 1, false, *session);
    EXPECT_TRUE(log.contains("Callback for onChangeOpen '1'"));
    {
        std::lock_guard<std::mutex> lock(factory->listener->mutex);
        // One open(false) at start, then open(true) from the node write just made.
        EXPECT_EQ(factory->listener->openCalls, (std::vector<bool>{false, true}));
    }
    // A wildcard set touches only writable matches: port changes while open stays 1.
    device->setDouble("/qv/*/port", 9100, false, *session);
    EXPECT_EQ(get("/qv/config/port")->getDouble(), 9100);
    EXPECT_EQ(get("/qv/config/open")->getDouble(), 1);
    test::expectThrowText<QVReadOnlyException>(
        [&] { device->setString("/qv/about/*", "x", false, *session); },
        "The path /QV/ABOUT/COPYRIGHT is read-only.");
    // A wildcard that matches nothing returns an empty string instead of throwing.
    EXPECT_EQ(device->setString("/qv/nothing/*", "x", false, *session), "");
    device->setString("/qv/devices/discover", "now", false, *session);
    EXPECT_TRUE(log.contains("Callback for onChangeDiscover 'now'"));
}

TEST_F(ServerNodes, NumbersAndTextsGoThroughTheDefinedConversions) {
    test::LogCapture log;
    start();
    // An unparsable text stored into a number node becomes 0 and is logged.
    device->setString("/qv/config/port", "abc", false, *session);
    EXPECT_EQ(get("/qv/config/port")->getDouble(), 0);
    EXPECT_TRUE(log.contains("Could not convert 'abc' to a number."));
    struct Case {
        double value;
        double stored;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Stored values wrap modulo 2^32 into the unsigned node: -1 becomes 4294967295, 4294967296
    // becomes 0. NaN and both infinities become 0.
    for (const Case& c : {Case{nan, 0}, Case{inf, 0}, Case{-inf, 0}, Case{-1, 4294967295.0},
                          Case{4294967296.0, 0}, Case{2, 2}}) {
        device->setDouble("/qv/config/open", c.value, false, *session);
        EXPECT_EQ(device->getVirtualNode("/qv/config/open")->getDouble(), c.stored) << c.value;
    }
}

TEST_F(ServerNodes, VectorWritesAndAsynchronousGetsOfUnknownPaths) {
    start();
    // Four zero bytes; the contents do not matter, since both calls fail before any are used.
    const uint8_t bytes[4] = {};
    expectThrowText<QVNotFoundException>(
        [&] { device->vectorWrite("/qv/nope", 1, 0, 1, 2, bytes); },
        "The path /QV/NOPE does not exist.");
    expectThrowText<QVInternalException>(
        [&] { device->vectorWrite("/qv/config/port", 1, 0, 1, 2, bytes); },
        "The path /QV/CONFIG/PORT doesn't support vector writes.");
    // "/qv/devices" answers a plain get as a view (see DeviceListView), but an asynchronous get of
    // it is not found.
    expectThrowText<QVNotFoundException>([&] { device->getAsync("/qv/devices", *session, 1); },
                                         "The path /QV/DEVICES does not exist.");
}

TEST_F(ServerNodes, SubscribeDevicesTakesItsThreeNodes) {
    start();
    // Subscribing the parent subscribes its three leaf nodes, keyed by their fixed addresses.
    device->subscribe("/qv/devices", *session);
    std::set<uint32_t> addresses;
    for (const auto& entry : session->subscriptions) {
        addresses.insert(entry.first);
    }
    EXPECT_EQ(addresses, (std::set<uint32_t>{QVAsyncDeviceImplSrv::kVisibleAddress,
                                             QVAsyncDeviceImplSrv::kConnectedAddress,
                                             QVAsyncDeviceImplSrv::kDiscoverAddress}));
    device->unsubscribe("/qv/*", *session);
    // View paths under /qv/devices have no address, so subscribing one adds nothing.
    device->subscribe("/qv/devices/dev1234/id", *session);  // a view path: nothing
    EXPECT_TRUE(session->subscriptions.empty());
}

TEST_F(ServerNodes, VisibleTextReachesASubscriberAfterTheNextRefresh) {
    start();
    device->subscribe("/qv/devices/visible", *session);
    NodeMap out;
    // The first read starts collecting for this session; later changes accumulate until the next
    // read.
    session->read(out);  // collecting from here on
    factory->listener->setVisible("DEV1234,DEV5678");
    session->read(out);
    // A listener change alone delivers nothing until a refresh pass has run.
    EXPECT_TRUE(out.empty() || out.begin()->second->isEmpty());  // no refresh yet
    // Moves the fake clock just past 100 ms after start so the next refresh pass is due.
    now = kStart + 100 * kMillisecond + 1;
    // Polls up to 5000 × 1 ms, about 5 s, for the server thread to pick up the new visible list.
    for (int i = 0; i < 5000 && textOf(device->getVirtualNode("/qv/devices/visible")).empty();
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    session->read(out);
    auto visible = std::dynamic_pointer_cast<Node<StringDeviceAll>>(
        out.at(QVAsyncDeviceImplSrv::kVisibleAddress));
    // The value arrives as a pending sample on the subscribed node in the read map.
    ASSERT_FALSE(visible->pending.empty());
    EXPECT_EQ(visible->pending.back().value, "DEV1234,DEV5678");
}

TEST_F(ServerNodes, SetByOneClientReachesAnotherWithTheServerTimestamp) {
    start();
    auto other = device->createSession();
    other->setDevice(device);
    // Only `other` subscribes; the set comes from `session`, so delivery crosses sessions.
    device->subscribe("/qv/config/port", *other);
    NodeMap out;
    other->read(out);
    now = kStart + 250 * kMillisecond;
    device->setDouble("/qv/config/port", 9000, false, *session);
    // A set at 250 ms is published by the refresh that the clock reaching 400 ms makes due.
    now = kStart + 400 * kMillisecond;  // the next refresh delivers the change
    std::shared_ptr<Node<uint32DeviceAll>> port;
    // Reads repeatedly, up to 2000 times, until the port node shows up with a pending sample.
    for (int i = 0; i < 2000 && !(port && !port->pending.empty()); ++i) {
        other->read(out);
        port = std::dynamic_pointer_cast<Node<uint32DeviceAll>>(
            out.count(QVAsyncDeviceImplSrv::kPortAddress) != 0
                ? out.at(QVAsyncDeviceImplSrv::kPortAddress)
                : nullptr);
    }
    ASSERT_TRUE(port);
    ASSERT_EQ(port->pending.size(), 1u);
    EXPECT_EQ(port->pending[0].value, 9000u);
    // Stamped with the server time (microseconds since start) of the pass that delivered it,
    // which may have run before the clock moved on.
    EXPECT_GE(port->pending[0].timestamp, 250'000u);
    EXPECT_LE(port->pending[0].timestamp, 400'000u);
}

TEST_F(ServerNodes, DeviceListView) {
    test::LogCapture log;
    start();
    // An empty device list renders as "{\n}".
    EXPECT_EQ(textOf(get("/qv/devices")), "{\n}");
    {
        std::lock_guard<std::mutex> lock(factory->listener->mutex);
        auto& entries = factory->listener->entries;
        // Entries are changed under the listener mutex because the server thread reads them.
        entries["DEV1234"] = DeviceListJsonEntry{true, "1GbE", "1GbE,USB", "", "", "Vornel"};
        entries["DEV5678"] = DeviceListJsonEntry{false, "USB", "USB", "hostA", "In use", "Pellon"};
    }
    // The list view is rebuilt on each get from the current entries and compared with the stored
    // file.
    EXPECT_EQ(textOf(get("/QV/DEVICES")), goldenFile("two_devices.json"));
    EXPECT_EQ(textOf(get("/qv/devices/dev1234/id")), "DEV1234");
    EXPECT_EQ(textOf(device->getVirtualNode("/qv/devices/dev5678/owner")), "hostA");
    auto available = get("/qv/devices/dev1234/available");
    // The available field is exposed as a signed 32-bit node.
    ASSERT_TRUE(std::dynamic_pointer_cast<Node<int32DeviceAll>>(available));
    EXPECT_EQ(available->getDouble(), 1);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Connect values are truncated toward zero before they reach the listener: 0.9 gives 0, 1.0
    // gives 1 and -1.5 gives -1. NaN and 1e300 both become the int64 minimum.
    for (double value : {0.9, 1.0, -1.5, nan, 1e300}) {
        device->setDouble("/qv/devices/dev1234/connect", value, false, *session);
    }
    device->setString("/qv/devices/dev1234/interface", "USB", false, *session);
    {
        std::lock_guard<std::mutex> lock(factory->listener->mutex);
        const int64_t indefinite = std::numeric_limits<int64_t>::min();
        // Writes reach the listener with the serial upper-cased and joined to the field as
        // "SERIAL/FIELD".
        EXPECT_EQ(factory->listener->intWrites,
                  (std::vector<std::pair<std::string, int64_t>>{{"DEV1234/CONNECT", 0},
                                                                {"DEV1234/CONNECT", 1},
                                                                {"DEV1234/CONNECT", -1},
                                                                {"DEV1234/CONNECT", indefinite},
                                                                {"DEV1234/CONNECT", indefinite}}));
        EXPECT_EQ(factory->listener->stringWrites,
                  (std::vector<std::pair<std::string, std::string>>{{"DEV1234/INTERFACE", "USB"}}));
    }
    // Not view writes, and odd keys.
    for (const char* path : {"/qv/devices/dev1234/foo", "/qv/devicesx", "/qv/devices/dev",
                             "/qv/devices/dev1234/", "/qv/devices/dev1234"}) {
        // Unknown fields, a path glued to "devices", a partial serial, a trailing slash and a bare
        // serial are all not found.
        expectThrowText<QVNotFoundException>(
            [&] { get(path); }, "The path " + upperCasePath(path) + " does not exist.");
    }
    // View fields are typed: connect accepts only a number, interface only a text; the wrong type
    // is reported as not found.
    expectThrowText<QVNotFoundException>(
        [&] { device->setString("/qv/devices/dev1234/connect", "1", false, *session); },
        "The path /QV/DEVICES/DEV1234/CONNECT does not exist.");
    expectThrowText<QVNotFoundException>(
        [&] { device->setDouble("/qv/devices/dev1234/interface", 1, false, *session); },
        "The path /QV/DEVICES/DEV1234/INTERFACE does not exist.");
    // A serial missing from the list gives empty text and a log line, not an error.
    EXPECT_EQ(textOf(get("/qv/devices/dev123456789012345678901234567890/id")), "");
    EXPECT_TRUE(log.contains("Device DEV123456789012345678901234567890 not in device list."));
    // View paths are not part of the node listing.
    EXPECT_EQ(device->listNodes("/qv/devices", LISTFLAG_DEEP).find("DEV1234"), std::string::npos);
}

TEST_F(ServerNodes, SessionCreationInARowAndItsFailures) {
    start();
    // A thousand back-to-back creations must each succeed, each served by the server thread.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(device->createSession()) << i;
    }
    // A zero read timeout makes a get give up at once; this message quotes the path as the caller
    // gave it.
    session->readTimeout = 0;
    expectThrowText<QVIOException>([&] { get("/qv/config/port"); },
                                   "Timeout during get on path: /qv/config/port");
    // A zero request timeout makes session creation time out.
    impl->requestTimeoutSeconds = 0;
    expectThrowText<QVIOException>([&] { device->createSession(); },
                                   "Timeout during server nodes session creation.");
    // The timeout is restored so that, once the thread has finished, creation reports the exit
    // rather than a timeout.
    impl->requestTimeoutSeconds = 5;
    device->stop();
    // Waits up to about 5 s for the thread to finish.
    for (int i = 0; i < 5000 && !device->isFinished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    expectThrowText<QVIOException>([&] { device->createSession(); },
                                   "Thread exited during server nodes session creation.");
}

// Clients set and get while "ServerNodes" runs and another thread reads OPEN.
TEST_F(ServerNodes, ConcurrentClientsAndTheServerThread) {
    // Three writer threads and one reader hit the device at once, each writer with its own
    // subscribed session.
    start();
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            auto own = device->createSession();
            own->setDevice(device);
            device->subscribe("/qv/config", *own);
            for (int i = 0; i < 200; ++i) {
                device->setDouble("/qv/config/open", (i + t) % 2, false, *own);
                device->setDouble("/qv/config/port", 8000 + i, false, *own);
                get("/qv/config/port");
                device->get("/qv/config/open", *own);
                device->getAsync("/qv/config/port", *own, static_cast<uint32_t>(i + 1));
                NodeMap out;
                own->read(out);
                // Each iteration moves the shared clock by 10 ms, so refresh passes fall due while
                // the clients work.
                now += kMillisecond * 10;
            }
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            const double open = device->getVirtualNode("/qv/config/open")->getDouble();
            // The open node must never show a value other than the 0 or 1 the writers set.
            EXPECT_TRUE(open == 0 || open == 1);
            std::this_thread::yield();
        }
    });
    // Joins the writers first; the reader keeps running until all of them are done.
    for (std::size_t i = 0; i + 1 < threads.size(); ++i) {
        threads[i].join();
    }
    done = true;
    threads.back().join();
}

// Between passes the thread sleeps until it has work, yet a get, a reader waiting for a
// hand-over and a session creation are each served at once, not at the next refresh.
TEST_F(ServerNodes, SleepsWhileIdleAndWakesForEveryRequest) {
    using SteadyClock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    start();
    // The count is reset after start-up, so only reads during the idle sleep are counted.
    clockReads = 0;
    std::this_thread::sleep_for(300ms);
    // A pass reads the clock a few times; polling every millisecond would read it hundreds.
    EXPECT_LT(clockReads.load(), 40);

    // Without a wake each of these would wait for the refresh, 100 ms apart.
    const std::vector<std::pair<const char*, std::function<void()>>> requests = {
        {"get", [&] { EXPECT_EQ(38985, get("/qv/about/revision")->getDouble()); }},
        {"read",
         [&] {
             NodeMap out;
             session->read(out);
         }},
        {"asynchronous get",
         [&] {
             device->getAsync("/qv/config/port", *session, 7);
             NodeMap out;
             session->read(out);
             EXPECT_EQ(1u, out.count(QVAsyncDeviceImplSrv::kPortAddress));
         }},
        {"session", [&] { EXPECT_TRUE(device->createSession()); }},
    };
    for (const auto& request : requests) {
        const auto begin = SteadyClock::now();
        // Twenty requests under one second: if each waited for a 100 ms refresh, twenty would take
        // about two seconds.
        for (int i = 0; i < 20; ++i) {
            request.second();
        }
        EXPECT_LT(SteadyClock::now() - begin, 1s) << request.first;
    }
}

// The pre-step, called directly: no thread needed.
struct ServerNodesStart : ::testing::Test {
    // Creates a unique temporary folder with the nested config folders and points XDG_CONFIG_HOME
    // at it. The previous value is saved so the destructor can restore or unset it.
    ServerNodesStart() {
        folder = boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("talvo-xdg-%%%%%%%%");
        boost::filesystem::create_directories(folder / "Tevarin" / "Ostrel" / "Vastra");
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        saved = previous ? previous : "";
        hadValue = previous != nullptr;
        setenv("XDG_CONFIG_HOME", folder.string().c_str(), 1);
    }
    // Restores the environment and removes the folder, ignoring removal errors.
    ~ServerNodesStart() override {
        if (hadValue) {
            setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }
    void writeConfig(const std::string& content) {
        // Truncates and rewrites the config file on each call, so loop cases do not leak into each
        // other.
        std::ofstream(configPath().string(), std::ios::binary) << content;
    }
    boost::filesystem::path configPath() const {
        return folder / "Tevarin" / "Ostrel" / "Vastra" / "APIconfig.cfg";
    }
    void runPre() {
        // Built without a clock and never started: `pre()` runs on the test thread.
        QVAsyncDeviceImplSrv pseudo(&relay, &options, &queue, factory);
        pseudo.pre();
    }

    boost::filesystem::path folder;
    std::string saved;
    bool hadValue = false;
    ThreadExceptionRelay relay;
    ServerOptions options;
    ConnectRequestQueue queue;
    std::shared_ptr<test::FakeDiscoveryFactory> factory =
        std::make_shared<test::FakeDiscoveryFactory>();
};

TEST_F(ServerNodesStart, ApiConfigNamesTheDevice) {
    struct Case {
        std::string content;
        std::string deviceIp;
        std::string line;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"dev1234\n",
         "",
         "Found 'APIconfig.cfg'. Will use device 'dev1234'' with multicast "
         "identification.",
         {}},
        {"dev1234\r\n10.0.0.5\r\n",
         "",
         "Found 'APIconfig.cfg'. Will use device 'dev1234'' with static IP '10.0.0.5'.",
         {"10.0.0.5"}},
        {"dev1234\nusb\n",
         "",
         "Found 'APIconfig.cfg'. Will use device 'dev1234'' on USB.",
         {"usb"}},
        {"dev1234\n10.0.0.5\n",
         "192.168.1.9",
         "Found 'APIconfig.cfg'. Will use device 'dev1234'' with static IP '192.168.1.9'.",
         {"192.168.1.9"}},
    };
    // With TCP/IP enabled, the file's first line gives the serial filter, and a second line, with
    // CRLF stripped, gives the address. "usb" selects USB, and `options.deviceIp` overrides the
    // file's address.
    options.interfaces = ServerOptions::kInterfaceIp;
    for (const Case& c : cases) {
        test::LogCapture log;
        writeConfig(c.content);
        options.deviceIp = c.deviceIp;
        runPre();
        EXPECT_TRUE(log.contains(c.line)) << c.content;
        // The serial keeps the case it has in the file.
        EXPECT_EQ(factory->serialFilter, "dev1234");
        EXPECT_EQ(factory->staticAddresses, c.addresses) << c.content;
    }
}

TEST_F(ServerNodesStart, WithoutApiConfig) {
    struct Case {
        std::string deviceIp;
        std::string line;
    };
    // Without a file, an empty deviceIp logs the missing path; a given IP or "usb" selects how
    // detection runs.
    for (const Case& c :
         {Case{"", "No file '\"" + configPath().string() +
                       "\"' found. Will try to detect the "
                       "device"},
          Case{"10.1.2.3", "Will try to detect the device on static IP '10.1.2.3'."},
          Case{"usb", "Will try to detect the device on USB."}}) {
        test::LogCapture log;
        options.deviceIp = c.deviceIp;
        runPre();
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // No file and no serial option leave the serial filter empty.
        EXPECT_EQ(factory->serialFilter, "");
    }
}

TEST_F(ServerNodesStart, AGivenSerialSkipsTheFile) {
    test::LogCapture log;
    writeConfig("dev1234\n");
    // A serial in the options means the config file is not read or logged at all.
    options.deviceSerial = "dev42";
    runPre();
    EXPECT_FALSE(log.contains("APIconfig.cfg"));
    EXPECT_EQ(factory->serialFilter, "dev42");
}

TEST_F(ServerNodesStart, OddFilesAreLoggedAndDetectionGoesOn) {
    // Empty content, a line without a newline, raw bytes, and two lines of 1 MiB each must still
    // be logged as found, without `pre()` throwing.
    const std::string cases[] = {"", "dev1234", std::string("\x00\xff\xfe\r\x01", 5),
                                 std::string(1 << 20, 'x') + "\n" + std::string(1 << 20, 'y')};
    for (const std::string& content : cases) {
        test::LogCapture log;
        writeConfig(content);
        runPre();
        EXPECT_TRUE(log.contains("Found 'APIconfig.cfg'.")) << content.size();
    }
}

TEST_F(ServerNodesStart, FailingDeviceListsAreLoggedWithTheirInterface) {
    test::LogCapture log;
    options.interfaces =
        ServerOptions::kInterfaceUsb | ServerOptions::kInterfaceIp | ServerOptions::kInterfacePcie;
    runPre();
    // Lists are requested in USB, TCP/IP, PCIe order, and each failure is logged with its
    // interface.
    EXPECT_EQ(factory->requestedLists, (std::vector<DeviceListKind_enum>{
                                           DeviceListKind_enum::vornUsb, DeviceListKind_enum::tcp,
                                           DeviceListKind_enum::pcie}));
    for (const char* text : {"No such interface here. Failed to initialize Vorn USB interface, "
                             "will be disabled.",
                             "No such interface here. Failed to initialize TCP/IP interface, "
                             "will be disabled.",
                             "No such interface here. Failed to initialize PCIe interface, will "
                             "be disabled."}) {
        EXPECT_TRUE(log.contains(text)) << text;
    }
    // The factory still receives the listener port after every list has failed.
    EXPECT_EQ(factory->port, 8010);
    // Adding the Kesta family changes which USB list is requested, and so the failure text.
    options.familyMask |= ServerOptions::kFamilyKesta;
    options.interfaces = ServerOptions::kInterfaceUsb;
    runPre();
    EXPECT_TRUE(log.contains("Failed to initialize Kesta USB interface, will be disabled."));
}

TEST_F(ServerNodesStart, TheProgramFactoryMakesTheNetworkListAndTheListener) {
    test::LogCapture log;
    options.interfaces = ServerOptions::kInterfaceIp;
    options.discovery = false;  // no responder on the fixed port
    // Uses the real factory with discovery off, so nothing answers on the fixed port during the
    // test.
    QVAsyncDeviceImplSrv pseudo(&relay, &options, &queue, makeProgramDiscoveryFactory());
    pseudo.pre();
    EXPECT_FALSE(log.contains("Failed to initialize TCP/IP interface"));
    std::shared_ptr<NodeBase> json;
    // The devices view is read straight from the implementation without a session.
    ASSERT_TRUE(pseudo.getDevicesNode("/QV/DEVICES", json));
    EXPECT_EQ(textOf(json), "{\n}");  // no instrument in the test's namespace
    // The listener thread reads the options: it ends before they go.
    pseudo.stop();
    // Waits up to about 5 s for the stopped instance to finish before `pseudo` and the options
    // leave scope.
    for (int i = 0; i < 5000 && !pseudo.isFinished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(pseudo.isFinished());
}

}  // namespace
}  // namespace talvo
