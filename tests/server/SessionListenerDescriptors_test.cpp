// The session listener when the process has no descriptor left. Runs this test program itself
// out of descriptors, so it stands apart from the listener's other tests.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "server/SessionListener.h"
#include "support/DescriptorSqueeze.h"
#include "support/ListenerSteps.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::tcp;
using Client = test::ListenerClient;
using test::acceptSome;
using test::peerPort;
using test::step;

// With no descriptor left, a connection that cannot be taken on is closed at once with one
// error line, and the listener takes no other in that step: the next connection waits in the
// backlog and is served once descriptors are free again.
TEST(SessionListenerDescriptorsTest, AConnectionThatFindsNoDescriptorsIsClosedAndTheNextWaits) {
    const struct {
        int free;  // descriptors the process has left
        std::string line;
    } cases[] = {
        // The accept itself fails: the spare descriptor takes the connection to close it.
        {0, "AsyncListen: Too many open files, system. The connection from 127.0.0.1:"},
        // Accepted, but its own event loop cannot be made.
        {2, "AsyncListen: Could not take on the connection from 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        test::LogCapture log;
        SessionListener listener(0, false);
        step(listener);
        Client turnedAway;
        Client waiting;
        turnedAway.socket.open(tcp::v4());
        waiting.socket.open(tcp::v4());
        {
            test::DescriptorSqueeze squeeze(c.free);
            ASSERT_FALSE(turnedAway.connect(address_v4::loopback(), listener.port()));
            ASSERT_FALSE(waiting.connect(address_v4::loopback(), listener.port()));
            std::this_thread::sleep_for(20ms);  // both wait in the backlog
            EXPECT_TRUE(step(listener).empty());
        }
        EXPECT_TRUE(turnedAway.seesClose(5s));
        EXPECT_EQ(log.count(c.line + std::to_string(turnedAway.localPort())), 1u);
        EXPECT_EQ(log.count("The connection"), 1u);
        for (const auto& record : log.records()) {
            if (record.message.find(c.line) != std::string::npos) {
                EXPECT_EQ(logging::error, record.severity);
            }
        }

        const auto accepted = acceptSome(listener, 1);
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_EQ(waiting.localPort(), peerPort(accepted[0]));
        EXPECT_FALSE(waiting.seesClose(10ms));
    }
}

// The spare descriptor serves every exhaustion, not only the first: a listener that runs out of
// descriptors again and again, with descriptors freed in between, closes the waiting client each
// time with one error line, and serves clients once descriptors are free.
TEST(SessionListenerDescriptorsTest, EveryExhaustionClosesTheWaitingClient) {
    test::LogCapture log;
    SessionListener listener(0, false);
    step(listener);
    const std::string line = "AsyncListen: Too many open files, system. The connection from ";
    for (int exhaustion = 1; exhaustion <= 3; ++exhaustion) {
        SCOPED_TRACE(exhaustion);
        Client turnedAway;
        turnedAway.socket.open(tcp::v4());
        bool closed = false;
        {
            test::DescriptorSqueeze squeeze(0);
            ASSERT_FALSE(turnedAway.connect(address_v4::loopback(), listener.port()));
            // Steps as the server thread would, until the client sees its connection closed.
            for (int steps = 0; steps < 100 && !closed; ++steps) {
                EXPECT_TRUE(step(listener).empty());
                closed = turnedAway.seesClose(10ms);
            }
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(log.count(line + "127.0.0.1:" + std::to_string(turnedAway.localPort()) +
                            " was closed."),
                  1u);
        // Nothing else was logged: no failed accept that left the client waiting.
        EXPECT_EQ(log.count("AsyncListen: "), static_cast<std::size_t>(exhaustion));
    }

    Client served;
    ASSERT_FALSE(served.connect(address_v4::loopback(), listener.port()));
    const auto accepted = acceptSome(listener, 1);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(served.localPort(), peerPort(accepted[0]));
}

}  // namespace
}  // namespace talvo
