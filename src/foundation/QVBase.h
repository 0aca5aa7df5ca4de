#pragma once

#include <memory>

#include "foundation/QVBaseImpl.h"

namespace talvo {

// Facade of an active object: the owner's only strong handle to the implementation, which runs
// on its own worker thread. Dropping the facade makes a running worker wind down by itself.
class QVBase {
  public:
    explicit QVBase(std::shared_ptr<impl::QVBaseImpl> impl);
    virtual ~QVBase();
    QVBase(const QVBase&) = delete;
    QVBase& operator=(const QVBase&) = delete;

    virtual void start();
    virtual void stop();
    virtual bool hasError() const;
    virtual void pre() = 0;
    virtual void run() = 0;
    virtual bool isFinished() const;
    // Logs the status block of this object and of every object below it.
    virtual void logClassData() const;

    bool isAlive() const;

  protected:
    // The shared forwarders facade subclasses fill pre and run with.
    void forwardPre() { impl_->pre(); }
    void forwardRun() { impl_->run(); }

    const std::shared_ptr<impl::QVBaseImpl>& implementation() const { return impl_; }

  private:
    const std::shared_ptr<impl::QVBaseImpl> impl_;
};

}  // namespace talvo
