#pragma once
// Wakes a thread that waits on descriptors (poll) from any other thread: an event descriptor
// that turns readable on notify and stays so until the waiting thread clears it. Only the first
// notify after a clear, and only a clear after a notify, costs a system call.
//
// The contract between the two sides: a notifier publishes its work first, then notifies; the
// waiter clears after its wait and looks for work after the clear. A notify either leaves the
// descriptor readable for the next wait or lands before the clear ends, and then its work is
// seen by the look that follows the clear.
#include <atomic>

namespace talvo {

class LoopWake {
  public:
    LoopWake();
    ~LoopWake();
    LoopWake(const LoopWake&) = delete;
    LoopWake& operator=(const LoopWake&) = delete;

    // The descriptor to wait on; -1 when the system gave none (then nothing wakes a wait).
    int descriptor() const { return fd_; }
    // Any thread: the next or current wait on the descriptor returns.
    void notify();
    // The waiting thread, after its wait and before it looks for work: later notifies wake
    // the next wait.
    void clear();

  private:
    int fd_ = -1;
    // Set by the notify that wrote to the descriptor; reset only by clear once it has drained
    // that write, so a raised flag always stands for a write that is or will be readable.
    std::atomic<bool> notified_{false};
};

}  // namespace talvo
