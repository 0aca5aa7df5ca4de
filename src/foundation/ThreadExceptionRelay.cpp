#include "foundation/ThreadExceptionRelay.h"

#include <utility>

#include <boost/chrono/duration.hpp>
#include <boost/thread/locks.hpp>

namespace talvo {

void ThreadExceptionRelay::post(boost::exception_ptr exception) {
    if (stop_) {
        return;
    }
    boost::unique_lock<boost::mutex> lock(mutex_);
    ++waitingPosters_;
    slotFree_.wait(lock, [this] { return !pending_ || stop_; });
    --waitingPosters_;
    if (stop_) {
        return;
    }
    exception_ = std::move(exception);
    pending_ = true;
    lock.unlock();
    // Only a parent waiting in take for the next post listens; the others poll.
    posted_.notify_one();
}

bool ThreadExceptionRelay::take(boost::exception_ptr& exception) {
    return take(exception, std::chrono::nanoseconds::zero());
}

bool ThreadExceptionRelay::take(boost::exception_ptr& exception, std::chrono::nanoseconds limit) {
    if (!pending_ && limit <= std::chrono::nanoseconds::zero()) {
        return false;
    }
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        if (limit > std::chrono::nanoseconds::zero()) {
            posted_.wait_for(lock, boost::chrono::nanoseconds(limit.count()),
                             [this] { return pending_ || waitingPosters_ == 0 || stop_; });
        }
        if (!pending_) {
            return false;
        }
        exception = std::move(exception_);
        exception_ = boost::exception_ptr();
        pending_ = false;
    }
    // One poster can fill the slot: waking them all would only have the others queue up on the
    // mutex, ahead of the parent's next take, and go back to waiting.
    slotFree_.notify_one();
    return true;
}

void ThreadExceptionRelay::setStop() {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        stop_ = true;
    }
    slotFree_.notify_all();
    posted_.notify_all();
}

}  // namespace talvo
