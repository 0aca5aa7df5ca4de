#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "foundation/LoopStatistics.h"

namespace talvo {

class ThreadExceptionRelay;

namespace impl {

class QVBaseImpl;

// What the worker thread shares with its ThreadClass. The thread keeps its own reference, so it
// can finish safely even when the ThreadClass is destroyed on it or gave up joining it.
struct ThreadState {
    ThreadState(std::weak_ptr<QVBaseImpl> ownerRef, std::string threadName,
                ThreadExceptionRelay* parentRelay)
        : owner(std::move(ownerRef)),
          name(std::move(threadName)),
          relay(parentRelay),
          statistics(name) {}

    const std::weak_ptr<QVBaseImpl> owner;
    const std::string name;
    ThreadExceptionRelay* const relay;  // not owned; the parent keeps it alive
    // Held exclusively by the body while it runs and by start while it creates the thread.
    boost::shared_mutex lock;
    std::atomic<bool> error{false};
    std::atomic<bool> stop{false};       // never cleared once set
    std::atomic<bool> terminated{true};  // cleared once, by start
    LoopStatistics statistics;
};

}  // namespace impl

// The worker thread of an active object: calls the owner's pre once, run until stopped, then
// post; an escaping exception is posted to the parent's relay. Owned by the QVBaseImpl.
class ThreadClass {
  public:
    static constexpr std::chrono::milliseconds kDefaultJoinTimeout{10000};

    ThreadClass(std::weak_ptr<impl::QVBaseImpl> owner, std::string name,
                ThreadExceptionRelay* relay,
                std::chrono::milliseconds joinTimeout = kDefaultJoinTimeout);
    // Stops and joins the thread (bounded by the join time-out); never throws.
    ~ThreadClass();
    ThreadClass(const ThreadClass&) = delete;
    ThreadClass& operator=(const ThreadClass&) = delete;

    // Creates the thread unless stop was called first. Only the first call has an effect.
    void start();
    void stop() { state_->stop = true; }

    bool isStopped() const { return state_->stop; }
    bool hasError() const { return state_->error; }
    bool isTerminated() const { return state_->terminated; }
    const std::string& name() const { return state_->name; }
    LoopStatistics& loopStatistics() { return state_->statistics; }

  private:
    static void body(const std::shared_ptr<impl::ThreadState>& state);

    const std::shared_ptr<impl::ThreadState> state_;
    std::shared_ptr<boost::thread> thread_;  // written by start under state_->lock
    std::atomic<bool> started_{false};
    const std::chrono::milliseconds joinTimeout_;
};

}  // namespace talvo
