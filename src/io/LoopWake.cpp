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
    if (fd_ < 0 || notified_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const uint64_t one = 1;
    // A full counter (EAGAIN) is readable all the same.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof(one));
}

void LoopWake::clear() {
    if (fd_ < 0 || !notified_.load(std::memory_order_acquire)) {
        return;
    }
    // Drain first, then lower the flag. A notify between the two finds the flag still up and
    // writes nothing; its work is seen after the clear (the exchange below acquires what it
    // published). Lowering the flag first would let such a notify write, have the write drained
    // here, and leave the flag up with nothing readable: every later notify would be lost.
    uint64_t count = 0;
    if (::read(fd_, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) {
        // The notify that raised the flag has not written yet: its write is still to come and
        // wakes the next wait, whose clear drains it. The flag stays up until then.
        return;
    }
    notified_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace talvo
