#pragma once
// The overlapped-transfer core of the fake USB layer and the fake Kesta driver: it records every
// transfer and gives the test full control over it (complete it with bytes, fail it, let it
// hang). Nothing sleeps: a wait only counts its time on the fake's clock and delivers queued
// completions, as libusb delivers completions inside the waiting thread's event handling.
//
// Script fields are plain members: set them before use, or under lock() while another thread
// uses the fake.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "io/UsbBackend.h"

namespace talvo::test {

// One transfer as the fake saw it. `pipe` has bit 7 set for transfers into the host.
struct FakeTransfer {
    uint8_t pipe = 0;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    std::shared_ptr<OverlappedEvent> event;  // dropped once the completion was delivered
    std::vector<uint8_t> sent;               // an outgoing transfer's bytes at submission
    bool completed = false;
    bool cancelRequested = false;
};

class FakeOverlapped {
  public:
    using Lock = std::unique_lock<std::recursive_mutex>;

    // Decides how a transfer starts: return 997 to leave it running, 0 when it completed at
    // once (set `transferred`), or an error. Null: every transfer runs on.
    std::function<int(FakeTransfer& transfer, uint32_t& transferred)> onTransfer;
    // Runs at every wait (after delivering queued completions), before the wait returns.
    std::function<void()> onWait;
    int waitError = 0;
    int cancelError = 0;
    bool cancelCompletes = true;  // a cancelled transfer completes with 995 at the next wait
    int abortError = 0;

    std::deque<FakeTransfer> transfers;
    int waits = 0;
    std::chrono::milliseconds waited{0};  // the fake clock: the sum of all wait time-outs
    int cancels = 0;
    int readyEventCalls = 0;

    Lock lock() const { return Lock(mutex_); }

    // Completes transfer i at the next wait or event handling: incoming transfers get `bytes`.
    void complete(std::size_t i, const std::vector<uint8_t>& bytes, uint32_t status = 0,
                  int error = 0);
    // Fails transfer i at the next wait with `error` (status word = error).
    void fail(std::size_t i, int error);
    // Completes transfer i at once, without waiting for a wait.
    void completeNow(std::size_t i, const std::vector<uint8_t>& bytes, uint32_t status = 0,
                     int error = 0);
    // Transfers still running.
    std::size_t running() const;
    // Transfers on `pipe`.
    std::size_t count(uint8_t pipe) const;

    // The layer's side. `start` asks onTransfer how the transfer goes; `startRunning` records
    // one that runs on.
    int start(uint8_t pipe, uint8_t* data, uint32_t length,
              const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred);
    void startRunning(uint8_t pipe, uint8_t* data, uint32_t length,
                      const std::shared_ptr<OverlappedEvent>& event);
    int wait(std::chrono::milliseconds timeout);
    // Cancels the running transfers of `event` (any when null) on `pipe` (any when negative).
    int cancel(const OverlappedEvent* event, int pipe, bool abort);
    // Applies the queued completions.
    void deliver();

  protected:
    ~FakeOverlapped() = default;

  private:
    struct Ready {
        std::size_t index;
        std::vector<uint8_t> bytes;
        uint32_t status;
        int error;
    };
    void apply(const Ready& ready);

    mutable std::recursive_mutex mutex_;
    std::vector<Ready> ready_;
};

}  // namespace talvo::test
