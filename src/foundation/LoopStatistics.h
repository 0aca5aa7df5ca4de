#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace talvo {

// Per-thread loop timing for diagnosis. Created disabled; while disabled tick costs one flag
// read. Ticked only by the owning worker thread; the readers may run on any thread.
class LoopStatistics {
  public:
    explicit LoopStatistics(std::string name) : name_(std::move(name)) {}

    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
    bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }

    // Called once per loop step.
    void tick();

    const std::string& name() const { return name_; }
    std::uint64_t loopCount() const { return loops_.load(std::memory_order_relaxed); }
    // Longest time between two ticks, in microseconds.
    std::uint64_t maxPeriodMicroseconds() const {
        return maxPeriod_.load(std::memory_order_relaxed);
    }

  private:
    using Clock = std::chrono::steady_clock;

    const std::string name_;
    std::atomic<bool> enabled_{false};
    std::atomic<std::uint64_t> loops_{0};
    std::atomic<std::uint64_t> maxPeriod_{0};
    Clock::time_point last_{};  // worker thread only
};

}  // namespace talvo
