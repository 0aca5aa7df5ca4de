/*
 * Tests SessionDataPush by driving step() against FakeSession, a SessionPushTarget that hands out
 * prepared node maps on each poll and logs every poll, send, flush and pause as an event. Each
 * test queues one or more poll results, runs a number of steps, then checks the order of events
 * and the records sent, decoded by recordOf. The budgets make a node either need several records
 * (kTwoEntries) or always fit (0x10000). Together the tests cover walking a node over successive
 * walks, skipping nodes, the order of maps and addresses, async replies, requestPoll and text
 * larger than the budget.
 */
#include "server/SessionDataPush.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/Node.h"
#include "server/SessionMessages.h"

namespace talvo {
namespace {

// A session as the push sees it: polls hand out prepared maps, the rest is recorded as events.
struct FakeSession : SessionPushTarget {
    // Consumed from the front by readAll; once they run out, every later poll gets an empty list,
    // so surplus steps in a test find nothing new.
    std::vector<std::vector<NodeMap>> polls;  // handed out in order, then empty lists
    std::vector<std::string> events;          // "poll", "data", "replies", "flush", "pause"
    std::vector<std::vector<uint8_t>> sent;
    // Fixed reading returned by serverTimestamp; the reply entries written in one pass start from
    // it and count up, as 1000 and 1001 in the reply test.
    uint64_t clock = 1000;

    // The output is cleared first, so a poll after the prepared lists run out yields no maps
    // instead of stale ones.
    void readAll(std::vector<NodeMap>& maps) override {
        events.push_back("poll");
        maps.clear();
        if (!polls.empty()) {
            maps = std::move(polls.front());
            polls.erase(polls.begin());
        }
    }
    // Every push message must be a data message with reference 0; its first two bytes tell an
    // async-reply record from a data record. A copy goes into sent and the payload is emptied
    // afterward.
    void send(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) override {
        EXPECT_EQ(BINMSGTYPE_DATA, type);
        EXPECT_EQ(0, reference);
        events.push_back(loadLE<uint16_t>(payload.data()) == APIVALUE_ASYNC_REPLY ? "replies"
                                                                                  : "data");
        sent.push_back(payload);
        payload.clear();
    }
    void flush() override { events.push_back("flush"); }
    void pause() override { events.push_back("pause"); }
    uint64_t serverTimestamp() override { return clock; }

    // Returns the events since the last call and starts a new list, so each check sees only the
    // events of the steps since then.
    std::vector<std::string> takeEvents() { return std::exchange(events, {}); }
};

using Events = std::vector<std::string>;

// Builds a node with samples pending, time stamps firstTimestamp + i and values i; for example
// samples 3 and firstTimestamp 100 give (100, 0), (101, 1), (102, 2). The flags reach the node
// unchanged, such as NODEFLAG_SKIPONBACKLOG.
std::shared_ptr<Node<doubleDeviceAll>> doubles(const std::string& path, uint32_t address,
                                               std::size_t samples, uint32_t flags = 0,
                                               uint64_t firstTimestamp = 1) {
    auto node = std::make_shared<Node<doubleDeviceAll>>(path, address, 0, 0, flags);
    for (std::size_t i = 0; i < samples; ++i) {
        node->pending.push_back({firstTimestamp + i, static_cast<double>(i)});
    }
    return node;
}

// Path and entry count of a sent data record.
std::string recordOf(const std::vector<uint8_t>& message) {
    // The path length sits at byte 6, the path starts at byte 8 and the entry count sits at byte
    // 2; a record of two samples of "/DEV1/D" reads "/DEV1/D x2".
    const uint16_t length = loadLE<uint16_t>(message.data() + 6);
    return std::string(message.begin() + 8, message.begin() + 8 + length) + " x" +
           std::to_string(loadLE<uint32_t>(message.data() + 2));
}

// Budget for two double entries under the path "/DEV1/D" (7 bytes): (31 - 15) / 8 = 2.
constexpr uint64_t kTwoEntries = 31;

// Six samples at two per record need three records, each sent in its own step, with an empty step
// between them for the repeat walk while leftovers remain.
TEST(SessionDataPush, ANodeOfThreeBudgetsGoesOutOverSuccessiveWalks) {
    FakeSession session;
    session.polls.push_back({NodeMap{{0x10, doubles("/DEV1/D", 0x10, 6)}}});
    SessionDataPush push(kTwoEntries, false);
    std::vector<uint8_t> reply;
    const Events expected[] = {
        {"poll", "data"},            // first record, leftovers: no pause
        {},                          // end of the walk with leftovers: walk again, no poll
        {"data"},                    // second record
        {},                          // walk again
        {"data", "pause"},           // third record, all sent
        {"flush", "pause"},          // end of the walk without leftovers
        {"poll", "flush", "pause"},  // polls again: nothing new
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        push.step(session, reply);
        EXPECT_EQ(expected[i], session.takeEvents());
        // The push writes nothing into the reply buffer; every record goes out through the
        // session's send.
        EXPECT_TRUE(reply.empty());
    }
    // Every record carries exactly two entries, so no samples are lost or sent twice.
    ASSERT_EQ(3u, session.sent.size());
    for (const auto& message : session.sent) {
        EXPECT_EQ("/DEV1/D x2", recordOf(message));
    }
}

// D's four samples take two records at kTwoEntries, so D still has leftovers when the first walk
// reaches R.
TEST(SessionDataPush, BacklogFlaggedNodeWaitsWhileAnEarlierNodeHasLeftovers) {
    FakeSession session;
    session.polls.push_back({NodeMap{
        {0x10, doubles("/DEV1/D", 0x10, 4)},
        {0x20, doubles("/DEV1/R", 0x20, 1, NODEFLAG_SKIPONBACKLOG)},
        {0x30, doubles("/DEV1/E", 0x30, 1)},
    }});
    SessionDataPush push(kTwoEntries, false);
    std::vector<uint8_t> reply;
    // Eight steps are more than the four records need; the later ones only poll empty lists.
    for (int i = 0; i < 8; ++i) {
        push.step(session, reply);
    }
    std::vector<std::string> order;
    for (const auto& message : session.sent) {
        order.push_back(recordOf(message));
    }
    // Walk 1: D leaves data behind, so R is skipped and E goes out. Walk 2: D finishes before
    // R, so R goes out.
    EXPECT_EQ((std::vector<std::string>{"/DEV1/D x2", "/DEV1/E x1", "/DEV1/D x2", "/DEV1/R x1"}),
              order);
}

TEST(SessionDataPush, WalkGoesFromTheLastMapToTheFirstByAddress) {
    FakeSession session;
    session.polls.push_back({
        NodeMap{{0x05, doubles("/A/5", 0x05, 1)}},
        NodeMap{{0x03, doubles("/B/3", 0x03, 1)}, {0x01, doubles("/B/1", 0x01, 1)}},
    });
    // The budget is far above any record here, so each node goes out whole and only the order is
    // tested.
    SessionDataPush push(0x10000, false);
    std::vector<uint8_t> reply;
    for (int i = 0; i < 4; ++i) {
        push.step(session, reply);
    }
    // Three nodes give three records; the fourth step finds nothing left.
    ASSERT_EQ(3u, session.sent.size());
    EXPECT_EQ("/B/1 x1", recordOf(session.sent[0]));
    EXPECT_EQ("/B/3 x1", recordOf(session.sent[1]));
    EXPECT_EQ("/A/5 x1", recordOf(session.sent[2]));
}

TEST(SessionDataPush, NodesWithoutARecordAreSkippedInTheSameStep) {
    FakeSession session;
    auto sent = doubles("/DEV1/S", 0x01, 2);
    // A sentIndex equal to the sample count leaves this node nothing to send.
    sent->sentIndex = 2;  // all sent already
    auto vector = std::make_shared<Node<VectorDeviceAll>>("/DEV1/V", 0x02, 0, 0, 0);
    // The 8 header bytes plus the 32-byte path already exceed the 31-byte budget, so no entry
    // could fit.
    auto tooLarge = doubles("/DEV1/ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0x03, 1);  // head beyond budget
    session.polls.push_back({NodeMap{{0x01, sent},
                                     {0x02, vector},
                                     {0x03, tooLarge},
                                     {0x04, nullptr},
                                     {0x05, doubles("/DEV1/D", 0x05, 1)}}});
    SessionDataPush push(kTwoEntries, true);
    std::vector<uint8_t> reply;
    // One step passes over the four nodes that yield no record, sends D and pauses because nothing
    // is left.
    push.step(session, reply);
    EXPECT_EQ((Events{"poll", "data", "pause"}), session.takeEvents());
    EXPECT_EQ("/DEV1/D x1", recordOf(session.sent.at(0)));
    EXPECT_EQ(32, loadLE<uint16_t>(session.sent[0].data()));  // time-stamped with v4
}

TEST(SessionDataPush, AnsweredGetIsFollowedByItsReplyRecord) {
    FakeSession session;
    // A single sample stamped 777, so the time stamp carried into the reply entry is easy to spot.
    auto node = doubles("/DEV1/D", 0x10, 1, 0, 777);
    node->queueAsyncReply(9);
    node->queueAsyncReply(10);  // two gets of one node in one pass: both answered
    session.polls.push_back({NodeMap{{0x10, node}}});
    SessionDataPush push(0x10000, true);
    std::vector<uint8_t> reply;
    push.step(session, reply);
    EXPECT_EQ((Events{"poll", "data", "replies", "pause"}), session.takeEvents());
    const std::vector<uint8_t>& replies = session.sent.at(1);
    // One replies record holding both entries follows the data record.
    ASSERT_EQ(kAsyncReplyHeadBytes + 2 * kAsyncReplyEntryBytes, replies.size());
    EXPECT_EQ(2u, loadLE<uint32_t>(replies.data() + 2));
    for (uint32_t i = 0; i < 2; ++i) {
        // Each entry holds the clock reading at offset 0, the get's time stamp at 8, the command
        // at 16, a zero field at 18 and the tag at 20.
        const uint8_t* entry = replies.data() + kAsyncReplyHeadBytes + i * kAsyncReplyEntryBytes;
        EXPECT_EQ(1000u + i, loadLE<uint64_t>(entry));  // one clock reading: t and t + 1
        EXPECT_EQ(777u, loadLE<uint64_t>(entry + 8));   // the time stamp recorded with the get
        EXPECT_EQ(ASYNC_CMD_GET, loadLE<uint16_t>(entry + 16));
        EXPECT_EQ(0, loadLE<uint16_t>(entry + 18));
        EXPECT_EQ(9u + i, loadLE<uint32_t>(entry + 20));
    }
}

TEST(SessionDataPush, ReplyWaitsUntilItsSampleIsSent) {
    FakeSession session;
    auto node = doubles("/DEV1/D", 0x10, 4, 0, 100);  // samples 100..103
    node->queueAsyncReply(5);                         // answered by the newest, 103
    session.polls.push_back({NodeMap{{0x10, node}}});
    // With two entries per record, sample 103 lands in the second record, so the reply can only
    // follow that one.
    SessionDataPush push(kTwoEntries, false);
    std::vector<uint8_t> reply;
    push.step(session, reply);
    // The first step sends 100 and 101; the reply for 103 is held back.
    EXPECT_EQ((Events{"poll", "data"}), session.takeEvents());
    push.step(session, reply);  // walk again
    push.step(session, reply);
    EXPECT_EQ((Events{"data", "replies", "pause"}), session.takeEvents());
}

TEST(SessionDataPush, RequestPollStartsANewWalk) {
    FakeSession session;
    session.polls.push_back({NodeMap{{0x10, doubles("/DEV1/D", 0x10, 6)}}});
    session.polls.push_back({NodeMap{{0x20, doubles("/DEV1/N", 0x20, 1)}}});
    SessionDataPush push(kTwoEntries, false);
    std::vector<uint8_t> reply;
    push.step(session, reply);
    // Requested while D still has four samples left; the next step polls instead of walking D
    // again.
    push.requestPoll();
    push.step(session, reply);
    EXPECT_EQ((Events{"poll", "data", "poll", "data", "pause"}), session.takeEvents());
    // The second record is N from the new poll, not D's second record.
    EXPECT_EQ("/DEV1/N x1", recordOf(session.sent.at(1)));
}

TEST(SessionDataPush, TextBeyondTheBudgetGoesOutInARecordOfItsOwn) {
    FakeSession session;
    auto text = std::make_shared<Node<StringDeviceAll>>("/DEV1/T", 0x10, 0, 0, 0);
    StringDeviceAll value;
    value.timestamp = 1;
    value.value = std::string(100, 'x');
    text->pending.push_back(value);
    session.polls.push_back({NodeMap{{0x10, text}}});
    // The 64-byte budget is smaller than the 119-byte record, yet the text goes out whole rather
    // than split.
    SessionDataPush push(64, false);
    std::vector<uint8_t> reply;
    push.step(session, reply);
    EXPECT_EQ((Events{"poll", "data", "pause"}), session.takeEvents());
    // 8 header bytes, the 7-byte path, four bytes ahead of the text and the 100 characters.
    EXPECT_EQ(8u + 7 + 4 + 100, session.sent.at(0).size());
}

}  // namespace
}  // namespace talvo
