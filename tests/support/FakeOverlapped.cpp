/*
 * Implements the recording and completion logic of the fake overlapped layer: start and
 * startRunning append a FakeTransfer to the deque, while the test-side complete and fail only
 * queue a Ready entry that a later wait or deliver applies, and completeNow applies it at once.
 * apply writes incoming bytes into the caller's buffer, reports the moved count through the
 * transfer's event and drops the event, so each transfer completes at most once. Every entry point
 * takes the recursive lock, which lets methods call each other on one thread, as start does with
 * startRunning and wait with deliver.
 */
#include "support/FakeOverlapped.h"

#include <algorithm>
#include <cstring>

namespace talvo::test {

namespace winerror = platform::winerror;

void FakeOverlapped::startRunning(uint8_t pipe, uint8_t* data, uint32_t length,
                                  const std::shared_ptr<OverlappedEvent>& event) {
    auto guard = lock();
    FakeTransfer transfer;
    transfer.pipe = pipe;
    transfer.data = data;
    transfer.length = length;
    transfer.event = event;
    // Only outgoing transfers (bit 7 clear) keep a copy of their bytes at submission, so a test
    // still sees what was sent after the caller reuses its buffer.
    if ((pipe & 0x80) == 0 && data != nullptr) {
        transfer.sent.assign(data, data + length);
    }
    transfers.push_back(std::move(transfer));
}

int FakeOverlapped::start(uint8_t pipe, uint8_t* data, uint32_t length,
                          const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) {
    auto guard = lock();
    startRunning(pipe, data, length, event);
    transferred = 0;
    // onTransfer works on the record just appended through transfers.back(); a deque keeps that
    // reference valid even if more transfers are appended meanwhile.
    const int result =
        onTransfer ? onTransfer(transfers.back(), transferred) : winerror::kIoPending;
    if (result != winerror::kIoPending) {
        // Completed at once or not started: the layer keeps nothing.
        transfers.back().completed = true;
        transfers.back().event.reset();
    }
    return result;
}

void FakeOverlapped::complete(std::size_t i, const std::vector<uint8_t>& bytes, uint32_t status,
                              int error) {
    auto guard = lock();
    ready_.push_back({i, bytes, status, error});
}

void FakeOverlapped::fail(std::size_t i, int error) {
    // The status word carries the error code too, e.g. fail(2, 31) queues status 31 and error 31
    // for transfer 2.
    complete(i, {}, static_cast<uint32_t>(error), error);
}

void FakeOverlapped::completeNow(std::size_t i, const std::vector<uint8_t>& bytes, uint32_t status,
                                 int error) {
    auto guard = lock();
    apply({i, bytes, status, error});
}

void FakeOverlapped::apply(const Ready& ready) {
    // at throws std::out_of_range for an index no transfer has; a transfer already completed, by
    // start or an earlier entry, ignores further completions, so a repeated complete has no
    // effect.
    FakeTransfer& transfer = transfers.at(ready.index);
    if (transfer.completed) {
        return;
    }
    const bool incoming = (transfer.pipe & 0x80) != 0;
    // Bytes beyond the transfer's length are dropped: a 10-byte reply to a 4-byte read copies 4.
    const std::size_t count = std::min<std::size_t>(ready.bytes.size(), transfer.length);
    if (incoming && count > 0) {
        std::memcpy(transfer.data, ready.bytes.data(), count);
    }
    // A successful outgoing transfer reports its full length whatever bytes were given; incoming
    // and failed transfers report the copied count, so a failed write with no bytes reports 0.
    const uint64_t moved = incoming || ready.error != 0 ? count : transfer.length;
    transfer.completed = true;
    transfer.event->complete(ready.status, moved, ready.error);
    transfer.event.reset();
}

void FakeOverlapped::deliver() {
    auto guard = lock();
    std::vector<Ready> ready;
    // Swapping the queue out first means completions queued while applying land in the fresh
    // ready_ for the next delivery instead of growing the vector this loop walks.
    ready.swap(ready_);
    for (const auto& r : ready) {
        apply(r);
    }
}

int FakeOverlapped::wait(std::chrono::milliseconds timeout) {
    auto guard = lock();
    ++waits;
    waited += timeout;
    // No real time passes: queued completions arrive first, then onWait may queue more, which are
    // delivered before the scripted waitError is returned.
    deliver();
    if (onWait) {
        onWait();
        deliver();
    }
    return waitError;
}

int FakeOverlapped::cancel(const OverlappedEvent* event, int pipe, bool abort) {
    auto guard = lock();
    ++cancels;
    // A scripted abortError or cancelError makes cancel fail without flagging any transfer.
    const int error = abort ? abortError : cancelError;
    if (error != 0) {
        return error;
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        FakeTransfer& transfer = transfers[i];
        if (transfer.completed || (event != nullptr && transfer.event.get() != event) ||
            (pipe >= 0 && transfer.pipe != pipe)) {
            continue;
        }
        // Cancelling only flags the transfer; with cancelCompletes it also queues a
        // kOperationAborted completion for the next wait, otherwise the transfer keeps running.
        transfer.cancelRequested = true;
        if (cancelCompletes) {
            ready_.push_back({i, {}, winerror::kOperationAborted, winerror::kOperationAborted});
        }
    }
    return winerror::kSuccess;
}

std::size_t FakeOverlapped::running() const {
    auto guard = lock();
    return static_cast<std::size_t>(std::count_if(
        transfers.begin(), transfers.end(), [](const FakeTransfer& t) { return !t.completed; }));
}

std::size_t FakeOverlapped::count(uint8_t pipe) const {
    auto guard = lock();
    return static_cast<std::size_t>(
        std::count_if(transfers.begin(), transfers.end(),
                      [pipe](const FakeTransfer& t) { return t.pipe == pipe; }));
}

}  // namespace talvo::test
