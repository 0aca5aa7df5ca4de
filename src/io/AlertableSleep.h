#pragma once
// The pause of a worker's loop step that its stop ends at once, so a thread that sleeps
// seconds between steps still ends promptly. A test may replace the pause by its own function.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace talvo {

class AlertableSleep {
  public:
    using Replacement = std::function<void(std::chrono::milliseconds)>;

    explicit AlertableSleep(Replacement replacement = nullptr)
        : replacement_(std::move(replacement)) {}

    // Waits the duration, or until wake; after wake every pause returns at once.
    void sleep(std::chrono::milliseconds duration) {
        if (replacement_) {
            replacement_(duration);
            return;
        }
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait_for(lock, duration, [this] { return woken_; });
    }

    void wake() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            woken_ = true;
        }
        wake_.notify_all();
    }

  private:
    const Replacement replacement_;
    std::mutex lock_;  // guards woken_
    std::condition_variable wake_;
    bool woken_ = false;
};

}  // namespace talvo
