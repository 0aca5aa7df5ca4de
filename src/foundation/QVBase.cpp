/*
 * The facade forwards each lifecycle call and query to its implementation object; logClassData
 * also walks the children.
 */
#include "foundation/QVBase.h"

#include <boost/thread/locks.hpp>

namespace talvo {

QVBase::QVBase(std::shared_ptr<impl::QVBaseImpl> impl) : impl_(std::move(impl)) {
    // The implementation gets a weak reference to itself for its thread, not an owning one.
    impl_->initThread(impl_);
}

QVBase::~QVBase() = default;

void QVBase::start() {
    impl_->start();
}

void QVBase::stop() {
    impl_->stop();
}

bool QVBase::hasError() const {
    return impl_->hasError();
}

bool QVBase::isFinished() const {
    return impl_->isFinished();
}

bool QVBase::isAlive() const {
    return impl_->isAlive();
}

void QVBase::logClassData() const {
    impl_->logClassData();
    // The shared lock lets loggers run beside other readers, and each child's logClassData
    // descends into its own children in turn.
    boost::shared_lock<boost::shared_mutex> lock(impl_->childrenLock_);
    for (const auto& child : impl_->children_) {
        child->logClassData();
    }
}

}  // namespace talvo
