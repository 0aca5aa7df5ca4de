#pragma once
// Bounded waits of tests for what other threads or processes do.
#include <chrono>
#include <functional>
#include <thread>

namespace talvo::test {

// Checks `done` every `step` until it holds (true) or the time-out has passed (false).
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    const auto stop = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= stop) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace talvo::test
