/*
 * Runs the lifecycle of an active object and its tree of children. start goes top-down (own
 * thread, then children) and stop goes bottom-up. isFinished is true only once the whole subtree
 * has ended. Children sit in a vector behind a reader/writer lock. pruneChildren, called after
 * each loop step, finds finished children under the shared lock, removes them under the exclusive
 * lock and hands them to disposeChildren with no lock held. The worker is a ThreadClass that
 * initThread builds from this object's name, relay and join timeout.
 */
#include "foundation/QVBaseImpl.h"

#include <algorithm>

#include <boost/thread/locks.hpp>

#include "foundation/QVBase.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "foundation/ThreadClass.h"
#include "platform/ThreadControl.h"

namespace talvo::impl {

QVBaseImpl::QVBaseImpl(std::string name, ThreadExceptionRelay* relay)
    : joinTimeout_(ThreadClass::kDefaultJoinTimeout), name_(std::move(name)), relay_(relay) {}

QVBaseImpl::~QVBaseImpl() {
    // Children first, then our own thread (its destructor stops and joins it).
    children_.clear();
    thread_.reset();
}

void QVBaseImpl::initThread(std::weak_ptr<QVBaseImpl> self) {
    // joinTimeout_ is read only here, so a subclass must set it before its facade is constructed.
    thread_ = std::make_shared<ThreadClass>(std::move(self), name_, relay_, joinTimeout_);
}

void QVBaseImpl::start() {
    if (thread_) {
        thread_->start();
    }
    boost::shared_lock<boost::shared_mutex> lock(childrenLock_);
    for (const auto& child : children_) {
        child->start();
    }
}

void QVBaseImpl::stop() {
    {
        // Children are stopped before the own thread, mirroring start.
        boost::shared_lock<boost::shared_mutex> lock(childrenLock_);
        for (const auto& child : children_) {
            child->stop();
        }
    }
    if (thread_) {
        thread_->stop();
    }
}

bool QVBaseImpl::hasError() const {
    // An object without a thread reports no error.
    return thread_ && thread_->hasError();
}

bool QVBaseImpl::isFinished() const {
    // Without a thread, only the children decide whether the object is finished.
    if (thread_ && !thread_->isTerminated()) {
        return false;
    }
    boost::shared_lock<boost::shared_mutex> lock(childrenLock_);
    return std::all_of(children_.begin(), children_.end(),
                       [](const std::shared_ptr<QVBase>& child) { return child->isFinished(); });
}

bool QVBaseImpl::isAlive() const {
    if (!thread_) {
        // This happens only if initThread has not run.
        QV_LOG(error) << "Warning: Tried to access an uninitialized thread.";
        return false;
    }
    return !thread_->isStopped();
}

void QVBaseImpl::post() {}

void QVBaseImpl::translateQVException(boost::exception_ptr exception) {
    try {
        // Exceptions other than QVIOException leave this rethrow unchanged.
        boost::rethrow_exception(exception);
    } catch (const QVIOException& e) {
        // The parent sees device failures only; the I/O failure travels along as the cause.
        QV_THROW(QVDeviceException(e.what()) << boost::errinfo_nested_exception(exception));
    }
}

void QVBaseImpl::logClassData() const {
    std::size_t children = 0;
    {
        boost::shared_lock<boost::shared_mutex> lock(childrenLock_);
        children = children_.size();
    }
    QV_LOG(status) << "-- Class Log Data Start -----------------------------";
    QV_LOG(status) << "Class name:     " << name_;
    QV_LOG(status) << "Children:       " << children;
    // The labels map to the queries as Illegal = hasError, Stopped = isFinished and Running =
    // isAlive.
    QV_LOG(status) << "Flags: Illegal: " << (hasError() ? 1 : 0);
    QV_LOG(status) << "       Stopped: " << (isFinished() ? 1 : 0);
    QV_LOG(status) << "       Running: " << (isAlive() ? 1 : 0);
    QV_LOG(status) << "-- Class Log Data End   -----------------------------";
}

void QVBaseImpl::addChild(std::shared_ptr<QVBase> child) {
    // The exclusive lock is held across child->start, so no reader sees a child that is about to
    // be taken out again.
    boost::unique_lock<boost::shared_mutex> lock(childrenLock_);
    children_.push_back(child);
    childCount_ = children_.size();
    try {
        child->start();
    } catch (...) {
        // No thread was made (none left, or no memory): the caller decides what that costs.
        children_.pop_back();
        childCount_ = children_.size();
        throw;
    }
}

void QVBaseImpl::pruneChildren() {
    // The atomic count lets a parent without children skip both locks on every loop step.
    if (childCount_ == 0) {
        return;
    }
    std::vector<QVBase*> finished;
    {
        boost::shared_lock<boost::shared_mutex> lock(childrenLock_);
        for (const auto& child : children_) {
            // Failing children are only told to stop here; since stop does not wait, they are
            // collected on a later pass once finished.
            if (child->hasError()) {
                child->stop();
            }
        }
        for (const auto& child : children_) {
            if (child->isFinished()) {
                // The raw pointers serve only as identities, while the shared pointers in
                // children_ keep the objects alive.
                finished.push_back(child.get());
            }
        }
    }
    if (finished.empty()) {
        return;
    }
    std::vector<std::shared_ptr<QVBase>> removed;
    {
        boost::unique_lock<boost::shared_mutex> lock(childrenLock_);
        // Remove exactly the children found finished, so a child added meanwhile stays.
        auto keep = std::stable_partition(
            children_.begin(), children_.end(), [&](const std::shared_ptr<QVBase>& child) {
                return std::find(finished.begin(), finished.end(), child.get()) == finished.end();
            });
        removed.assign(std::make_move_iterator(keep), std::make_move_iterator(children_.end()));
        children_.erase(keep, children_.end());
        childCount_ = children_.size();
    }
    // Unlocked: the children's destructors (and joins) may take their time.
    disposeChildren(std::move(removed));
}

// By default the parameter is destroyed on return, which destroys the children on the pruning
// thread.
void QVBaseImpl::disposeChildren(std::vector<std::shared_ptr<QVBase>>) {}

void QVBaseImpl::setPriorityOfCurrentThread(QVPriority priority) {
    platform::ThreadPriority platformPriority;
    switch (priority) {
        case priorityLowest:
            platformPriority = platform::ThreadPriority::lowest;
            break;
        case priorityNormal:
            platformPriority = platform::ThreadPriority::normal;
            break;
        case priorityTimeCritical:
            platformPriority = platform::ThreadPriority::timeCritical;
            break;
        default:
            // Values outside the three priorities return without touching the thread.
            return;
    }
    if (const int error = platform::setCurrentThreadPriority(platformPriority)) {
        // The platform's error number is attached to the thrown exception as errno information.
        QV_THROW(QVException() << boost::errinfo_errno(error));
    }
}

void QVBaseImpl::setThreadPriority(QVPriority priority) {
    try {
        setPriorityOfCurrentThread(priority);
    } catch (const QVException& e) {
        // A refused priority is logged and the worker goes on at its current priority.
        QV_LOG(debug) << "Couldn't set priority of thread " << name_ << ": " << e.what();
    }
}

}  // namespace talvo::impl
