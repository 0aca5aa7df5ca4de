#include "foundation/ThreadExceptionRelay.h"

#include <utility>

#include <boost/thread/locks.hpp>

namespace talvo {

void ThreadExceptionRelay::post(boost::exception_ptr exception) {
    if (stop_) {
        return;
    }
    boost::unique_lock<boost::mutex> lock(mutex_);
    // The poster does not notify: the parent polls take in its loop.
    condition_.wait(lock, [this] { return !pending_ || stop_; });
    if (stop_) {
        return;
    }
    exception_ = std::move(exception);
    pending_ = true;
}

bool ThreadExceptionRelay::take(boost::exception_ptr& exception) {
    if (!pending_) {
        return false;
    }
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (!pending_) {
            return false;
        }
        exception = std::move(exception_);
        exception_ = boost::exception_ptr();
        pending_ = false;
    }
    condition_.notify_all();
    return true;
}

void ThreadExceptionRelay::setStop() {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        stop_ = true;
    }
    condition_.notify_all();
}

}  // namespace talvo
