#include "io/LoopWake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace talvo {

LoopWake::LoopWake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LoopWake::~LoopWake() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void LoopWake::notify() {
    if (fd_ < 0 || notified_.exchange(true)) {
        return;
    }
    const uint64_t one = 1;
    // A full counter (EAGAIN) is readable all the same.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof(one));
}

void LoopWake::clear() {
    if (fd_ < 0 || !notified_.exchange(false)) {
        return;
    }
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof(count));
}

}  // namespace talvo
