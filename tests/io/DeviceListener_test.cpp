/*
 * Tests DeviceListener, whose scans probe and update its lists and merge identities of one serial
 * into a single DEV<serial> entry. It applies the connect policy by queueing requests on
 * ConnectRequestQueue, serves node reads and writes of entry fields, and feeds a UDP discovery
 * responder. The Listener fixture steps DeviceListenerImpl on the test thread through injected
 * clock and sleep functions, so the test controls every step's timing. The last test instead runs
 * a real DeviceListener thread against two client threads at once. Tests stage identities on
 * FakeDeviceList objects, call make, then run steps and inspect the queue, node updates, JSON and
 * log.
 */
#include "io/DeviceListener.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/QVException.h"
#include "foundation/ThreadExceptionRelay.h"
#include "io/ConnectRequestQueue.h"
#include "io/ServerOptions.h"
#include "nodes/DeviceTexts.h"
#include "support/DiscoveryClient.h"
#include "support/ExpectThrow.h"
#include "support/FakeDeviceList.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::freeInstrument;

// A listener over a USB list and a network list, stepped on the test thread with a clock that
// makes every step a scan.
struct Listener : ::testing::Test {
    Listener() {
        options.interfaces = ServerOptions::kInterfaceUsb | ServerOptions::kInterfaceIp |
                             ServerOptions::kInterfacePcie;
        options.discovery = false;
        // Each read of the clock moves it 3 s forward, and the injected sleep does nothing, so a
        // step never blocks.
        settings.clock = [this] { return now += 3'000'000'000; };
        settings.sleep = [](std::chrono::milliseconds) {};
        // A fresh free port for each fixture keeps the responders of separate tests off one port.
        settings.responderPort = test::freeUdpPort();
    }

    // Builds the listener from the fixture's options, queue, lists and settings and the given
    // filter, so any staging or change to them must come before this call.
    void make(const std::string& filter = "") {
        listener = std::make_shared<impl::DeviceListenerImpl>(&relay, &options, &queue, filter,
                                                              lists, settings);
    }
    // Drains the connect queue into DEV<serial>@<interface> keys, so a second call straight after
    // returns empty.
    std::vector<std::string> queuedKeys() {
        std::vector<std::string> keys;
        while (auto id = queue.popConnectRequest()) {
            keys.push_back(deviceKey(id->getSerial()) + "@" + std::to_string(id->uid.interface));
        }
        return keys;
    }

    ThreadExceptionRelay relay;
    ServerOptions options;
    ConnectRequestQueue queue;
    int64_t now = 0;
    DeviceListenerSettings settings;
    std::shared_ptr<test::FakeDeviceList> usb = std::make_shared<test::FakeDeviceList>(1, 2);
    std::shared_ptr<test::FakeDeviceList> net = std::make_shared<test::FakeDeviceList>(6, 2);
    // Only a USB list and a network list exist; PCIe is enabled in options but no list serves it.
    std::vector<std::shared_ptr<DeviceListBase>> lists{usb, net};
    std::shared_ptr<impl::DeviceListenerImpl> listener;
};

TEST_F(Listener, UsbAndNetworkOfOneInstrumentAreOneEntryConnectedOverUsb) {
    test::LogCapture log;
    usb->stage(1, 2, 11, freeInstrument(1234, 1));
    DeviceInfo overNet = freeInstrument(1234, 2);
    // Serial 1234 appears on both lists; the two identities merge into one DEV1234 entry listing
    // both interfaces, and the auto-connect request goes over USB (interface 1).
    overNet.active = 0;
    net->stage(2, 2, 22, overNet);
    make();
    listener->run();

    EXPECT_EQ(queuedKeys(), std::vector<std::string>{"DEV1234@1"});
    EXPECT_EQ(listener->getDeviceInfoInt("DEV1234", "CONNECT"), 1);
    EXPECT_EQ(listener->getDeviceInfoString("DEV1234", "interfaces"), "USB,1GbE");
    EXPECT_EQ(listener->getDeviceInfoString("DEV1234", "INTERFACE"), "USB");
    EXPECT_EQ(listener->getDeviceListJson(),
              "{\n  \"DEV1234\":{\n     \"AVAILABLE\":1,\n     \"INTERFACE\":\"USB\",\n"
              "     \"INTERFACES\":\"USB,1GbE\",\n     \"OWNER\":\"\",\n     \"STATUS\":\"Free\",\n"
              "     \"DEVTYPE\":\"" +
                  deviceTypeText(2, 0) + "\"\n  }\n}");
    // The detected-devices log keeps one line per identity, for interface 1 and interface 2, even
    // though the map holds a single entry.
    EXPECT_TRUE(log.contains("Detected devices:"));
    EXPECT_TRUE(log.contains("  - dev1234: interface=1, type=2, available=1, owner=0.0.0.0"));
    EXPECT_TRUE(log.contains("  - dev1234: interface=2, type=2, available=1, owner=0.0.0.0"));
    // The first scan that adds a key raises visibleChanged together with the visible key text.
    DeviceNodeUpdate update = listener->takeNodeUpdates();
    EXPECT_TRUE(update.visibleChanged);
    EXPECT_EQ(update.visibleText, "DEV1234");

    // An unchanged scan logs nothing, raises no change and connects nothing again.
    log.clear();
    listener->run();
    EXPECT_TRUE(log.records().empty());
    update = listener->takeNodeUpdates();
    EXPECT_FALSE(update.visibleChanged);
    EXPECT_FALSE(update.connectedChanged);
    EXPECT_TRUE(queuedKeys().empty());

    // The connected text comes from the queue.
    queue.writeConnectedText("DEV1234");
    update = listener->takeNodeUpdates();
    EXPECT_TRUE(update.connectedChanged);
    EXPECT_EQ(update.connectedText, "DEV1234");
    EXPECT_FALSE(listener->takeNodeUpdates().connectedChanged);
}

// Between scans the thread has nothing to do: a step sleeps until the next scan is due (never
// less than the step pause), and the step after it scans.
TEST_F(Listener, StepsSleepUntilTheNextScan) {
    std::vector<std::chrono::milliseconds> sleeps;
    // This clock stands still unless the test moves now, so each step's timing is exact to the
    // nanosecond.
    settings.clock = [this] { return now; };
    settings.sleep = [&](std::chrono::milliseconds pause) { sleeps.push_back(pause); };
    usb->stage(1, 2, 11, freeInstrument(1234, 1));
    now = 1'000'000'000;
    // make runs at 1'000'000'000 ns, and the first scan at 1'000'000'001 ns.
    make();
    now += 1;
    listener->run();  // the first step scans
    EXPECT_TRUE(listener->takeNodeUpdates().visibleChanged);
    EXPECT_TRUE(sleeps.empty());

    // 1.5 s after the first scan, the next one is due at 3'000'000'001 ns (a 2 s period by these
    // numbers), so this step sleeps the remaining 500 ms.
    now += 1'500'000'000;
    listener->run();
    now += 499'999'999;  // 1 ns before the deadline
    listener->run();
    // With only 1 ns left, the sleep is raised to the stepPause floor.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                              settings.stepPause}));

    // Removing the identity makes the next scan report a change of the visible text.
    usb->unstage(11);
    now += 2;
    listener->run();  // due: scans, sleeps not
    EXPECT_TRUE(listener->takeNodeUpdates().visibleChanged);
    EXPECT_EQ(2u, sleeps.size());
}

TEST_F(Listener, ConnectPolicy) {
    struct Case {
        const char* name;
        std::string filter;
        bool autoConnect;
        std::vector<std::string> connected;
    };
    // A non-empty filter limits connections to its own key even with autoConnect on; it matches in
    // any case and connects over 1GbE too. Auto-connect takes free keys over USB only, and a busy
    // key is connected under neither rule.
    const std::vector<Case> cases = {
        {"auto-connect never over 1GbE", "", true, {"DEV3@1"}},
        {"auto-connect off", "", false, {}},
        {"filter in any case and over 1GbE", "dev2", false, {"DEV2@2"}},
        {"filter names no available key", "DEV4", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh lists for each case, so staged identities from an earlier case do not carry over.
        usb = std::make_shared<test::FakeDeviceList>(1, 2);
        net = std::make_shared<test::FakeDeviceList>(6, 2);
        lists = {usb, net};
        net->stage(2, 2, 2, freeInstrument(2, 2));
        usb->stage(1, 2, 3, freeInstrument(3, 1));
        DeviceInfo busy = freeInstrument(4, 1);
        // active = 1 makes DEV4 busy.
        busy.active = 1;
        usb->stage(1, 2, 4, busy);
        options.autoConnect = c.autoConnect;
        make(c.filter);
        listener->run();
        EXPECT_EQ(queuedKeys(), c.connected);
        // A key is new in one scan only.
        listener->run();
        EXPECT_TRUE(queuedKeys().empty());
    }
}

TEST_F(Listener, NodeWritesSelectTheInterfaceAndQueueRequests) {
    test::LogCapture log;
    options.autoConnect = false;
    // Available bits 2|4 give DEV5 both 1GbE and 10GbE, and its INTERFACE starts as 1GbE.
    net->stage(2, 2, 5, freeInstrument(5, 2 | 4));
    make();
    listener->run();
    EXPECT_EQ(listener->getDeviceInfoString("DEV5", "INTERFACE"), "1GbE");

    listener->setDeviceInfoString("DEV5", "INTERFACE", "usb");  // not among its interfaces
    EXPECT_EQ(listener->getDeviceInfoString("DEV5", "INTERFACE"), "1GbE");
    // Node names and values match in any case, and the value is stored in its canonical spelling,
    // 10GbE.
    listener->setDeviceInfoString("DEV5", "Interface", "10gbe");
    EXPECT_EQ(listener->getDeviceInfoString("DEV5", "INTERFACE"), "10GbE");

    // No identity on 10GbE (a network identity always has the 1GbE bit): nothing is queued,
    // CONNECT reads 1.
    listener->setDeviceInfoInt("DEV5", "CONNECT", 1);
    EXPECT_TRUE(queuedKeys().empty());
    EXPECT_EQ(listener->getDeviceInfoInt("DEV5", "connect"), 1);
    listener->setDeviceInfoString("DEV5", "INTERFACE", "1GbE");
    // Any nonzero CONNECT queues a request once an identity exists on the chosen interface, so 7
    // acts like 1.
    listener->setDeviceInfoInt("DEV5", "CONNECT", 7);
    EXPECT_EQ(queuedKeys(), std::vector<std::string>{"DEV5@2"});

    // 0 queues a disconnect by key instead of a connect.
    listener->setDeviceInfoInt("DEV5", "CONNECT", 0);
    EXPECT_EQ(queue.popDisconnectRequest(), "DEV5");
    EXPECT_EQ(listener->getDeviceInfoInt("DEV5", "CONNECT"), 1);  // a disconnect keeps it

    // Unknown keys warn and read empty; a wrong name of a known key throws.
    EXPECT_EQ(listener->getDeviceInfoString("DEV6", "OWNER"), "");
    EXPECT_EQ(listener->getDeviceInfoInt("DEV6", "BOGUS"), 0);
    listener->setDeviceInfoInt("DEV6", "CONNECT", 1);
    // One warning comes from each of the three calls on DEV6: the string read, the int read and
    // the int write.
    EXPECT_EQ(log.count("Device DEV6 not in device list. This could happen if the device was "
                        "turned off."),
              3u);
    // Reading AVAILABLE as a string and writing ID as an int are both refused with the same
    // message.
    test::expectThrowText<QVException>(
        [&] { listener->getDeviceInfoString("DEV5", "AVAILABLE"); },
        "Illegal node name. This should never happen as the node name is tested before.");
    test::expectThrowText<QVException>(
        [&] { listener->setDeviceInfoInt("DEV5", "ID", 1); },
        "Illegal node name. This should never happen as the node name is tested before.");

    // A vanished key loses its entry; it comes back new.
    net->unstage(5);
    // The scan drops the vanished entry, so the JSON is empty and the visible text becomes empty.
    listener->run();
    EXPECT_EQ(listener->getDeviceListJson(), "{\n}");
    EXPECT_EQ(listener->takeNodeUpdates().visibleText, "");
}

TEST_F(Listener, ListFaultsAreLoggedAndTheScanGoesOn) {
    test::LogCapture log;
    net->stage(2, 2, 8, freeInstrument(8, 2));
    // A QVException fault on the network list and a std::runtime_error fault on the USB list,
    // which is probed first.
    net->setProbeFault([] { QV_THROW(QVException("probe broke")); });
    usb->setProbeFault([] { throw std::runtime_error("usb broke"); });
    lists = {usb, net};
    make();
    listener->run();
    // Exceptions other than QVException are logged under the non-QV prefix together with their
    // what() text.
    EXPECT_TRUE(log.contains("DeviceList caught non-QV exception:\n"));
    EXPECT_TRUE(log.contains("usb broke"));
    // The first fault ends the probing before any update; the map stays empty.
    EXPECT_EQ(listener->getDeviceListJson(), "{\n}");
    usb->setProbeFault(nullptr);
    // Once the USB fault is cleared, probing reaches the network list and its QVException is
    // logged.
    listener->run();
    EXPECT_TRUE(log.contains("DeviceList "));
    EXPECT_TRUE(log.contains("probe broke"));
}

// Answers of the responder name a network instrument's model by the family it reports.
TEST_F(Listener, ResponderAnswersWithTheReportedFamily) {
    // discovery turns on the UDP responder at settings.responderPort.
    options.discovery = true;
    options.blockFwUpdate = true;
    DeviceInfo pell = freeInstrument(77, 2, 4);
    // pell's UID sits under the network list's family 2, but it reports 4, and the answer's type
    // must be built from the 4 and the sfc bits.
    pell.sfc = 0x1;
    net->stage(2, 2, 9, pell);
    make();
    listener->run();
    test::DiscoveryClient client;
    std::optional<std::string> answer;
    for (int i = 0; i < 50 && !answer; ++i) {  // the responder thread binds in its first step
        answer =
            client.ask("127.0.0.1", settings.responderPort, test::discoveryRequestText("x"), 100ms);
    }
    ASSERT_TRUE(answer);
    boost::property_tree::ptree tree;
    std::istringstream in(*answer);
    boost::property_tree::read_json(in, tree);
    // Answers are JSON with a servers array, each server holding a devices array; only the first
    // device of the first server is checked.
    const auto& device =
        tree.get_child("servers").front().second.get_child("devices").front().second;
    EXPECT_EQ(device.get<std::string>("serial"), "DEV77");
    EXPECT_EQ(device.get<std::string>("type"), deviceTypeText(4, 0x1));
    EXPECT_NE(device.get<std::string>("type"), deviceTypeText(2, 0x1));
    // Nothing is connected yet, so the connected field is empty.
    EXPECT_EQ(device.get<std::string>("connected"), "");

    // A connection over 1GbE shows in the answers until the server reports it ended.
    listener->setDeviceInfoInt("DEV77", "CONNECT", 1);
    // CONNECT on an entry whose interface is 1GbE marks the answers' connected field with that
    // interface.
    EXPECT_NE(client.ask("127.0.0.1", settings.responderPort, test::discoveryRequestText("y"))
                  ->find("\"connected\": \"1GbE\""),
              std::string::npos);
    // After clearConnectedInterface, the answers show an empty connected field again.
    listener->clearConnectedInterface("DEV77");
    EXPECT_NE(client.ask("127.0.0.1", settings.responderPort, test::discoveryRequestText("z"))
                  ->find("\"connected\": \"\""),
              std::string::npos);
}

// The listener thread scanning, its responder answering one client and the node operations of
// another client, all at once (run under ThreadSanitizer).
TEST(DeviceListenerThreads, ScanResponderAndTwoClients) {
    ThreadExceptionRelay relay;
    ServerOptions options;
    options.interfaces = ServerOptions::kInterfaceUsb | ServerOptions::kInterfaceIp;
    ConnectRequestQueue queue;
    auto usb = std::make_shared<test::FakeDeviceList>(1, 2);
    auto net = std::make_shared<test::FakeDeviceList>(6, 2);
    usb->stage(1, 2, 1, freeInstrument(100, 1));
    net->stage(2, 2, 2, freeInstrument(100, 2));
    net->stage(2, 2, 3, freeInstrument(200, 2));
    DeviceListenerSettings settings;
    // Millisecond pauses and a 2 ms scan period make the scan thread run many scans while the
    // clients work.
    settings.stepPause = 1ms;
    settings.scanPeriod = 2ms;
    settings.responderPort = test::freeUdpPort();
    settings.responder.stepPause = 1ms;
    const auto listener = std::make_shared<DeviceListener>(
        &relay, &options, &queue, "", std::vector<std::shared_ptr<DeviceListBase>>{usb, net},
        settings);
    // The node client works through the access object rather than through the listener itself.
    const std::shared_ptr<DeviceListenerAccess> access = listener->access();
    access->setOpen(false);
    listener->start();

    std::atomic<int> answers{0};
    // Up to 40 asks with a 200 ms timeout each; only the count of answers is checked.
    std::thread discoveryClient([&] {
        test::DiscoveryClient client;
        for (int i = 0; i < 40; ++i) {
            if (client.ask("127.0.0.1", settings.responderPort,
                           test::discoveryRequestText(std::to_string(i)), 200ms)) {
                ++answers;
            }
        }
    });
    std::thread nodeClient([&] {
        for (int i = 0; i < 200; ++i) {
            access->getDeviceListJson();
            access->getDeviceInfoString("DEV200", "STATUS");
            access->setDeviceInfoString("DEV200", "INTERFACE", "1gbe");
            // CONNECT alternates between 0 and 1, queueing disconnects and connects that the same
            // loop drains.
            access->setDeviceInfoInt("DEV200", "CONNECT", i % 2);
            access->takeNodeUpdates();
            access->clearConnectedInterface("DEV200");
            queue.popConnectRequest();
            queue.popDisconnectRequest();
            std::this_thread::sleep_for(1ms);
        }
    });
    // The main thread removes and re-adds DEV200's network identity every 5 ms, so scans keep
    // changing the entry while the clients run.
    for (int i = 0; i < 20; ++i) {
        if (i % 2 == 0) {
            net->unstage(3);
        } else {
            net->stage(2, 2, 3, freeInstrument(200, 2));
        }
        std::this_thread::sleep_for(5ms);
    }
    nodeClient.join();
    discoveryClient.join();
    listener->stop();
    // Polls isFinished for at most 500 rounds of 10 ms after stop.
    for (int i = 0; i < 500 && !listener->isFinished(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(listener->isFinished());
    EXPECT_GT(answers.load(), 0);
    boost::exception_ptr failure;
    // No exception may have reached the relay during the run.
    EXPECT_FALSE(relay.take(failure));
}

}  // namespace
}  // namespace talvo
