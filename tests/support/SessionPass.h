#pragma once
// Plays the device thread for one pass of a client session: a reader thread enters read, the
// pass hands over, and the reader's map is returned.
#include <chrono>
#include <memory>
#include <thread>

#include "devices/SessionDataImpl.h"

namespace talvo::test {

inline NodeMap readAfterPass(SessionDataImpl& session, int64_t nowNs, uint64_t timestamp) {
    NodeMap out;
    std::thread reader([&] { session.read(out); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!session.readerWaiting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    session.swapBuffers(nowNs, timestamp);
    reader.join();
    return out;
}

}  // namespace talvo::test
