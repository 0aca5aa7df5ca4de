#pragma once
// A stand-in for the updater process: owns a request queue under a name of its own (never the
// product's), records every request and answers from a script. It carries nothing out. Either
// the test drives it (service() from the sleep of a FakeUpdaterClock, so every exchange runs on
// the test's clock) or it serves on a thread of its own in real time (startThread()).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvo::test {

// How the updater answers one request.
struct UpdaterAnswer {
    uint64_t result = 0;
    std::string text;
    std::chrono::milliseconds delay{0};  // after the request was taken
    bool silent = false;                 // never answers
    std::size_t size = 512;              // bytes of the reply; another size is a broken reply
    std::vector<uint8_t> raw;            // sent as it is (result and text unused) when not empty
};

// An answer with a result word and a text.
inline UpdaterAnswer updaterReply(uint64_t result, std::string text) {
    UpdaterAnswer a;
    a.result = result;
    a.text = std::move(text);
    return a;
}

// An answer to "NETCONF --get": a static configuration, active 192.168.1.10 / 255.255.255.0
// via 192.168.1.1 on 00:11:22:33:44:55, defaults 10.0.0.2 / 255.0.0.0 via 10.0.0.1.
inline const std::string kNetconfStaticAnswer =
    R"({"Ethernet":{"Address":"00:11:22:33:44:55"},"IPv4":{"Mode":"static",)"
    R"("Address":"192.168.1.10","Mask":"255.255.255.0","Gateway":"192.168.1.1",)"
    R"("DefaultAddress":"10.0.0.2","DefaultMask":"255.0.0.0","DefaultGateway":"10.0.0.1"}})";

// One request as the updater took it from its queue.
struct UpdaterRequest {
    std::string replyQueue;  // bytes 0-63 up to the first zero
    std::string command;     // bytes 64-511 up to the first zero
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds at{0};  // clock time when it was taken
};

class FakeUpdater {
  public:
    // Creates the request queue (removing a leftover of the same name) with room for
    // `capacity` requests of 512 bytes.
    explicit FakeUpdater(std::size_t capacity = 16);
    ~FakeUpdater();
    FakeUpdater(const FakeUpdater&) = delete;
    FakeUpdater& operator=(const FakeUpdater&) = delete;

    const std::string& queueName() const { return name_; }

    // Answers the next request without a scripted answer get: result 0 and an empty text.
    void script(UpdaterAnswer answer);

    // Takes every waiting request and sends every answer that is due at `now`.
    void service(std::chrono::milliseconds now);

    // Serves in real time on a thread of its own until stopThread() or destruction.
    void startThread();
    void stopThread();

    std::vector<UpdaterRequest> requests() const;
    // The command texts of requests(), in order.
    std::vector<std::string> commands() const;
    // Waits (bounded) until `count` requests were taken.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    struct Pending {
        std::string replyQueue;
        UpdaterAnswer answer;
        std::chrono::milliseconds due;
    };
    struct Queue;

    std::string name_;
    std::unique_ptr<Queue> queue_;
    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable taken_;
    std::deque<UpdaterAnswer> script_;
    std::vector<Pending> pending_;
    std::vector<UpdaterRequest> requests_;
    bool stop_ = false;
    std::thread thread_;
};

// The test's clock for updater exchanges: a sleep moves it on at once, records the duration and
// lets the fake updater serve at the new time.
class FakeUpdaterClock {
  public:
    explicit FakeUpdaterClock(FakeUpdater* updater = nullptr) : updater_(updater) {}

    std::function<void(std::chrono::milliseconds)> sleeper() {
        return [this](std::chrono::milliseconds d) { sleep(d); };
    }
    void sleep(std::chrono::milliseconds duration) {
        now_ += duration;
        sleeps_.push_back(duration);
        if (updater_ != nullptr) {
            updater_->service(now_);
        }
    }
    std::chrono::milliseconds now() const { return now_; }
    const std::vector<std::chrono::milliseconds>& sleeps() const { return sleeps_; }

  private:
    FakeUpdater* updater_;
    std::chrono::milliseconds now_{0};
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace talvo::test
