/*
 * Tests the updater messaging client and its helpers against a FakeUpdater that owns its own
 * request queue, and a FakeUpdaterClock whose sleeper records each pause and advances the time
 * that now() reports. Each test gets its endpoint from the fixture, which pairs the fake's queue
 * name with that sleeper, so waits and retries can be compared step by step. The updater answers
 * only what was scripted for it, and only when service() is called or its thread runs. A test
 * therefore controls when a reply becomes visible to pollReply(), waitReply() or
 * executeUpdaterCommand(). Log output is captured to check which messages appear and how often.
 */
#include "devices/UpdateMessenger.h"

#include <boost/interprocess/ipc/message_queue.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"
#include "support/FakeUpdater.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::FakeUpdater;
using test::FakeUpdaterClock;
using test::LogCapture;
using test::UpdaterAnswer;

// Builds a scripted reply carrying a result word and text; a non-zero delay holds the reply back
// on the clock, as the 2400 ms case below uses.
UpdaterAnswer answer(uint64_t result, std::string text, milliseconds delay = 0ms) {
    UpdaterAnswer a;
    a.result = result;
    a.text = std::move(text);
    a.delay = delay;
    return a;
}

// Scripted to send no reply at all, which drives the lost-reply and time-out paths.
UpdaterAnswer silence() {
    UpdaterAnswer a;
    a.silent = true;
    return a;
}

// Scripted reply whose size is not a whole message; with 100 bytes the client rejects it as a
// reply of unexpected size and keeps its last good text.
UpdaterAnswer brokenReply(std::size_t size) {
    UpdaterAnswer a;
    a.size = size;
    a.text = "short";
    return a;
}

// Opening with open_only throws when no queue of that name exists, so the open itself is the
// check; the local handle only closes on return and does not remove the queue.
bool queueExists(const std::string& name) {
    try {
        boost::interprocess::message_queue queue(boost::interprocess::open_only, name.c_str());
        return true;
    } catch (const boost::interprocess::interprocess_exception&) {
        return false;
    }
}

// A test with its own updater queue and clock; no test ever names the product's queue.
struct UpdaterFixture : ::testing::Test {
    FakeUpdater updater;
    // Declared after updater, so member order guarantees the updater exists when the clock takes
    // its address.
    FakeUpdaterClock clock{&updater};
    // Pairs the fake's request queue name with the clock's sleeper, so every wait and retry of a
    // client built from it lands in clock.sleeps().
    UpdaterEndpoint endpoint() { return {updater.queueName(), clock.sleeper()}; }
};

using UpdateMessengerTest = UpdaterFixture;

TEST_F(UpdateMessengerTest, ClientOwnsAReplyQueueNamedByARandomUuid) {
    std::string name;
    {
        UpdateMessengerClient client(endpoint());
        name = client.replyQueueName();
        // A lowercase 8-4-4-4-12 hex pattern, so the reply queue name is a UUID string.
        EXPECT_TRUE(std::regex_match(
            name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
        EXPECT_TRUE(queueExists(name));
        // A second client on the same endpoint gets a different name from the first.
        UpdateMessengerClient other(endpoint());
        EXPECT_NE(other.replyQueueName(), name);
        // A fresh client has nothing pending, a full budget of 100 polls, result 0 and empty text.
        EXPECT_EQ(client.pendingReplies(), 0);
        EXPECT_EQ(client.pollBudget(), 100);
        EXPECT_EQ(client.replyResult(), 0u);
        EXPECT_EQ(client.replyText(), "");
    }
    // Leaving the scope destroys the client, and its reply queue goes with it.
    EXPECT_FALSE(queueExists(name));
}

TEST_F(UpdateMessengerTest, RequestReachesTheUpdaterInItsLayout) {
    UpdateMessengerClient client(endpoint());
    // A 500-character command is longer than a request can hold, so the request still travels as
    // exactly 512 bytes with the command cut to 447 characters.
    ASSERT_TRUE(client.send(std::string(500, 'c')));
    EXPECT_EQ(client.pendingReplies(), 1);
    updater.service(0ms);
    const auto requests = updater.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes.size(), 512u);
    EXPECT_EQ(requests[0].replyQueue, client.replyQueueName());
    EXPECT_EQ(requests[0].command, std::string(447, 'c'));
}

TEST_F(UpdateMessengerTest, PollAnswers) {
    UpdateMessengerClient client(endpoint());
    LogCapture log;

    // Nothing pending: 0 at once, the budget untouched.
    EXPECT_EQ(client.pollReply(), UpdateMessengerClient::kNothing);
    EXPECT_EQ(client.pollBudget(), 100);

    // A reply.
    updater.script(answer(0, "{\"IPv4\":{\"Mode\":\"static\"}}"));
    ASSERT_TRUE(client.send("NETCONF --get"));
    // A poll made before the updater has answered finds nothing but spends one unit of budget: 100
    // becomes 99.
    EXPECT_EQ(client.pollReply(), UpdateMessengerClient::kNothing);
    EXPECT_EQ(client.pollBudget(), 99);
    updater.service(0ms);
    // After service() the reply is in the client's queue; taking it clears the pending count and
    // refills the budget to 100.
    EXPECT_EQ(client.pollReply(), UpdateMessengerClient::kReply);
    EXPECT_EQ(client.replyText(), "{\"IPv4\":{\"Mode\":\"static\"}}");
    EXPECT_EQ(client.pendingReplies(), 0);
    EXPECT_EQ(client.pollBudget(), 100);

    // A lost reply: 99 empty polls answer 0, the 100th gives up once.
    updater.script(silence());
    ASSERT_TRUE(client.send("NETCONF --get"));
    updater.service(0ms);
    for (int i = 0; i < 99; ++i) {
        ASSERT_EQ(client.pollReply(), UpdateMessengerClient::kNothing) << i;
    }
    EXPECT_FALSE(log.contains("Expected reply"));
    EXPECT_EQ(client.pollReply(), UpdateMessengerClient::kFailed);
    EXPECT_EQ(log.count("Expected reply didn't arrive within 100 checks, assume it is lost"), 1u);
    EXPECT_EQ(client.pendingReplies(), 0);
    EXPECT_EQ(client.pollBudget(), 100);
    // Once the lost reply is written off nothing is pending, so a further poll returns kNothing at
    // once without counting down again.
    EXPECT_EQ(client.pollReply(), UpdateMessengerClient::kNothing);

    // A reply of the wrong size; the text of the last good reply stays.
    updater.script(brokenReply(100));
    ASSERT_TRUE(client.send("NETCONF --get"));
    updater.service(0ms);
    // A 100-byte message counts as a failure rather than kNothing, and the pending reply is
    // dropped.
    EXPECT_EQ(client.pollReply(), UpdateMessengerClient::kFailed);
    EXPECT_EQ(log.count("Unexpected update command reply size"), 1u);
    EXPECT_EQ(client.pendingReplies(), 0);
    EXPECT_EQ(client.replyText(), "{\"IPv4\":{\"Mode\":\"static\"}}");
    // Every message logged across these failures is at error severity.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.severity, logging::error) << record.message;
    }
}

TEST_F(UpdateMessengerTest, WaitPollsOnItsScheduleAndGivesUpAfter61Seconds) {
    UpdateMessengerClient client(endpoint());
    updater.script(silence());
    ASSERT_TRUE(client.send("CLEANUP"));
    // The text says 60 sec, although the clock runs on to 61 s as the schedule below shows.
    test::expectThrowText<QVException>([&] { client.waitReply(); },
                                       "Didn't get a reply from updater within 60 sec");

    // 98 polls: 0, 100, ..., 1000 ms, every 250 ms to 10 s, then every second to 61 s.
    std::vector<milliseconds> expected(10, 100ms);
    // Ten 100 ms sleeps reach 1000 ms, 36 of 250 ms reach 10 000 ms and 51 of 1000 ms reach 61 000
    // ms: 97 sleeps between 98 polls.
    expected.insert(expected.end(), 36, 250ms);
    expected.insert(expected.end(), 51, 1000ms);
    EXPECT_EQ(clock.sleeps(), expected);
    EXPECT_EQ(clock.now(), 61000ms);
}

TEST_F(UpdateMessengerTest, WaitEndsWithTheFirstPollThatSeesTheReply) {
    UpdateMessengerClient client(endpoint());
    // The reply is held back 2400 ms on the clock; after 1000 ms polls fall every 250 ms, so the
    // poll at 2250 misses it.
    updater.script(answer(0, "done", 2400ms));
    ASSERT_TRUE(client.send("CLEANUP"));
    updater.service(0ms);
    client.waitReply();
    EXPECT_EQ(clock.now(), 2500ms);  // the reply came at 2400, the next poll was at 2500
    EXPECT_EQ(client.replyText(), "done");
}

TEST_F(UpdateMessengerTest, ExecuteCommand) {
    const struct {
        const char* what;
        UpdaterAnswer answer;
        bool ok;
        std::string reply;
        std::string error;
    } cases[] = {
        {"success", answer(0, "saved"), true, "saved", ""},
        {"success without text", answer(0, ""), true, "", ""},
        {"failure", answer(3, "no such key"), false, "no such key", "no such key"},
        {"late success", answer(0, "ok", 30000ms), true, "ok", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        updater.script(c.answer);
        UpdaterCommandResult result;
        // Each call builds a fresh client and reply queue. Result 0 is success; result 3 is
        // failure, with the reply text copied into error as well. An answer after 30 s still falls
        // inside the wait.
        EXPECT_EQ(executeUpdaterCommand("NETCONF --program", result, endpoint()), c.ok);
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.error, c.error);
    }
    const auto requests = updater.requests();
    // One request for each of the four cases, each carrying the full command text.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.command, "NETCONF --program");
        EXPECT_FALSE(queueExists(request.replyQueue));  // each exchange removed its queue
    }
}

TEST_F(UpdateMessengerTest, ExecuteCommandTimesOutWithoutAnAnswer) {
    LogCapture log;
    updater.script(silence());
    UpdaterCommandResult result;
    // A silent updater costs the whole wait of 61 s. The time-out is logged rather than thrown out
    // of executeUpdaterCommand, and error stays empty because no reply text exists.
    EXPECT_FALSE(executeUpdaterCommand("REBOOT", result, endpoint()));
    EXPECT_EQ(log.count("Didn't get a reply from updater within 60 sec"), 1u);
    EXPECT_EQ(clock.now(), 61000ms);
    EXPECT_EQ(result.error, "");
}

TEST_F(UpdateMessengerTest, CommandThatCannotBeSentFailsAtOnce) {
    LogCapture log;
    // No queue carries this request queue name, so the send itself fails.
    const UpdaterEndpoint nowhere{updater.queueName() + "-missing", clock.sleeper()};
    UpdaterCommandResult result;
    EXPECT_FALSE(executeUpdaterCommand("PWM 0", result, nowhere));
    EXPECT_EQ(log.count("Error sending to queue '" + nowhere.requestQueue + "': "), 1u);
    EXPECT_TRUE(clock.sleeps().empty());  // no wait for a reply that cannot come
    EXPECT_FALSE(log.contains("Didn't get a reply"));
}

TEST_F(UpdateMessengerTest, FullQueueIsTriedTenTimes) {
    // This fake's queue holds a single message here: the first send succeeds and, with nothing
    // reading it, the second finds the queue full. The local clock shadows the fixture's.
    FakeUpdater small(1);
    FakeUpdaterClock clock;  // nobody serves the queue
    const UpdaterMessage message = makeUpdaterRequest("reply", "CLEANUP");
    ASSERT_TRUE(sendToQueue(small.queueName(), message, clock.sleeper()));
    LogCapture log;
    // Ten attempts, each logged as full, with nine 10 ms sleeps between them and none after the
    // last.
    EXPECT_FALSE(sendToQueue(small.queueName(), message, clock.sleeper()));
    EXPECT_EQ(log.count("Queue '" + small.queueName() + "' full"), 10u);
    EXPECT_EQ(clock.sleeps(), std::vector<milliseconds>(9, 10ms));
}

TEST_F(UpdateMessengerTest, RemovingAMissingQueueIsTriedTenTimes) {
    LogCapture log;
    const std::string name = updater.queueName() + "-gone";
    // removeQueue retries the same way: ten logged failures and nine 10 ms sleeps, then false.
    EXPECT_FALSE(removeQueue(name, clock.sleeper()));
    EXPECT_EQ(log.count("Error closing queue '" + name + "'"), 10u);
    EXPECT_EQ(clock.sleeps(), std::vector<milliseconds>(9, 10ms));
}

TEST_F(UpdateMessengerTest, ClientsInTwoThreadsGetTheirOwnReplies) {
    // The updater serves in real time here; each reply is found at the client's second poll.
    updater.startThread();
    std::string replies[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop variable moves on; each thread writes only its
        // own element of replies.
        threads[t] = std::thread([&, t] {
            UpdaterCommandResult result;
            const UpdaterEndpoint real{updater.queueName(), {}};
            if (executeUpdaterCommand("PWM " + std::to_string(t), result, real)) {
                replies[t] = "answered";
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Stopped only after both threads have finished their exchanges, so both requests are in the
    // record before it is read.
    updater.stopThread();
    EXPECT_EQ(replies[0], "answered");
    EXPECT_EQ(replies[1], "answered");
    EXPECT_EQ(updater.requests().size(), 2u);
}

}  // namespace
}  // namespace talvo
