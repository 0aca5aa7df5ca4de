/*
 * ProbeImpl counts each pre, run and post step in a ProbeEvents and then calls that step's hook,
 * if one was given. ProbeFacade reaches the implementation only through forwardPre and forwardRun.
 * Both hold the same ProbeEvents through a shared pointer, and so do the tests, so counters and
 * thread ids can still be read after the implementation is gone.
 */
#pragma once

// Probe objects for the worker-thread tests: an implementation that counts its steps and runs
// optional hooks, and the facade that holds it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/thread/thread.hpp>

#include "foundation/QVBase.h"
#include "foundation/QVBaseImpl.h"
#include "support/WaitUntil.h"

namespace talvo::test {

// What a probe reports; outlives the probe so tests can watch its destruction.
struct ProbeEvents {
    // How many times each step has run, incremented by the worker thread and read by the test
    // thread.
    std::atomic<int> pre{0};
    std::atomic<int> run{0};
    std::atomic<int> post{0};
    // Set by the destructor once destroyedOn has been written.
    std::atomic<bool> destroyed{false};
    std::mutex mutex;  // guards the ids
    boost::thread::id workerId;
    boost::thread::id destroyedOn;
};

class ProbeImpl : public impl::QVBaseImpl {
  public:
    using Hook = std::function<void(ProbeImpl&)>;

    ProbeImpl(std::string name, ThreadExceptionRelay* relay, Hook onRun = {}, Hook onPost = {},
              Hook onPre = {})
        : QVBaseImpl(std::move(name), relay),
          events(std::make_shared<ProbeEvents>()),
          onPre_(std::move(onPre)),
          onRun_(std::move(onRun)),
          onPost_(std::move(onPost)) {}

    // Stores the destroying thread under the mutex, so a test can compare it with workerId.
    ~ProbeImpl() override {
        std::lock_guard<std::mutex> lock(events->mutex);
        events->destroyedOn = boost::this_thread::get_id();
        events->destroyed = true;
    }

    // The worker id is written under the mutex before pre is counted. A test that sees pre above
    // zero can therefore lock the mutex and find the id already set.
    void pre() override {
        {
            std::lock_guard<std::mutex> lock(events->mutex);
            events->workerId = boost::this_thread::get_id();
        }
        ++events->pre;
        if (onPre_) {
            onPre_(*this);
        }
    }

    void run() override {
        ++events->run;
        if (onRun_) {
            onRun_(*this);
        } else {
            // With no hook, each run sleeps 1 ms so that repeated runs do not spin the CPU.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void post() override {
        ++events->post;
        if (onPost_) {
            onPost_(*this);
        }
    }

    using QVBaseImpl::setThreadPriority;

    // Shared with the facade and the tests, and outlives this object.
    const std::shared_ptr<ProbeEvents> events;

  private:
    Hook onPre_;
    Hook onRun_;
    Hook onPost_;
};

class ProbeFacade : public QVBase {
  public:
    explicit ProbeFacade(std::shared_ptr<ProbeImpl> impl) : QVBase(impl), events(impl->events) {}

    // post is not overridden, so the base class decides what happens at that step.
    void pre() override { forwardPre(); }
    void run() override { forwardRun(); }

    const std::shared_ptr<ProbeEvents> events;
};

}  // namespace talvo::test
