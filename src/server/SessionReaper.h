#pragma once
// Tears ended client session threads down on a thread of its own ("SessionReaper"): joining a
// session's thread, closing its connection and freeing its buffers never holds up the "Server"
// thread, which goes on accepting clients. Owned by the server thread's implementation.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvo {

class QVBase;

class SessionReaper {
  public:
    // Starts the thread.
    SessionReaper();
    // Tears down what is still queued, then ends the thread.
    ~SessionReaper();
    SessionReaper(const SessionReaper&) = delete;
    SessionReaper& operator=(const SessionReaper&) = delete;

    // Queues ended sessions; the last references to them go on the reaper's thread.
    void take(std::vector<std::shared_ptr<QVBase>> ended);

    // Waits until everything queued so far has been torn down; false when `limit` passed first.
    bool waitIdle(std::chrono::milliseconds limit);

  private:
    void reap();

    std::mutex lock_;  // guards queue_, busy_ and stopping_
    std::condition_variable queued_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<QVBase>> queue_;
    bool busy_ = false;  // a batch taken from the queue is being torn down
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace talvo
