#pragma once

#include <atomic>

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

    // Moves the pending exception out and wakes a waiting poster; false when none is pending.
    bool take(boost::exception_ptr& exception);

    // Drops every later post and releases posters that are waiting.
    void setStop();

    bool isStopped() const { return stop_.load(); }

  private:
    boost::condition_variable condition_;
    std::atomic<bool> pending_{false};
    std::atomic<bool> stop_{false};
    boost::exception_ptr exception_;  // guarded by mutex_
    boost::mutex mutex_;              // guards exception_ and the pending transitions
};

}  // namespace talvo
