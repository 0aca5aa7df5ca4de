#include "foundation/ThreadClass.h"

#include <sstream>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/thread/locks.hpp>

#include "foundation/QVBaseImpl.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "foundation/ThreadExceptionRelay.h"
#include "platform/ThreadControl.h"

namespace talvo {

ThreadClass::ThreadClass(std::weak_ptr<impl::QVBaseImpl> owner, std::string name,
                         ThreadExceptionRelay* relay, std::chrono::milliseconds joinTimeout)
    : state_(std::make_shared<impl::ThreadState>(std::move(owner), std::move(name), relay)),
      joinTimeout_(joinTimeout) {}

void ThreadClass::start() {
    // A repeated start must not wait for the lock a running body holds.
    if (started_.exchange(true)) {
        return;
    }
    boost::unique_lock<boost::shared_mutex> lock(state_->lock);
    if (state_->stop) {
        return;
    }
    // The body waits for this lock, so it cannot begin before terminated is cleared.
    thread_ = std::make_shared<boost::thread>([state = state_] { body(state); });
    state_->terminated = false;
}

void ThreadClass::body(const std::shared_ptr<impl::ThreadState>& state) {
    boost::unique_lock<boost::shared_mutex> lock(state->lock);
    std::shared_ptr<impl::QVBaseImpl> owner;
    try {
        platform::setCurrentThreadName(state->name);
        owner = state->owner.lock();
        if (owner) {
            try {
                owner->pre();
                while (!state->stop) {
                    state->statistics.tick();
                    owner->run();
                    owner->pruneChildren();
                    // Nobody but this thread holds the object any more: wind down.
                    if (owner.use_count() == 1) {
                        state->stop = true;
                    }
                }
                owner->post();
            } catch (const QVException&) {
                owner->translateQVException(boost::current_exception());
            }
        }
    } catch (...) {
        if (lock.owns_lock()) {
            lock.unlock();
        }
        state->error = true;
        if (state->relay != nullptr) {
            state->relay->post(boost::current_exception());
        }
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    state->stop = true;
    // May be the last reference: the object and its ThreadClass are then destroyed right here.
    // Terminated is set only afterwards, so whoever waits for it never sees the object still
    // being torn down on this thread (at process exit, that would outlive the logger).
    owner.reset();
    state->terminated = true;
}

ThreadClass::~ThreadClass() {
    try {
        state_->stop = true;
        std::shared_ptr<boost::thread> thread;
        {
            // Waits until a running body has passed post and released the lock. The lock is
            // not kept over the join, so a body that has not begun yet can still run through.
            boost::unique_lock<boost::shared_mutex> lock(state_->lock);
            thread = thread_;
        }
        if (thread) {
            if (thread->get_id() == boost::this_thread::get_id()) {
                // Destroyed on the worker itself: it cannot join itself and ends on its own.
                thread->detach();
            } else if (thread->joinable()) {
                const boost::thread::id id = thread->get_id();
                if (!thread->try_join_for(boost::chrono::milliseconds(joinTimeout_.count()))) {
                    std::ostringstream idText;
                    idText << id;
                    QV_LOG(error) << "Severe error: Could not join thread " << state_->name
                                  << " with id " << idText.str() << ". Timeout.";
                    // Let it finish on its own; it keeps the state it uses alive.
                    thread->detach();
                }
            }
        }
    } catch (const boost::exception& e) {
        try {
            QV_LOG(error) << std::string(46, '*');
            QV_LOG(error) << "Error: " << boost::diagnostic_information(e);
            QV_LOG(error) << std::string(46, '*');
            QV_LOG(error) << "Severe error: ~ThreadClass did throw.";
        } catch (...) {
        }
    } catch (...) {
        try {
            QV_LOG(error) << "Severe error: ~ThreadClass did throw.";
        } catch (...) {
        }
    }
}

}  // namespace talvo
