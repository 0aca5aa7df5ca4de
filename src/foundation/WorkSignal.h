#pragma once
// The wait of a worker thread that has nothing to do until a deadline: it sleeps here, and any
// thread that hands it work wakes it. A wake that comes while the worker is busy is kept, so the
// worker's next wait returns at once and nothing handed over waits for the deadline.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvo {

class WorkSignal {
  public:
    // Any thread: there is work (or the worker is to stop). Wakes the worker only when it
    // sleeps; a busy worker finds the wake kept for its next wait.
    void notify() {
        bool sleeping = false;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (pending_) {
                return;
            }
            pending_ = true;
            sleeping = waiting_;
        }
        if (sleeping) {
            wake_.notify_one();
        }
    }

    // The worker: waits until notified since its last wait, or for `limit`. True when notified.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock<std::mutex> lock(lock_);
        waiting_ = true;
        const bool notified = wake_.wait_for(lock, limit, [this] { return pending_; });
        waiting_ = false;
        pending_ = false;
        return notified;
    }

  private:
    std::mutex lock_;  // guards pending_ and waiting_
    std::condition_variable wake_;
    bool pending_ = false;
    bool waiting_ = false;  // the worker is in waitFor
};

}  // namespace talvo
