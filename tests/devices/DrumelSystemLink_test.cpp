// A Drumel device wired to the updater through UpdaterSystemLink, with the fake updater in
// place of the updater process: the node callbacks become the updater's text commands, and the
// device's refresh publishes the configuration the updater reports.
#include "devices/DrumelSystemLink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "devices/DeviceDrumel.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "nodes/TextValues.h"
#include "support/FakePlatform.h"
#include "support/FakeUpdater.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// Fixture that wires a DeviceDrumel to a FakeUpdater: the link reaches the updater through its
// queue name and waits through the fake clock's sleeper. The members are built in declaration
// order, so updater and clock must stay above device, whose initializer reads both.
struct DrumelLinkTest : ::testing::Test {
    DrumelLinkTest() {
        id->info.host = "10.0.0.7";
        // The serial gives the "/DEV1234" prefix that find matches on. The serial and the feature
        // list are set before registerNodes builds the nodes.
        device->setSerial(1234);
        device->parseFeatureList(test::simEncodeFeatureList(test::referenceFeatures(2, 38985)));
        // Registration polls the configuration once: the first "NETCONF --get" goes out.
        device->registerNodes(host);
    }

    // Linear scan of device->nodes for the full path. If nothing matches, it records a non-fatal
    // failure naming the suffix and returns nullptr, so the test goes on.
    std::shared_ptr<NodeBase> find(const std::string& suffix) const {
        for (const auto& entry : device->nodes) {
            if (entry.second->path == "/DEV1234" + suffix)
                return entry.second;
        }
        ADD_FAILURE() << suffix;
        return nullptr;
    }
    // The newest value of a text node.
    template <class T = Ip4DeviceAll>
    const T& newest(const std::string& suffix) const {
        // The static_cast is unchecked, so T must be the node's real value type. The default suits
        // the IP4-style nodes, and the MAC node passes MacDeviceAll.
        return static_cast<Node<T>&>(*find(suffix)).newest();
    }

    test::FakeUpdater updater;
    test::FakeUpdaterClock clock{&updater};
    GlobalState state;
    std::shared_ptr<test::TestDeviceID> id = std::make_shared<test::TestDeviceID>(2, 4, 1234);
    test::RecordingNodeHost host;
    std::shared_ptr<DeviceDrumel> device = std::make_shared<DeviceDrumel>(
        id, &state,
        std::make_shared<UpdaterSystemLink>(UpdaterEndpoint{updater.queueName(), clock.sleeper()}));
};

TEST_F(DrumelLinkTest, RefreshPublishesWhatTheUpdaterReports) {
    test::LogCapture log;
    updater.script(test::updaterReply(0, test::kNetconfStaticAnswer));
    updater.service(0ms);
    // The scripted answer has been serviced, so this refresh publishes it, and the nodes take
    // timestamp 5.
    device->refresh(5);
    EXPECT_EQ(newest("/SYSTEM/NICS/0/IP4").value, "192.168.1.10");
    EXPECT_EQ(newest<MacDeviceAll>("/SYSTEM/NICS/0/MAC").value, "00:11:22:33:44:55");
    EXPECT_EQ(newest("/SYSTEM/NICS/0/DEFAULTGATEWAY").value, "10.0.0.1");
    EXPECT_EQ(find("/SYSTEM/NICS/0/STATIC")->getDouble(), 1.0);
    EXPECT_EQ(log.count("Network configuration: default: ip4 10.0.0.2"), 1u);

    // Each answer is followed by a new request; the same configuration is not published again.
    updater.script(test::updaterReply(0, test::kNetconfStaticAnswer));
    device->refresh(6);
    updater.service(0ms);
    device->refresh(7);
    // The timestamp stays 5 because the refresh at 7 found the same configuration and published
    // nothing.
    EXPECT_EQ(newest("/SYSTEM/NICS/0/IP4").timestamp, 5u);

    // A broken answer: the error line with the dump, and the nodes keep their values.
    updater.script(test::updaterReply(0, "{\"IPv4\":"));
    device->refresh(8);
    updater.service(0ms);
    device->refresh(9);
    EXPECT_TRUE(log.contains("Received invalid JSON from qvOstrelUpdateServer: "));
    EXPECT_TRUE(log.contains("\nResponse dump:\n{\"IPv4\":"));
    // After the truncated JSON, the node still holds the address published at refresh 5.
    EXPECT_EQ(newest("/SYSTEM/NICS/0/IP4").value, "192.168.1.10");

    // "Static" with a capital S is DHCP.
    updater.script(test::updaterReply(0, R"({"IPv4":{"Mode":"Static","Address":"192.168.1.10"}})"));
    device->refresh(10);
    updater.service(0ms);
    device->refresh(11);
    EXPECT_EQ(find("/SYSTEM/NICS/0/STATIC")->getDouble(), 0.0);
    // One "NETCONF --get" per service call here: the updater takes one request each time it is
    // serviced, and each refresh that takes an answer sends the next.
    EXPECT_EQ(updater.commands(), std::vector<std::string>(4, "NETCONF --get"));
}

TEST_F(DrumelLinkTest, NodeCallbacksBecomeUpdaterCommands) {
    updater.service(0ms);  // takes the registration's request
    // Every request taken so far was a configuration get, so expected starts with that many
    // "NETCONF --get" entries.
    const std::size_t first = updater.requests().size();
    const struct {
        const char* path;
        double value;
        std::vector<std::string> sent;
    } cases[] = {
        {"/SYSTEM/NICS/0/SAVEIP", 2, {}},
        {"/SYSTEM/NICS/0/SAVEIP", 1, {"NETCONF --program"}},
        {"/SYSTEM/NICS/0/STATIC", 1, {"NETCONF --set IPv4.Method static"}},
        {"/SYSTEM/NICS/0/STATIC", 0, {"NETCONF --set IPv4.Method dhcp"}},
        {"/RAW/SYSTEM/FANPWMREQUEST", 0, {"PWM 0"}},
        {"/RAW/SYSTEM/CLEANUPREQUEST", 0, {}},
        {"/RAW/SYSTEM/CLEANUPREQUEST", 3, {"CLEANUP"}},
        {"/RAW/SYSTEM/RESTARTREQUEST", 0, {}},
    };
    std::vector<std::string> expected(first, "NETCONF --get");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.value));
        auto node = find(c.path);
        node->setDouble(c.value, 1);
        // The callback is run by hand after the set, so it sees the value just stored. Some values
        // send nothing: SAVEIP 2, CLEANUPREQUEST 0 and RESTARTREQUEST 0. SAVEIP 1 and
        // CLEANUPREQUEST 3 each send one command.
        node->runChangeCallback();
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(updater.commands(), expected);
    }

    // Client texts for the defaults reach the updater only when they are addresses.
    const struct {
        const char* path;
        const char* text;
        const char* sent;
        const char* refusal;
    } texts[] = {
        {"/SYSTEM/NICS/0/DEFAULTIP4", "10.0.0.9", "NETCONF --set IPv4.DefaultAddress 10.0.0.9",
         nullptr},
        {"/SYSTEM/NICS/0/DEFAULTMASK", "255.255.0.0", "NETCONF --set IPv4.DefaultMask 255.255.0.0",
         nullptr},
        {"/SYSTEM/NICS/0/DEFAULTGATEWAY", "10.0.0.1", "NETCONF --set IPv4.DefaultGateway 10.0.0.1",
         nullptr},
        {"/SYSTEM/NICS/0/DEFAULTIP4", "300.1.1.1", nullptr, "Invalid IPv4 host address: "},
        {"/SYSTEM/NICS/0/DEFAULTMASK", "255.0.255.0", nullptr, "Invalid IPv4 netmask address: "},
        {"/SYSTEM/NICS/0/DEFAULTGATEWAY", "10.0.0.1 && REBOOT", nullptr,
         "Invalid IPv4 gateway address: "},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        test::LogCapture log;
        host.setNodeString(find(t.path), t.text);
        if (t.sent != nullptr)
            expected.push_back(t.sent);
        EXPECT_EQ(updater.commands(), expected);
        if (t.refusal != nullptr) {
            EXPECT_EQ(log.count(t.refusal + std::string(t.text)), 1u);
            // The next refresh shows the stored settings again.
            device->refresh(20);
            EXPECT_TRUE(log.contains("Data read back due to previous error"));
        }
    }
}

TEST_F(DrumelLinkTest, RebootRequestAndFailedCommands) {
    updater.service(0ms);
    test::LogCapture log;
    auto restart = find("/RAW/SYSTEM/RESTARTREQUEST");
    restart->setDouble(1, 1);
    restart->runChangeCallback();
    EXPECT_EQ(updater.commands().back(), "REBOOT");

    // Three failing replies with code 1, one each for the reboot, PWM and cleanup commands that
    // follow.
    for (int i = 0; i < 3; ++i)
        updater.script(test::updaterReply(1, "refused"));
    restart->runChangeCallback();
    auto fan = find("/RAW/SYSTEM/FANPWMREQUEST");
    fan->setDouble(40, 1);
    fan->runChangeCallback();
    auto cleanup = find("/RAW/SYSTEM/CLEANUPREQUEST");
    cleanup->setDouble(1, 1);
    cleanup->runChangeCallback();
    std::vector<std::string> lines;
    for (const auto& record : log.records())
        lines.push_back(record.message);
    // In the logged order, the refused reboot logs its failure and is still followed by "Rebooting
    // system". The PWM and cleanup failures each log one line of their own.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Server received a reboot request", "Rebooting system",
                         "Server received a reboot request", "Failed to execute reboot command",
                         "Rebooting system", "Setting the PWM fan value failed.",
                         "Executing cleanup command failed."}));
}

}  // namespace
}  // namespace talvo
