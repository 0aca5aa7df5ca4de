/*
 * Sends commands to an updater process and collects its replies through Boost.Interprocess message
 * queues. Each client creates its own reply queue under a random UUID name and sends requests that
 * name this queue to the endpoint's request queue. pollReply makes non-blocking receive attempts
 * within a budget of tries, and waitReply calls it with growing sleeps until a reply or a timeout.
 * executeUpdaterCommand runs one command on a short-lived client, whose destructor removes the
 * reply queue. All sleeps go through the endpoint's sleep function when one is set.
 */
#include "devices/UpdateMessenger.h"

#include <thread>
#include <utility>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace ipc = boost::interprocess;
using std::chrono::milliseconds;

namespace {

constexpr int kQueueTries = 10;
constexpr milliseconds kQueueRetryDelay{10};

void sleepWith(const UpdaterSleep& sleep, milliseconds duration) {
    if (sleep) {
        sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

}  // namespace

bool sendToQueue(const std::string& name, const UpdaterMessage& message,
                 const UpdaterSleep& sleep) {
    // The queue is reopened on every attempt. A full queue is retried up to 10 times with 9 waits
    // of 10 ms between them, while an exception such as a missing queue ends at once without a
    // retry.
    for (int attempt = 1; attempt <= kQueueTries; ++attempt) {
        try {
            ipc::message_queue queue(ipc::open_only, name.c_str());
            if (queue.try_send(message.data(), message.size(), 0)) {
                return true;
            }
        } catch (const ipc::interprocess_exception& e) {
            QV_LOG(error) << "Error sending to queue '" << name << "': " << e.what();
            return false;
        }
        QV_LOG(error) << "Queue '" << name << "' full";
        if (attempt < kQueueTries) {
            sleepWith(sleep, kQueueRetryDelay);
        }
    }
    return false;
}

bool removeQueue(const std::string& name, const UpdaterSleep& sleep) {
    for (int attempt = 1; attempt <= kQueueTries; ++attempt) {
        // An error is logged after every failed attempt, including the last; a sleep comes between
        // attempts.
        if (ipc::message_queue::remove(name.c_str())) {
            return true;
        }
        if (attempt < kQueueTries) {
            sleepWith(sleep, kQueueRetryDelay);
        }
        QV_LOG(error) << "Error closing queue '" << name << "'";
    }
    return false;
}

struct UpdateMessengerClient::ReplyQueue {
    explicit ReplyQueue(const std::string& name)
        : queue(ipc::create_only, name.c_str(), kReplyQueueDepth, kUpdaterMessageSize) {}
    ipc::message_queue queue;
};

UpdateMessengerClient::UpdateMessengerClient(UpdaterEndpoint endpoint)
    : endpoint_(std::move(endpoint)),
      replyQueueName_(boost::uuids::to_string(boost::uuids::random_generator()())),
      replyQueue_(std::make_unique<ReplyQueue>(replyQueueName_)) {}

UpdateMessengerClient::~UpdateMessengerClient() {
    // The queue object is closed first, so this process no longer holds it when its name is
    // removed.
    replyQueue_.reset();
    if (!removeQueue(replyQueueName_, endpoint_.sleep)) {
        QV_LOG(error) << "Queue '" << replyQueueName_
                      << "' was not destroyed - will cause resource leak!";
    }
}

void UpdateMessengerClient::sleep(milliseconds duration) const {
    sleepWith(endpoint_.sleep, duration);
}

bool UpdateMessengerClient::send(const std::string& command) {
    if (!sendToQueue(endpoint_.requestQueue, makeUpdaterRequest(replyQueueName_, command),
                     endpoint_.sleep)) {
        return false;
    }
    // Counted only after a successful send; pollReply reports nothing while no reply is owed.
    ++pendingReplies_;
    return true;
}

UpdateMessengerClient::PollResult UpdateMessengerClient::pollReply() {
    if (pendingReplies_ <= 0) {
        return kNothing;
    }
    UpdaterMessage incoming;
    ipc::message_queue::size_type received = 0;
    unsigned int priority = 0;
    bool arrived = false;
    try {
        arrived =
            replyQueue_->queue.try_receive(incoming.data(), incoming.size(), received, priority);
    } catch (const ipc::interprocess_exception&) {
        QV_LOG(error) << "Error receiving update command reply";
        return kFailed;
    }
    if (!arrived) {
        // Each empty poll uses one unit of the budget. When it runs out, the oldest outstanding
        // reply is written off as lost and the budget starts over.
        if (--pollBudget_ > 0) {
            return kNothing;
        }
        pollBudget_ = kPollBudget;
        QV_LOG(error) << "Expected reply didn't arrive within 100 checks, assume it is lost";
        --pendingReplies_;
        return kFailed;
    }
    --pendingReplies_;
    pollBudget_ = kPollBudget;
    // A broken reply never reaches the reply buffer, so the text of the last good one stays.
    if (!takeUpdaterReply(incoming.data(), received, reply_)) {
        QV_LOG(error) << "Unexpected update command reply size";
        return kFailed;
    }
    return kReply;
}

void UpdateMessengerClient::waitReply() {
    milliseconds slept{0};
    milliseconds step{100};
    // Sleeps 100 ms until 1 s has passed, then 250 ms until 10 s, then 1 s. After a lost reply no
    // reply is owed, so pollReply keeps returning kNothing and the loop only ends with the timeout
    // exception.
    while (pollReply() != kReply) {
        // Checked before each sleep, so the throw comes on the first pass after the slept total
        // exceeds kReplyTimeout.
        if (slept > kReplyTimeout) {
            QV_THROW(QVException("Didn't get a reply from updater within 60 sec"));
        }
        sleep(step);
        slept += step;
        step = slept < milliseconds(1000)    ? milliseconds(100)
               : slept < milliseconds(10000) ? milliseconds(250)
                                             : milliseconds(1000);
    }
}

uint64_t UpdateMessengerClient::replyResult() const {
    return updaterReplyResult(reply_);
}

std::string UpdateMessengerClient::replyText() const {
    return updaterReplyText(reply_);
}

bool executeUpdaterCommand(const std::string& command, UpdaterCommandResult& result,
                           const UpdaterEndpoint& endpoint) {
    // Made outside the try, so an exception from creating the reply queue reaches the caller
    // instead of returning false.
    UpdateMessengerClient client(endpoint);
    try {
        // Without a sent request no reply can come: do not wait for one.
        if (!client.send(command)) {
            return false;
        }
        client.waitReply();
        result.reply = client.replyText();
        // A result of 0 means success; any other result also copies the reply text into
        // result.error.
        if (client.replyResult() == 0) {
            return true;
        }
        result.error = result.reply;
        return false;
    } catch (const QVException& e) {
        QV_LOG(error) << e.what();
        return false;
    }
}

}  // namespace talvo
