/*
 * Tests the queue that carries connect requests (device identities), disconnect requests (device
 * keys) and the connected-devices text between a listener thread and a server thread. Both request
 * lists pop in first-in-first-out order. An empty queue pops as null or as an empty string without
 * blocking. A producer and a consumer running at the same time neither lose nor reorder anything.
 */
#include "io/ConnectRequestQueue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// The queue only carries identities; any object stands in for one here.
std::shared_ptr<DeviceID> identity(int number) {
    // Aliasing constructor: the result shares ownership of the int but is typed as DeviceID. It is
    // never used as a DeviceID, only read back by numberOf.
    auto owner = std::make_shared<int>(number);
    return std::shared_ptr<DeviceID>(owner, reinterpret_cast<DeviceID*>(owner.get()));
}

int numberOf(const std::shared_ptr<DeviceID>& id) {
    return *reinterpret_cast<int*>(id.get());
}

TEST(ConnectRequestQueue, FirstInFirstOutAndEmptyPopsReturnAtOnce) {
    ConnectRequestQueue queue;
    EXPECT_EQ(queue.popConnectRequest(), nullptr);
    EXPECT_EQ(queue.popDisconnectRequest(), "");
    EXPECT_EQ(queue.readConnectedText(), "");
    for (int i = 1; i <= 3; ++i) {
        queue.queueConnectRequest(identity(i));
        queue.queueDisconnectRequest("DEV" + std::to_string(i));
    }
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(numberOf(queue.popConnectRequest()), i);
        EXPECT_EQ(queue.popDisconnectRequest(), "DEV" + std::to_string(i));
    }
    EXPECT_EQ(queue.popConnectRequest(), nullptr);
    queue.writeConnectedText("DEV1234,DEV5678");
    EXPECT_EQ(queue.readConnectedText(), "DEV1234,DEV5678");
}

// The listener's thread produces while the server's thread consumes.
TEST(ConnectRequestQueue, ProducerAndConsumerThreads) {
    ConnectRequestQueue queue;
    constexpr int kCount = 2000;
    std::thread listener([&] {
        for (int i = 0; i < kCount; ++i) {
            queue.queueConnectRequest(identity(i));
            queue.queueDisconnectRequest(std::to_string(i));
            // The connected text is read here and written by the consumer, so it is also accessed
            // from both threads at once.
            queue.readConnectedText();
        }
    });
    std::vector<int> connects;
    std::vector<std::string> disconnects;
    // A deadline of 30 s ends the loop if requests go missing, so the assertions below fail
    // instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((connects.size() < kCount || disconnects.size() < kCount) &&
           std::chrono::steady_clock::now() < deadline) {
        if (auto id = queue.popConnectRequest()) {
            connects.push_back(numberOf(id));
        }
        // An empty key means nothing was waiting, so it is not recorded.
        const std::string key = queue.popDisconnectRequest();
        if (!key.empty()) {
            disconnects.push_back(key);
        }
        queue.writeConnectedText(std::to_string(connects.size()));
    }
    listener.join();
    ASSERT_EQ(connects.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(connects[i], i);
        EXPECT_EQ(disconnects[i], std::to_string(i));
    }
}

}  // namespace
}  // namespace talvo
