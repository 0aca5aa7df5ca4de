#pragma once
// The one wait of a client thread for an answer of a device thread: sessions, values, syncs and
// reads. The answering thread clears the pending state under the same mutex and notifies.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvo::impl {

enum class RequestWaitResult {
    served,    // pending turned false
    timedOut,  // the last wait lasted the full time-out (or the time-out was below 1)
    stopped,   // stopWaiting answered true before a wait
};

// With `lock` held, waits while pending() in steps of timeoutSeconds() seconds, read anew for
// every step; a step that ends early and finds the request still pending waits a full step
// again. A step that lasted the whole time-out ends the wait as timed out, even when the answer
// came within it.
template <class Pending, class TimeoutSeconds, class StopWaiting>
RequestWaitResult waitForRequest(std::unique_lock<std::mutex>& lock,
                                 std::condition_variable& condition, Pending pending,
                                 TimeoutSeconds timeoutSeconds, StopWaiting stopWaiting) {
    while (pending()) {
        if (stopWaiting()) {
            return RequestWaitResult::stopped;
        }
        const long long seconds = static_cast<long long>(timeoutSeconds());
        if (seconds < 1) {
            return RequestWaitResult::timedOut;
        }
        const auto start = std::chrono::steady_clock::now();
        condition.wait_for(lock, std::chrono::seconds(seconds));
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) {
            return RequestWaitResult::timedOut;
        }
    }
    return RequestWaitResult::served;
}

template <class Pending, class TimeoutSeconds>
RequestWaitResult waitForRequest(std::unique_lock<std::mutex>& lock,
                                 std::condition_variable& condition, Pending pending,
                                 TimeoutSeconds timeoutSeconds) {
    return waitForRequest(lock, condition, pending, timeoutSeconds, [] { return false; });
}

}  // namespace talvo::impl
