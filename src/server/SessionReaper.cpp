/*
 * Runs one thread that drops the last references to ended sessions: take moves them into a shared
 * queue under the lock, reap swaps the whole queue out and destroys that batch, and waitIdle waits
 * on idle_ until the queue is empty and no batch is in flight.
 */
#include "server/SessionReaper.h"

#include <utility>

#include "foundation/QVBase.h"
#include "platform/Memory.h"
#include "platform/ThreadControl.h"

namespace talvo {

SessionReaper::SessionReaper() : thread_([this] { reap(); }) {}

// stopping_ is set under the lock so reap cannot miss it between its check and its wait; reap
// leaves only with an empty queue, so queued sessions are torn down before join returns.
SessionReaper::~SessionReaper() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void SessionReaper::take(std::vector<std::shared_ptr<QVBase>> ended) {
    if (ended.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& session : ended) {
            queue_.push_back(std::move(session));
        }
    }
    queued_.notify_one();
}

bool SessionReaper::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return idle_.wait_for(guard, limit, [this] { return queue_.empty() && !busy_; });
}

void SessionReaper::reap() {
    platform::setCurrentThreadName("SessionReaper");
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
        queued_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping, and nothing left
        }
        std::vector<std::shared_ptr<QVBase>> batch;
        batch.swap(queue_);
        // busy_ keeps waitIdle from reporting idle while the swapped-out batch is still being
        // destroyed.
        busy_ = true;
        guard.unlock();
        batch.clear();  // the sessions' destructors run here, unlocked
        guard.lock();
        if (queue_.empty()) {
            // What the sessions used would otherwise stay resident in the heap.
            guard.unlock();
            platform::returnFreeMemory();
            guard.lock();
        }
        busy_ = false;
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
}

}  // namespace talvo
