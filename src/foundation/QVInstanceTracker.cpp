/*
 * Takes a named machine-wide lock through the platform layer on construction and records whether
 * this process got it first; the destructor closes it.
 */
#include "foundation/QVInstanceTracker.h"

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "platform/InstanceLock.h"

namespace talvo {

namespace {

// Maps each byte to the wchar_t of equal value, so byte 0xE9 becomes U+00E9; multibyte UTF-8 is
// not decoded.
std::wstring widen(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return wide;
}

}  // namespace

QVInstanceTracker::QVInstanceTracker(const std::string& name)
    : handle_(-1), name_(widen(name)), firstInstance_(false) {
    const platform::InstanceLockResult lock = platform::openInstanceLock(name);
    // A negative handle means no lock object was obtained; the platform's error number travels
    // with the exception.
    if (lock.handle < 0) {
        QV_THROW(QVException("Unable to create mutex.") << boost::errinfo_errno(lock.error));
    }
    handle_ = lock.handle;
    firstInstance_ = lock.acquired;
}

QVInstanceTracker::~QVInstanceTracker() {
    // A destructor must not throw: a failed close is only reported.
    if (platform::closeInstanceLock(handle_) != 0) {
        QV_LOG(error) << "Unable to destroy mutex.";
    }
}

}  // namespace talvo
