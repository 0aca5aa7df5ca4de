#include "devices/SessionDataImpl.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/qvAsyncDevice.h"
#include "foundation/QVException.h"
#include "nodes/NodeTypedAccess.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/RecordBytes.h"
#include "support/SessionPass.h"
#include "support/TestDevice.h"

namespace talvo {
namespace {

using test::readAfterPass;
using test::RecordBytes;

constexpr int64_t kSecond = 1'000'000'000;
constexpr uint32_t kValue = 0x100;  // a uint32 node
constexpr uint32_t kOther = 0x104;  // another uint32 node
constexpr uint32_t kScope = 0x200;  // a scope node

const char* const kSwapWarning =
    "Executed a buffer swap. This may cause buffer data loss. This warning is triggered if the "
    "user poll loop is not fast enough (Once within 5s).";

RecordBytes scopeSegment(uint32_t waveId, uint32_t count, uint32_t index) {
    RecordBytes r;
    r.u32(0xAB000000u | waveId).u32(count).u32(index).zeros(32).u64(0);
    r.zeros(64 - r.size());
    return r;
}

// The test plays the device thread; a started device without sessions of its own stands behind
// the session, so that reads find a living device.
struct SessionData : ::testing::Test {
    SessionData() {
        impl->add<uint32DeviceAll>("/DEV1234/VALUE", kValue, 0);
        impl->add<uint32DeviceAll>("/DEV1234/OTHER", kOther, 0);
        impl->add<ScopeDeviceAll>("/DEV1234/SCOPE", kScope, 0);
        device->start();
        NodeMap copies;
        for (const auto& entry : impl->nodes) {
            copies.emplace(entry.first, entry.second->cloneShared());
        }
        session = std::make_shared<SessionDataImpl>(std::move(copies), 0);
        session->setDevice(device);
    }
    ~SessionData() override { EXPECT_TRUE(test::stopAndWait(*device)); }

    // Device data for a collected node.
    void append(uint32_t address, uint32_t value, uint64_t ts) {
        RecordBytes r;
        r.u32(value);
        session->collecting.at(address)->append(r.seq(ts, address), state, session->gatingState);
    }
    std::vector<uint32_t> values(const NodeMap& map, uint32_t address) {
        std::vector<uint32_t> out;
        auto node = std::dynamic_pointer_cast<Node<uint32DeviceAll>>(map.at(address));
        for (const auto& sample : node->pending) {
            out.push_back(sample.value);
        }
        return out;
    }

    std::shared_ptr<test::TestDeviceImpl> impl = std::make_shared<test::TestDeviceImpl>();
    std::shared_ptr<qvAsyncDevice> device = test::makeDevice(impl);
    std::shared_ptr<SessionDataImpl> session;
    GlobalState state;
};

TEST_F(SessionData, ReadGivesTheCollectedSamplesOldestFirst) {
    session->subscribe(kValue);
    session->swapBuffers(1, 0);  // starts collecting
    append(kValue, 7, 100);
    append(kValue, 8, 200);
    append(kValue, 9, 300);
    NodeMap out = readAfterPass(*session, 2, 0);
    EXPECT_EQ(values(out, kValue), (std::vector<uint32_t>{7, 8, 9}));
    append(kValue, 10, 400);
    out = readAfterPass(*session, 3, 0);  // the map given in comes back for reuse
    EXPECT_EQ(values(out, kValue), (std::vector<uint32_t>{10}));
}

// A client reading several devices asks each for its hand-over first; the pass that follows
// hands over without a reader inside read, and a second ask while that data waits must not let
// the next pass overwrite it.
TEST_F(SessionData, AnAskedHandOverIsReadAtOnceAndNeverOverwritten) {
    session->subscribe(kValue);
    session->swapBuffers(1, 0);
    append(kValue, 7, 100);
    session->requestHandOver();
    EXPECT_TRUE(session->readerWaiting);
    session->swapBuffers(2, 0);
    EXPECT_FALSE(session->readerWaiting);

    append(kValue, 8, 200);
    session->requestHandOver();  // data is waiting: no further hand-over is asked
    EXPECT_FALSE(session->readerWaiting);
    session->swapBuffers(3, 0);

    NodeMap out;
    session->read(out);  // returns without another pass
    EXPECT_EQ(values(out, kValue), (std::vector<uint32_t>{7}));
    out = readAfterPass(*session, 4, 0);
    EXPECT_EQ(values(out, kValue), (std::vector<uint32_t>{8}));
}

// A device thread that sleeps until it has work is woken once for every new request of a
// hand-over, and for every queued request and subscription change.
TEST_F(SessionData, WorkForTheDeviceThreadWakesIt) {
    int wakes = 0;
    session->wakeDevice = [&wakes] { ++wakes; };
    session->subscribe(kValue);
    session->unsubscribeAddress(kOther);
    session->queueRequest(kValue, 3);
    EXPECT_EQ(3, wakes);

    session->requestHandOver();
    session->requestHandOver();  // already asked: the device thread was woken for it
    EXPECT_EQ(4, wakes);
    session->swapBuffers(1, 0);
    NodeMap out;
    session->read(out);  // the data was ready; the next hand-over is asked at once
    EXPECT_EQ(5, wakes);
    EXPECT_EQ(1u, out.count(kValue));
    session->swapBuffers(2, 0);  // the hand-over that read asked for
    session->requestHandOver();  // data is waiting: nothing is asked
    EXPECT_EQ(5, wakes);
    session->read(out);
    EXPECT_EQ(6, wakes);
}

TEST_F(SessionData, WithoutAReaderTheWarningComesThreeTimesUntilTheNextRead) {
    test::LogCapture log;
    session->subscribe(kValue);
    session->swapBuffers(0, 0);
    for (int64_t now = 0; now <= 20 * kSecond + kSecond / 2; now += kSecond / 10) {
        append(kValue, 1, static_cast<uint64_t>(now + 1));
        session->swapBuffers(now, 0);
    }
    EXPECT_EQ(log.count(kSwapWarning), 3u);
    readAfterPass(*session, 21 * kSecond, 0);
    session->swapBuffers(26 * kSecond + 1, 0);
    EXPECT_EQ(log.count(kSwapWarning), 4u);
}

TEST_F(SessionData, ReadWithoutSubscriptionsReturnsAfterThePassEmpty) {
    NodeMap out = readAfterPass(*session, 1, 0);
    EXPECT_TRUE(out.empty());
}

TEST_F(SessionData, ReadTimeoutBelowOneThrowsAtOnce) {
    session->readTimeout = 0;
    NodeMap out;
    test::expectThrowText<QVIOException>([&] { session->read(out); }, "Timeout during read.");
    // The reader still counts as waiting: the next pass hands over for the next read.
    EXPECT_TRUE(session->readerWaiting);
    session->swapBuffers(1, 0);
    session->read(out);
    EXPECT_TRUE(out.empty());
}

TEST_F(SessionData, ReadReturnsAtOnceWhenTheDeviceIsGone) {
    session->setDevice(nullptr);
    session->readTimeout = 8;
    NodeMap out;
    session->read(out);
    EXPECT_FALSE(session->readerWaiting);
}

TEST_F(SessionData, ChangeNoticeGivesOneSampleOnlyWhenSubscribed) {
    session->subscribe(kValue);
    session->swapBuffers(1, 0);
    for (uint32_t address : {kValue, kOther}) {
        auto snapshot = impl->nodes.at(address)->cloneShared();
        snapshot->setDouble(42, 5);
        session->queueChange(ChangeRecord{address, kChangeKindValue, snapshot, 0});
    }
    NodeMap out = readAfterPass(*session, 2, 9999);
    EXPECT_EQ(out.count(kOther), 0u);
    auto node = std::dynamic_pointer_cast<Node<uint32DeviceAll>>(out.at(kValue));
    ASSERT_EQ(node->pending.size(), 1u);
    EXPECT_EQ(node->pending[0].value, 42u);
    EXPECT_EQ(node->pending[0].timestamp, 9999u);
    // The unsubscribed copy took the value all the same.
    EXPECT_EQ(session->nodeCopies.at(kOther)->getDouble(), 42);
}

// A change that comes before the device thread's first pass after the subscription (another
// client's set right after this client subscribed) is delivered in that pass, once.
TEST_F(SessionData, AChangeRightAfterASubscriptionIsDeliveredOnce) {
    session->subscribe(kValue);
    auto snapshot = impl->nodes.at(kValue)->cloneShared();
    snapshot->setDouble(42, 5);
    session->queueChange(ChangeRecord{kValue, kChangeKindValue, snapshot, 0});
    NodeMap out = readAfterPass(*session, 1, 9999);
    ASSERT_EQ(out.count(kValue), 1u);
    EXPECT_EQ(values(out, kValue), std::vector<uint32_t>{42});

    NodeMap next = readAfterPass(*session, 2, 10000);
    EXPECT_TRUE(next.count(kValue) == 0 || values(next, kValue).empty());
}

TEST_F(SessionData, ValueRequestsAreAnsweredFromTheCopiesWithTheirTags) {
    session->queueRequest(kOther, 5);
    session->queueRequest(kOther, 6);  // two gets of one node in one pass: both answered
    session->queueRequest(0x999, 7);   // no such node: nothing
    NodeMap out = readAfterPass(*session, 1, 1234);
    ASSERT_EQ(out.size(), 1u);
    std::vector<AsyncReplyRecord> replies;
    out.at(kOther)->takeAsyncReplies(1234, replies);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].tag, 5u);
    EXPECT_EQ(replies[1].tag, 6u);
    EXPECT_EQ(replies[0].value, 1234u);
}

TEST_F(SessionData, ForcedEmptyKeepsEntriesThatOweReplies) {
    session->subscribe(kValue);
    session->swapBuffers(0, 0);
    // A device answer to a tagged get of an unsubscribed node, and one of a subscribed node.
    session->collecting[kOther] = std::shared_ptr<NodeBase>(impl->nodes.at(kOther)->cloneNode());
    append(kOther, 3, 10);
    session->collecting.at(kOther)->queueAsyncReply(11);
    append(kValue, 4, 10);
    session->collecting.at(kValue)->queueAsyncReply(12);
    session->swapBuffers(6 * kSecond, 0);  // no reader: forced empty
    ASSERT_EQ(session->collecting.count(kOther), 1u);
    EXPECT_EQ(values(session->collecting, kOther), (std::vector<uint32_t>{3}));
    EXPECT_EQ(values(session->collecting, kValue), (std::vector<uint32_t>{4}));
    NodeMap out = readAfterPass(*session, 7 * kSecond, 0);
    std::vector<AsyncReplyRecord> replies;
    out.at(kOther)->takeAsyncReplies(10, replies);
    out.at(kValue)->takeAsyncReplies(10, replies);
    EXPECT_EQ(replies.size(), 2u);
}

TEST_F(SessionData, SubscribingWithoutNodeCopyChangesNothing) {
    session->subscribe(0x999);
    EXPECT_TRUE(session->subscriptions.empty());
    EXPECT_FALSE(session->subscriptionsAdded);
}

TEST_F(SessionData, UnsubscribedScopeNodeStaysUntilItsWaveIsComplete) {
    session->subscribe(kScope);
    session->swapBuffers(1, 0);
    auto& scope = session->collecting.at(kScope);
    for (uint32_t i = 0; i < 2; ++i) {
        scope->append(scopeSegment(1, 4, i).seq(), state, session->gatingState);
    }
    session->unsubscribeAddress(kScope);
    readAfterPass(*session, 2, 0);
    ASSERT_EQ(session->collecting.count(kScope), 1u);  // mid-wave: kept
    for (uint32_t i = 2; i < 4; ++i) {
        session->collecting.at(kScope)->append(scopeSegment(1, 4, i).seq(), state,
                                               session->gatingState);
    }
    NodeMap out = readAfterPass(*session, 3, 0);
    EXPECT_EQ(std::dynamic_pointer_cast<Node<ScopeDeviceAll>>(out.at(kScope))->pending.size(), 2u);
    EXPECT_EQ(session->collecting.count(kScope), 0u);  // whole: gone with this hand-over
}

TEST_F(SessionData, InjectedValuesReachOnlyCollectedNodes) {
    session->subscribe(kValue);
    session->swapBuffers(1, 0);
    const uint32_t value = 77;
    session->injectValue32(kValue, &value, &state, 500);
    session->injectValue32(kOther, &value, &state, 500);
    EXPECT_EQ(values(session->collecting, kValue), (std::vector<uint32_t>{77}));
    EXPECT_EQ(session->collecting.count(kOther), 0u);
}

TEST_F(SessionData, DisconnectReleasesAWaitingReaderOnce) {
    NodeMap out;
    std::thread reader([&] { session->read(out); });
    while (!session->readerWaiting) {
        std::this_thread::yield();
    }
    session->releaseWaitingReader();
    reader.join();
    EXPECT_FALSE(session->readerWaiting);
}

// A device thread appends numbered samples and passes; one client reads and keeps up, three
// others subscribe, unsubscribe and queue requests on the same session meanwhile.
TEST_F(SessionData, ConcurrentReadersSeeEverySampleOnceInOrder) {
    constexpr uint32_t kCount = 3000;
    session->subscribe(kValue);
    session->swapBuffers(steadyNowNs(), 0);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> receivedCount{0};
    std::vector<uint32_t> received;  // the reader's until it is joined
    std::thread reader([&] {
        while (!done && received.size() < kCount) {
            NodeMap out;
            try {
                session->read(out);
            } catch (const QVException&) {
                break;
            }
            auto it = out.find(kValue);
            if (it == out.end()) {
                continue;
            }
            for (const auto& sample :
                 std::dynamic_pointer_cast<Node<uint32DeviceAll>>(it->second)->pending) {
                received.push_back(sample.value);
            }
            receivedCount = received.size();
        }
    });
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t) {
        others.emplace_back([&, t] {
            for (int i = 0; !done && i < 100000; ++i) {
                if (t == 0) {
                    session->subscribe(kOther);
                    session->unsubscribeAddress(kOther);
                } else if (t == 1) {
                    session->queueRequest(kOther, static_cast<uint32_t>(i + 1));
                } else {
                    session->queueDeviceRead(1, kOther, 0);
                    std::lock_guard<std::mutex> lock(session->deviceReadLock);
                    session->deviceReads.clear();
                }
                std::this_thread::yield();
            }
        });
    }
    for (uint32_t i = 1; i <= kCount; ++i) {
        append(kValue, i, i);
        session->swapBuffers(steadyNowNs(), i);
        if (i % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (receivedCount < kCount && std::chrono::steady_clock::now() < deadline) {
        session->swapBuffers(steadyNowNs(), kCount);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
    reader.join();
    for (auto& other : others) {
        other.join();
    }
    ASSERT_EQ(received.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(received[i], i + 1);
    }
}

}  // namespace
}  // namespace talvo
