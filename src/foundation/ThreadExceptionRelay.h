#pragma once

#include <atomic>
#include <chrono>

#include <boost/exception_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace talvo {

// One-slot hand-over of an exception from worker threads to the parent that owns the relay.
// Workers post from their thread body; the parent polls take in its own loop.
class ThreadExceptionRelay {
  public:
    ThreadExceptionRelay() = default;
    ~ThreadExceptionRelay() = default;
    ThreadExceptionRelay(const ThreadExceptionRelay&) = delete;
    ThreadExceptionRelay& operator=(const ThreadExceptionRelay&) = delete;

    // Stores the exception; waits while an earlier one is still pending. Dropped after setStop.
    void post(boost::exception_ptr exception);

    // Moves the pending exception out and wakes one waiting poster, which fills the slot next;
    // false when none is pending.
    bool take(boost::exception_ptr& exception);
    // As take; when nothing is pending while posters wait for the slot, waits up to `limit` for
    // the next of them to post. Returns at once when no poster waits.
    bool take(boost::exception_ptr& exception, std::chrono::nanoseconds limit);

    // Drops every later post and releases posters that are waiting.
    void setStop();

    bool isStopped() const { return stop_.load(); }

  private:
    boost::condition_variable slotFree_;  // a poster may fill the slot
    boost::condition_variable posted_;    // the slot was filled
    std::atomic<bool> pending_{false};
    std::atomic<bool> stop_{false};
    int waitingPosters_ = 0;          // guarded by mutex_
    boost::exception_ptr exception_;  // guarded by mutex_
    boost::mutex mutex_;              // guards exception_ and the pending transitions
};

}  // namespace talvo
