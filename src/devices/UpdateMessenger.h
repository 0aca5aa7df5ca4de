#pragma once
// Client side of the updater process, which carries out the system requests of Drumel
// instruments (network configuration, clean-up, fan, reboot). The updater owns the request
// queue; every client creates its own reply queue, named by a random UUID, so a reply reaches
// only the client that asked. Message layouts: UpdaterMessages.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devices/UpdaterMessages.h"

namespace talvo {

// The request queue the updater process creates.
constexpr const char* kUpdaterRequestQueue = "qvOstrelUpdaterMessages";

// Sleeps of the retries and of the reply wait; empty means the calling thread sleeps.
using UpdaterSleep = std::function<void(std::chrono::milliseconds)>;

// Where and how clients reach the updater. Tests name a queue of their own and pass a sleep that
// moves a fake clock.
struct UpdaterEndpoint {
    std::string requestQueue = kUpdaterRequestQueue;
    UpdaterSleep sleep;
};

// Sends one request to the named queue without blocking: up to 10 tries 10 ms apart while the
// queue is full ("Queue '<name>' full" each time); any other interprocess error, such as a
// missing queue, is logged and ends the send at once. Returns whether the message went out.
bool sendToQueue(const std::string& name, const UpdaterMessage& message,
                 const UpdaterSleep& sleep = {});

// Removes the named queue: up to 10 tries 10 ms apart. Returns whether it was removed.
bool removeQueue(const std::string& name, const UpdaterSleep& sleep = {});

// One client with its reply queue (10 messages of 512 bytes), created by the constructor and
// removed by the destructor. Used by one thread at a time.
class UpdateMessengerClient {
  public:
    enum PollResult { kNothing = 0, kReply = 1, kFailed = 2 };

    static constexpr int kPollBudget = 100;  // empty polls before a reply counts as lost
    static constexpr std::size_t kReplyQueueDepth = 10;
    static constexpr std::chrono::milliseconds kReplyTimeout{60000};

    // Throws boost::interprocess::interprocess_exception when the reply queue cannot be created.
    explicit UpdateMessengerClient(UpdaterEndpoint endpoint = {});
    ~UpdateMessengerClient();
    UpdateMessengerClient(const UpdateMessengerClient&) = delete;
    UpdateMessengerClient& operator=(const UpdateMessengerClient&) = delete;

    // Sends the command to the updater; on success one more reply is expected.
    bool send(const std::string& command);

    // One look into the reply queue without blocking: kNothing when no reply is expected or none
    // has come yet, kReply when one is in the reply buffer, kFailed when an expected reply was
    // lost (100 empty polls), broken (not 512 bytes) or could not be received.
    PollResult pollReply();

    // Polls until a reply is in the buffer: at 0, 100, ..., 1000 ms, every 250 ms up to 10 s,
    // then every second. Throws QVException once more than 60 s have been slept.
    void waitReply();

    // The last reply received: result word 0 and empty text before the first.
    uint64_t replyResult() const;
    std::string replyText() const;

    const std::string& replyQueueName() const { return replyQueueName_; }
    int pendingReplies() const { return pendingReplies_; }
    int pollBudget() const { return pollBudget_; }

  private:
    struct ReplyQueue;

    void sleep(std::chrono::milliseconds duration) const;

    UpdaterEndpoint endpoint_;
    std::string replyQueueName_;
    std::unique_ptr<ReplyQueue> replyQueue_;
    int pendingReplies_ = 0;
    int pollBudget_ = kPollBudget;
    UpdaterMessage reply_{};
};

// Outputs of one blocking command.
struct UpdaterCommandResult {
    std::string reply;  // the reply text
    std::string error;  // the reply text of a failed command
};

// One complete exchange with a client of its own: send, wait up to 61 s, take the reply. True
// when the updater answered with result 0. A command that cannot be sent fails at once; a wait
// that times out is logged and fails. Other exceptions, such as a reply queue that cannot be
// created, pass to the caller.
bool executeUpdaterCommand(const std::string& command, UpdaterCommandResult& result,
                           const UpdaterEndpoint& endpoint = {});

}  // namespace talvo
