/*
 * Exercises NicConfiguration against a FakeUpdater that records each command sent to its queue and
 * answers from a script when service() runs. readConfiguration() is a poll: with no request
 * pending it sends "NETCONF --get" and returns false. It returns true only when a new answer
 * differs from what was last published, or when a refused or failed setting must be read back.
 * Setters check their text before sending "NETCONF --set ..." commands, and program() sends
 * "NETCONF --program". The free request functions send cleanup, fan and reboot commands to the
 * same queue.
 */
#include "devices/NicConfiguration.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeUpdater.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::FakeUpdater;
using test::FakeUpdaterClock;
using test::LogCapture;
using test::UpdaterAnswer;

// endpoint() pairs the fake updater's queue name with the sleeper of a clock bound to that same
// updater, so every NicConfiguration built here talks to one fake.
struct NicConfigurationTest : ::testing::Test {
    FakeUpdater updater;
    FakeUpdaterClock clock{&updater};
    UpdaterEndpoint endpoint() { return {updater.queueName(), clock.sleeper()}; }
};

TEST(NicAddressTest, HostAndNetmaskChecks) {
    const struct {
        const char* text;
        bool host;
        bool netmask;
    } cases[] = {
        {"192.168.1.10", true, false},
        {"10.0.0.1", true, false},
        {"0.0.0.0", false, false},
        {"255.255.255.255", false, true},
        {"255.255.255.0", true, true},
        {"255.255.128.0", true, true},
        {"128.0.0.0", true, true},
        {"255.0.255.0", true, false},
        {"255.255.255.254", true, true},
        {"00.0.0.0", true, true},  // only the exact text 0.0.0.0 is refused
        {"300.1.1.1", false, false},
        {"999.999.999.999", false, false},
        {"255.255.256.0", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4 ", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isValidHostAddress(c.text), c.host);
        EXPECT_EQ(isValidNetmask(c.text), c.netmask);
    }
}

TEST(NicAddressTest, UpdaterAnswerIsReadAsTexts) {
    NicSettings settings;
    std::string error;
    // kNetconfStaticAnswer carries both the active and the default address, mask and gateway, and
    // its mode reads as 1.
    ASSERT_TRUE(parseNicSettings(test::kNetconfStaticAnswer, settings, error));
    EXPECT_EQ(settings.address, "192.168.1.10");
    EXPECT_EQ(settings.mask, "255.255.255.0");
    EXPECT_EQ(settings.gateway, "192.168.1.1");
    EXPECT_EQ(settings.macAddress, "00:11:22:33:44:55");
    EXPECT_EQ(settings.mode, 1);
    EXPECT_EQ(settings.defaultAddress, "10.0.0.2");
    EXPECT_EQ(settings.defaultMask, "255.0.0.0");
    EXPECT_EQ(settings.defaultGateway, "10.0.0.1");

    const struct {
        const char* text;
        // Only the exact lowercase "static" gives mode 1. "Static", "dhcp" and "static " with a
        // trailing space all give 0.
        int32_t mode;
    } modes[] = {{R"({"IPv4":{"Mode":"Static"}})", 0},
                 {R"({"IPv4":{"Mode":"dhcp"}})", 0},
                 {R"({"IPv4":{"Mode":"static"}})", 1},
                 {R"({"IPv4":{"Mode":"static "}})", 0}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.text);
        NicSettings parsed;
        ASSERT_TRUE(parseNicSettings(m.text, parsed, error));
        EXPECT_EQ(parsed.mode, m.mode);
        EXPECT_EQ(parsed.address, "");  // missing members read as empty texts
    }

    // A document nested 300 levels deep is refused just like truncated or non-JSON text, and each
    // refusal leaves an error message.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    for (const std::string& bad : {std::string("{\"IPv4\":"), std::string("not json"), deep}) {
        SCOPED_TRACE(bad);
        error.clear();
        EXPECT_FALSE(parseNicSettings(bad, settings, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(NicConfigurationTest, ReadCycleRequestsAgainAfterEveryAnswer) {
    NicConfiguration nic(endpoint());
    LogCapture log;

    // First poll sends the request; its answer comes before the second.
    updater.script(test::updaterReply(0, test::kNetconfStaticAnswer));
    // The first poll only sends the request, so nothing can be published yet; service() then
    // delivers the scripted answer.
    EXPECT_FALSE(nic.readConfiguration());
    updater.service(0ms);
    EXPECT_TRUE(nic.readConfiguration());
    EXPECT_EQ(nic.settings().address, "192.168.1.10");
    // One publish writes one log line listing the default settings, then the active ones with the
    // MAC address and the mode.
    EXPECT_EQ(log.count("Network configuration: default: ip4 10.0.0.2, mask 255.0.0.0, gateway "
                        "10.0.0.1; active: ip4 192.168.1.10, mask 255.255.255.0, gateway "
                        "192.168.1.1, mac 00:11:22:33:44:55, mode 1"),
              1u);

    // The same answer again is not published again.
    updater.script(test::updaterReply(0, test::kNetconfStaticAnswer));
    // A new request goes out because the previous answer was consumed; the identical answer then
    // returns false and logs nothing.
    EXPECT_FALSE(nic.readConfiguration());
    updater.service(0ms);
    EXPECT_FALSE(nic.readConfiguration());
    EXPECT_EQ(log.count("Network configuration:"), 1u);

    // An answer that is not JSON: the error with the dump, and a new request next time.
    updater.script(test::updaterReply(0, "{\"IPv4\": oops"));
    EXPECT_FALSE(nic.readConfiguration());
    updater.service(0ms);
    // Invalid JSON is logged with a dump of the raw answer and is not published, so the next poll
    // starts a new request.
    EXPECT_FALSE(nic.readConfiguration());
    EXPECT_TRUE(log.contains("Received invalid JSON from qvOstrelUpdateServer: "));
    EXPECT_TRUE(log.contains("\nResponse dump:\n{\"IPv4\": oops"));

    // "Static" is not "static".
    updater.script(test::updaterReply(0, R"({"IPv4":{"Mode":"Static","Address":"192.168.1.10"}})"));
    EXPECT_FALSE(nic.readConfiguration());
    updater.service(0ms);
    EXPECT_TRUE(nic.readConfiguration());
    EXPECT_EQ(nic.settings().mode, 0);

    // Four read cycles, one request each, and no other command was sent.
    EXPECT_EQ(updater.commands(), std::vector<std::string>(4, "NETCONF --get"));
}

// A silent answer never arrives. Until service() runs, the 100 polls hold one pending request and
// queue no further ones. After it runs, the next poll sends a fresh request.
TEST_F(NicConfigurationTest, LostAnswerAndFailedSendAreRequestedAgain) {
    NicConfiguration nic(endpoint());
    UpdaterAnswer silent;
    silent.silent = true;
    updater.script(silent);
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(nic.readConfiguration());
    }
    EXPECT_EQ(updater.requests().size(), 0u);
    updater.service(0ms);
    EXPECT_EQ(updater.requests().size(), 1u);  // the 100 polls gave up on it
    EXPECT_FALSE(nic.readConfiguration());     // a new request
    updater.service(0ms);
    EXPECT_EQ(updater.requests().size(), 2u);

    LogCapture log;
    // A queue name with "-missing" appended names no queue, so each poll fails to send and logs
    // that failure again.
    NicConfiguration alone({updater.queueName() + "-missing", clock.sleeper()});
    EXPECT_FALSE(alone.readConfiguration());
    EXPECT_FALSE(alone.readConfiguration());
    EXPECT_EQ(log.count("Error sending to queue '" + updater.queueName() + "-missing': "), 2u);
}

// Valid setters each send one set command at once. setStatic(1) selects static, while 0 and 2 both
// select dhcp. program() adds "NETCONF --program". Nothing is logged, and because nothing failed,
// no read-back is pending.
TEST_F(NicConfigurationTest, ChangesBecomeCommandsOnlyWhenValid) {
    NicConfiguration nic(endpoint());
    LogCapture log;
    nic.setDefaultAddress("192.168.5.20");
    nic.setDefaultMask("255.255.0.0");
    nic.setDefaultGateway("192.168.5.1");
    nic.setStatic(1);
    nic.setStatic(0);
    nic.setStatic(2);
    nic.program();
    EXPECT_EQ(updater.commands(), (std::vector<std::string>{
                                      "NETCONF --set IPv4.DefaultAddress 192.168.5.20",
                                      "NETCONF --set IPv4.DefaultMask 255.255.0.0",
                                      "NETCONF --set IPv4.DefaultGateway 192.168.5.1",
                                      "NETCONF --set IPv4.Method static",
                                      "NETCONF --set IPv4.Method dhcp",
                                      "NETCONF --set IPv4.Method dhcp",
                                      "NETCONF --program",
                                  }));
    EXPECT_TRUE(log.records().empty());
    EXPECT_FALSE(nic.readConfiguration());  // nothing to read back

    const struct {
        // Pointer to the setter under check, so one loop covers address, mask and gateway
        // refusals.
        void (NicConfiguration::*set)(const std::string&);
        const char* text;
        const char* line;
    } refused[] = {
        {&NicConfiguration::setDefaultAddress, "0.0.0.0", "Invalid IPv4 host address: 0.0.0.0"},
        {&NicConfiguration::setDefaultAddress, "300.1.1.1", "Invalid IPv4 host address: 300.1.1.1"},
        {&NicConfiguration::setDefaultMask, "255.0.255.0",
         "Invalid IPv4 netmask address: 255.0.255.0"},
        {&NicConfiguration::setDefaultGateway, "255.255.255.255",
         "Invalid IPv4 gateway address: 255.255.255.255"},
        {&NicConfiguration::setDefaultGateway, "1.2.3.4; REBOOT",
         "Invalid IPv4 gateway address: 1.2.3.4; REBOOT"},
    };
    // A refused text sends no command and logs one line naming the field. The next poll then
    // reports true with a read-back line. The stored settings keep the refused text, so the last
    // refused address and gateway remain visible.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        const std::size_t sent = updater.requests().size();
        (nic.*r.set)(r.text);
        EXPECT_EQ(updater.requests().size(), sent);
        EXPECT_EQ(log.count(r.line), 1u);
        // The next poll shows the stored settings again, refused text included.
        EXPECT_TRUE(nic.readConfiguration());
        EXPECT_EQ(log.count("Data read back due to previous error"), 1u);
        log.clear();
    }
    EXPECT_EQ(nic.settings().defaultGateway, "1.2.3.4; REBOOT");
    EXPECT_EQ(nic.settings().defaultAddress, "300.1.1.1");
}

TEST_F(NicConfigurationTest, FailedCommands) {
    NicConfiguration nic(endpoint());
    LogCapture log;
    // The scripted non-zero status makes the set command fail; the failure is logged with the
    // updater's message.
    updater.script(test::updaterReply(5, "no such interface"));
    nic.setStatic(1);
    EXPECT_EQ(log.count("Failed to execute command NETCONF --set IPv4.Method static: "
                        "no such interface"),
              1u);
    // A failed set marks the settings for read-back, so the next poll returns true.
    EXPECT_TRUE(nic.readConfiguration());  // read back

    updater.script(test::updaterReply(1, "flash busy"));
    nic.program();
    EXPECT_EQ(log.count("Failed to execute NETCONF program command: flash busy"), 1u);
    // A failed program command is logged but leaves no read-back pending.
    EXPECT_FALSE(nic.readConfiguration());  // program failures are not read back
}

TEST_F(NicConfigurationTest, SystemRequests) {
    LogCapture log;
    // A request value of 0 for cleanup or reboot sends nothing. requestFanPwm sends its value even
    // when it is 0.
    requestCleanup(0, endpoint());
    requestReboot(0, endpoint());
    EXPECT_TRUE(updater.requests().empty());
    EXPECT_TRUE(log.records().empty());

    requestCleanup(1, endpoint());
    requestFanPwm(0, endpoint());
    requestFanPwm(75, endpoint());
    requestReboot(1, endpoint());
    EXPECT_EQ(updater.commands(),
              (std::vector<std::string>{"CLEANUP", "PWM 0", "PWM 75", "REBOOT"}));
    EXPECT_EQ(log.count("Server received a reboot request"), 1u);
    EXPECT_EQ(log.count("Rebooting system"), 1u);
    EXPECT_FALSE(log.contains("failed"));

    log.clear();
    // Three failing answers are consumed in order by the three commands below.
    for (int i = 0; i < 3; ++i) {
        updater.script(test::updaterReply(1, "refused"));
    }
    requestCleanup(2, endpoint());
    requestFanPwm(4294967295u, endpoint());
    requestReboot(7, endpoint());
    EXPECT_EQ(updater.commands().back(), "REBOOT");
    // Index 5 follows the four earlier commands and the CLEANUP at index 4. The fan value reaches
    // the command as the full unsigned 4294967295.
    EXPECT_EQ(updater.commands()[5], "PWM 4294967295");
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        lines.push_back(record.message);
    }
    // The reboot path logs its receipt line before the command and "Rebooting system" after it,
    // even when the command fails.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Executing cleanup command failed.", "Setting the PWM fan value failed.",
                         "Server received a reboot request", "Failed to execute reboot command",
                         "Rebooting system"}));
}

// The updater answers from its own thread while a client thread changes settings and this thread
// polls. The client's calls and the polls must interleave without losing the final static mode.
TEST(NicConfigurationThreadsTest, ChangesFromAnotherThreadWhileTheDeviceThreadPolls) {
    FakeUpdater updater;
    for (int i = 0; i < 40; ++i) {
        updater.script(test::updaterReply(0, test::kNetconfStaticAnswer));
    }
    updater.startThread();
    // A default sleeper is enough here, because the updater thread serves requests by itself.
    NicConfiguration nic({updater.queueName(), {}});
    std::atomic<bool> done{false};
    std::thread client([&] {
        nic.setDefaultAddress("10.1.1.1");
        nic.setDefaultMask("255.255.0");  // refused: read back at a poll
        nic.setStatic(1);
        done = true;
    });
    int published = 0;
    // Polls stop once the client is done and something was published, or after 5000 rounds of 1
    // ms.
    for (int i = 0; i < 5000 && (!done || published == 0); ++i) {
        published += nic.readConfiguration() ? 1 : 0;
        std::this_thread::sleep_for(1ms);
    }
    client.join();
    updater.stopThread();
    EXPECT_TRUE(done);
    EXPECT_GE(published, 1);
    EXPECT_EQ(nic.settings().mode, 1);
}

}  // namespace
}  // namespace talvo
