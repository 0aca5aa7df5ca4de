#pragma once
// The server's one monotonic time base: the steady clock in nanoseconds, and the form in which a
// component takes a clock so that tests can drive its time themselves.
#include <chrono>
#include <cstdint>
#include <functional>

namespace talvo {

// Nanoseconds of the steady clock: device passes, poll-lag and read time-outs, pacing, the
// impedance module's timers, the server's connect bookkeeping.
inline int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A clock as a component takes it: steadyNowNs unless a test gives its own.
using SteadyClock = std::function<int64_t()>;

}  // namespace talvo
