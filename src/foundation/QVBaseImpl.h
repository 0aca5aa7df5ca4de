#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

namespace talvo {

class QVBase;
class ThreadClass;
class ThreadExceptionRelay;

namespace impl {

// Implementation side of an active object: does the work on its own worker thread (pre once,
// run repeatedly, post once) and owns its child objects. Held by its QVBase facade.
class QVBaseImpl {
  public:
    // Thread priorities; other values are accepted and change nothing.
    enum QVPriority : int { priorityLowest = -1, priorityNormal = 0, priorityTimeCritical = 1 };

    // relay: the parent's relay, not owned; it must outlive the worker.
    QVBaseImpl(std::string name, ThreadExceptionRelay* relay);
    virtual ~QVBaseImpl();
    QVBaseImpl(const QVBaseImpl&) = delete;
    QVBaseImpl& operator=(const QVBaseImpl&) = delete;

    // Starts the own thread, then every child in order.
    virtual void start();
    // Stops every child, then the own thread; does not wait (poll isFinished).
    virtual void stop();
    virtual bool hasError() const;
    // Own thread terminated and every child finished.
    virtual bool isFinished() const;
    // Not told to stop.
    virtual bool isAlive() const;
    virtual void pre() = 0;
    // One loop step; returns to let the framework check for stop.
    virtual void run() = 0;
    virtual void post();
    // Rethrows the exception; a QVIOException becomes a QVDeviceException with the same text
    // and the original attached as nested exception. Never returns.
    [[noreturn]] virtual void translateQVException(boost::exception_ptr exception);
    // Writes the object's status block at status severity.
    virtual void logClassData() const;

    // Creates the worker thread object; called once by the facade's constructor.
    void initThread(std::weak_ptr<QVBaseImpl> self);
    // Appends a child and starts it. A child whose start throws is not kept.
    void addChild(std::shared_ptr<QVBase> child);
    // Stops failed children and drops finished ones (disposeChildren); called after every loop
    // step.
    void pruneChildren();

    const std::string& name() const { return name_; }
    ThreadExceptionRelay* relay() const { return relay_; }

    // Sets the calling thread's priority; a platform refusal throws a default QVException.
    static void setPriorityOfCurrentThread(QVPriority priority);

  protected:
    // For an implementation's pre, on its own thread: a refusal is logged at debug and ignored.
    void setThreadPriority(QVPriority priority);

    // Receives the children that pruneChildren took out, on its caller's thread; by default they
    // are destroyed (and their threads joined) right there. A parent whose children take long
    // to tear down may hand them to another thread.
    virtual void disposeChildren(std::vector<std::shared_ptr<QVBase>> finished);

    // Join limit used by initThread; a subclass may shorten it before its facade is built.
    std::chrono::milliseconds joinTimeout_;

  private:
    friend class talvo::QVBase;

    const std::string name_;
    ThreadExceptionRelay* const relay_;
    std::shared_ptr<ThreadClass> thread_;
    std::vector<std::shared_ptr<QVBase>> children_;  // guarded by childrenLock_
    std::atomic<std::size_t> childCount_{0};         // lets pruneChildren skip the lock
    mutable boost::shared_mutex childrenLock_;       // guards children_
};

}  // namespace impl
}  // namespace talvo
