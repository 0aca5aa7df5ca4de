/*
 * Exercises SessionListener, which accepts TCP session connections on one port: only on loopback
 * while closed, and on every address while open. Tests drive it with step and acceptSome, or poll
 * it with takeAccepted. setOpen rebinds to the other mode on the same port, and the old acceptor's
 * pending accept ends on a later step. A failed rebind keeps the old mode and is not retried until
 * the requested state changes; close ends listening even if setOpen comes later. Log lines
 * starting with "AsyncListen: " are counted to show what each switch or failure costs.
 */
#include "server/SessionListener.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "support/ListenerSteps.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::tcp;

// A second loopback-range address: a listener bound only to loopback refuses connections to it,
// and one bound to every address accepts them.
const address_v4 kOtherLocalAddress = address_v4::from_string("127.0.0.2");

using Client = test::ListenerClient;
using test::acceptSome;
using test::peerPort;
using test::step;

TEST(SessionListenerTest, ClosedListensOnLoopbackOnlyAndOpenOnEveryAddress) {
    SessionListener listener(0, false);
    ASSERT_NE(0, listener.port());
    EXPECT_FALSE(listener.isOpen());

    Client refused;
    // A closed listener binds only to loopback, so nothing listens on the other address.
    EXPECT_EQ(boost::asio::error::connection_refused,
              refused.connect(kOtherLocalAddress, listener.port()));
    Client local;
    ASSERT_FALSE(local.connect(address_v4::loopback(), listener.port()));
    auto accepted = acceptSome(listener, 1);
    ASSERT_EQ(1u, accepted.size());
    EXPECT_EQ(local.localPort(), peerPort(accepted[0]));

    const uint16_t port = listener.port();
    listener.setOpen(true);
    EXPECT_TRUE(listener.isOpen());
    // The rebind reuses the port the listener already holds.
    EXPECT_EQ(port, listener.port());  // a re-bind keeps the port
    step(listener);                    // the accept of the old acceptor ends here
    Client outside;
    ASSERT_FALSE(outside.connect(kOtherLocalAddress, port));
    accepted = acceptSome(listener, 1);
    ASSERT_EQ(1u, accepted.size());
    EXPECT_EQ(outside.localPort(), peerPort(accepted[0]));

    listener.setOpen(false);
    step(listener);
    Client refusedAgain;
    EXPECT_EQ(boost::asio::error::connection_refused,
              refusedAgain.connect(kOtherLocalAddress, port));

    // A listener constructed open accepts on every address before any step.
    SessionListener startsOpen(0, true);
    Client early;
    EXPECT_FALSE(early.connect(kOtherLocalAddress, startsOpen.port()));
}

TEST(SessionListenerTest, SwitchingModesCostsAtMostOneWarningAndTheSameModeNothing) {
    test::LogCapture log;
    SessionListener listener(0, false);
    step(listener);

    // Unchanged mode: the acceptor stays, so a connection waiting in its backlog is accepted.
    Client waiting;
    ASSERT_FALSE(waiting.connect(address_v4::loopback(), listener.port()));
    listener.setOpen(false);
    auto accepted = acceptSome(listener, 1);
    ASSERT_EQ(1u, accepted.size());
    EXPECT_EQ(waiting.localPort(), peerPort(accepted[0]));
    // Keeping the mode writes no AsyncListen line besides the accept notices.
    EXPECT_EQ(0u, log.count("AsyncListen: ") - log.count("AsyncListen: Got an accept."));

    listener.setOpen(true);
    for (int i = 0; i < 3; ++i) {
        step(listener);
    }
    // A real switch adds at most one such line over three steps.
    EXPECT_LE(log.count("AsyncListen: ") - log.count("AsyncListen: Got an accept."), 1u);
    Client next;
    ASSERT_FALSE(next.connect(address_v4::loopback(), listener.port()));
    EXPECT_EQ(1u, acceptSome(listener, 1).size());
}

TEST(SessionListenerTest, ClientsConnectingBackToBackAreAcceptedInOneStepInOrder) {
    test::LogCapture log;
    SessionListener listener(0, false);
    step(listener);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_FALSE(clients.back()->connect(address_v4::loopback(), listener.port()));
    }
    // All three wait in the backlog: one poll accepts every one of them.
    std::this_thread::sleep_for(20ms);
    const auto accepted = listener.takeAccepted();
    ASSERT_EQ(3u, accepted.size());
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        // Connections are handed over in the order the clients connected.
        EXPECT_EQ(clients[i]->localPort(), peerPort(accepted[i])) << i;
    }
    EXPECT_EQ(3u, log.count("AsyncListen: Got an accept."));
}

TEST(SessionListenerTest, AFailedAcceptIsLoggedAndTheNextStepAcceptsAgain) {
    const std::string otherMessage =
        boost::system::error_code(boost::asio::error::connection_aborted).message();
    const struct {
        boost::system::error_code error;
        logging::severity_level severity;
        std::string line;
    } cases[] = {
        {boost::asio::error::timed_out, logging::status, "AsyncListen: Timeout"},
        {boost::asio::error::already_connected, logging::status, "AsyncListen: Already connected"},
        {boost::asio::error::connection_aborted, logging::warning,
         "AsyncListen: " + otherMessage + ", system"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        // The listener is handed this error for an accept, so the connection below runs into it.
        test::FailingAcceptsListener listener(0, false, {c.error});
        Client dropped;
        ASSERT_FALSE(dropped.connect(address_v4::loopback(), listener.port()));
        const auto stop = std::chrono::steady_clock::now() + 5s;
        // Steps until the failure is logged, with a five-second limit so that a missing line fails
        // the test instead of hanging it.
        while (log.count(c.line) == 0 && std::chrono::steady_clock::now() < stop) {
            EXPECT_TRUE(step(listener).empty());  // the failed accept hands nothing over
            std::this_thread::sleep_for(1ms);
        }
        bool logged = false;
        for (const auto& record : log.records()) {
            if (record.message == c.line) {
                logged = true;
                EXPECT_EQ(c.severity, record.severity) << c.line;
            }
        }
        EXPECT_TRUE(logged) << c.line;

        Client served;
        ASSERT_FALSE(served.connect(address_v4::loopback(), listener.port()));
        const auto accepted = acceptSome(listener, 1);
        ASSERT_EQ(1u, accepted.size()) << c.line;
        EXPECT_EQ(served.localPort(), peerPort(accepted[0]));
        // Exactly one non-accept line is logged, for the failure itself.
        EXPECT_EQ(1u, log.count("AsyncListen: ") - log.count("AsyncListen: Got an accept."));
    }
}

TEST(SessionListenerTest, APortInUseFailsAtConstruction) {
    SessionListener first(0, false);
    // The constructor fails in both modes, since binding to loopback and binding to every address
    // both need the port.
    EXPECT_THROW(SessionListener(first.port(), false), boost::system::system_error);
    EXPECT_THROW(SessionListener(first.port(), true), boost::system::system_error);
}

TEST(SessionListenerTest, AFailedRebindKeepsTheOldModeUntilTheStateChangesAgain) {
    test::LogCapture log;
    SessionListener listener(0, false);
    const uint16_t port = listener.port();
    step(listener);

    // Another socket holds one address of the port: every-address binding fails.
    boost::asio::io_context io;
    auto blocker = std::make_unique<tcp::acceptor>(io, tcp::endpoint(kOtherLocalAddress, port),
                                                   /*reuse_addr=*/false);
    listener.setOpen(true);
    // The rebind failed, so the listener stays closed and keeps serving loopback.
    EXPECT_FALSE(listener.isOpen());
    EXPECT_EQ(1u, log.count("AsyncListen: Could not listen on 0.0.0.0:" + std::to_string(port)));
    for (const auto& record : log.records()) {
        if (record.message.find("Could not listen") != std::string::npos) {
            EXPECT_EQ(logging::error, record.severity);
        }
    }
    step(listener);
    Client local;
    ASSERT_FALSE(local.connect(address_v4::loopback(), port));
    EXPECT_EQ(1u, acceptSome(listener, 1).size());

    // The same request again is no new attempt.
    blocker.reset();
    // The port is free now, but the same request is not tried again.
    listener.setOpen(true);
    EXPECT_FALSE(listener.isOpen());
    EXPECT_EQ(1u, log.count("Could not listen"));

    // Once the state has changed back and forth, the open mode is tried again.
    listener.setOpen(false);
    EXPECT_FALSE(listener.isOpen());
    // After the state went to false and back, the open bind is tried again and succeeds.
    listener.setOpen(true);
    EXPECT_TRUE(listener.isOpen());
    step(listener);
    Client outside;
    ASSERT_FALSE(outside.connect(kOtherLocalAddress, port));
    EXPECT_EQ(1u, acceptSome(listener, 1).size());
}

TEST(SessionListenerTest, CloseFromAnotherThreadEndsListeningForGood) {
    SessionListener listener(0, false);
    const uint16_t port = listener.port();
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop.load()) {
            step(listener);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(20ms);
    // close is called from this thread while the server thread keeps stepping.
    listener.close();
    listener.setOpen(true);  // a late change of the open state does not listen again
    std::this_thread::sleep_for(20ms);
    stop = true;
    server.join();
    Client refused;
    EXPECT_EQ(boost::asio::error::connection_refused,
              refused.connect(address_v4::loopback(), port));
    // Neither address connects, so no later step started listening again.
    EXPECT_EQ(boost::asio::error::connection_refused, refused.connect(kOtherLocalAddress, port));
}

}  // namespace
}  // namespace talvo
