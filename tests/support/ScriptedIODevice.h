#pragma once
// An instrument I/O object driven by the test: it records every request the device sends,
// hands out scripted record batches one per poll, and answers referenced requests at once,
// a number of polls later or never. Its statistics are set by the test. Thread-safe: the
// device thread polls while client threads write.
#include <poll.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "io/IODeviceBase.h"
#include "io/LoopWake.h"

namespace talvo::test {

struct WrittenRequest {
    uint32_t address = 0;
    RequestMode_enum mode = REQUEST_WRITE;
    uint32_t count = 0;
    std::vector<uint8_t> data;
    uint16_t id = 0;
    bool flushed = false;  // a flushWrites followed it
};

// One scripted record; the object keeps the payload alive until the poll after it is served.
struct ScriptedRecord {
    uint32_t address = 0;
    std::vector<uint8_t> payload;
    uint16_t id = 0;
    uint16_t flags = 0;
    int64_t timeStamp = 0;
    bool second = false;  // data stream instead of command stream
};

class ScriptedIODevice : public IODeviceBase {
  public:
    enum class Answer { now, late, never };
    // Makes the answer record of a referenced request; no record leaves it unanswered.
    using Responder = std::function<bool(const WrittenRequest& request, ScriptedRecord& answer)>;

    explicit ScriptedIODevice(uint32_t serial = 1234) : serial_(serial) {}

    // Queues a batch that one later poll delivers (in queue order).
    void queueBatch(std::vector<ScriptedRecord> batch) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batches_.push_back(std::move(batch));
        }
        arrived_.notify();
    }
    // From now on waitForInput waits like a socket with nothing arriving: for `ns`, whatever
    // time-out the loop asks, until a batch is queued, an answer is due or the loop's wake
    // descriptor turns readable (0: the transport cannot be waited on, as at first).
    void waitLikeASocket(int64_t ns) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waitNs_ = ns;
        }
        arrived_.notify();  // a wait under the old setting ends
    }
    // Waits for input that the loop's wake descriptor ended.
    uint64_t wokenWaits() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return wokenWaits_;
    }
    // The loop is in a wait for input now (or about to block in it), with its wake cleared.
    bool waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }
    bool waitForInput(int wakeDescriptor, int64_t) override {
        int64_t ns = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ns = waitNs_;
            if (ns == 0) {
                return false;
            }
            if (!batches_.empty() || !late_.empty()) {
                return true;
            }
            waiting_ = true;
        }
        std::array<pollfd, 2> watched{
            {{arrived_.descriptor(), POLLIN, 0}, {wakeDescriptor, POLLIN, 0}}};
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                               static_cast<long>(ns % 1'000'000'000)};
        ::ppoll(watched.data(), wakeDescriptor >= 0 ? 2 : 1, &timeout, nullptr);
        arrived_.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ = false;
        if ((watched[1].revents & POLLIN) != 0) {
            ++wokenWaits_;
        }
        return true;
    }
    void setResponder(Responder responder, Answer answer = Answer::now, unsigned latePolls = 3) {
        std::lock_guard<std::mutex> lock(mutex_);
        responder_ = std::move(responder);
        answer_ = answer;
        latePolls_ = latePolls;
    }
    void setStatistics(IOProtoType_enum type, const IOStatistics& statistics) {
        std::lock_guard<std::mutex> lock(mutex_);
        (type == IOPROTO_UDP ? second_ : first_) = statistics;
    }
    // While held, every write waits inside the transport (as behind an instrument that stopped
    // reading) until released; polls go on meanwhile. A write gives up waiting after 30 s.
    void holdWrites(bool held) {
        {
            std::lock_guard<std::mutex> lock(holdMutex_);
            writesHeld_ = held;
        }
        holdChanged_.notify_all();
    }
    // Writes waiting in a hold now.
    unsigned heldWriters() const {
        std::lock_guard<std::mutex> lock(holdMutex_);
        return heldWriters_;
    }
    // Makes the next poll throw (for example a connection reset).
    void failNextPoll(std::function<void()> thrower) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::move(thrower);
    }

    std::vector<WrittenRequest> writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    uint64_t flushCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return flushes_;
    }
    uint64_t pollCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return polls_;
    }
    std::vector<std::pair<bool, uint64_t>> keepAlives() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keepAlives_;
    }

    void poll(std::vector<Seq_t>& first, std::vector<Seq_t>& second) override {
        std::function<void()> failure;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++polls_;
            failure.swap(failure_);
            served_.clear();
            if (failure == nullptr) {
                for (auto it = late_.begin(); it != late_.end();) {
                    if (it->first <= polls_) {
                        served_.push_back(std::move(it->second));
                        it = late_.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (!batches_.empty()) {
                    for (auto& record : batches_.front()) {
                        served_.push_back(std::move(record));
                    }
                    batches_.pop_front();
                }
                for (const ScriptedRecord& record : served_) {
                    Seq_t seq;
                    seq.data = record.payload.data();
                    seq.length = record.payload.size();
                    seq.address = record.address;
                    seq.id = record.id;
                    seq.flags = record.flags;
                    seq.timeStamp = record.timeStamp;
                    (record.second ? second : first).push_back(seq);
                }
            }
        }
        if (failure) {
            failure();
        }
    }

    IOStatistics getStatistics(IOProtoType_enum type) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return type == IOPROTO_UDP ? second_ : first_;
    }

    void write(uint32_t address, RequestMode_enum mode, uint32_t count, std::vector<uint8_t>& data,
               uint16_t id) override {
        {
            std::unique_lock<std::mutex> hold(holdMutex_);
            ++heldWriters_;
            holdChanged_.wait_for(hold, std::chrono::seconds(30), [&] { return !writesHeld_; });
            --heldWriters_;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back(WrittenRequest{address, mode, count, data, id, false});
        if (id == 0 || !responder_ || answer_ == Answer::never) {
            return;
        }
        ScriptedRecord answer;
        if (!responder_(writes_.back(), answer)) {
            return;
        }
        answer.id = id;
        answer.address |= kSeqAddressAnswer;
        const uint64_t due = polls_ + (answer_ == Answer::late ? latePolls_ : 1);
        late_.emplace_back(due, std::move(answer));
        arrived_.notify();
    }

    void flushWrites() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++flushes_;
        if (!writes_.empty()) {
            writes_.back().flushed = true;
        }
    }
    bool isReadIdle() override { return true; }
    uint32_t getSerial() const override { return serial_; }
    void keepAlive(bool alive, uint64_t timestamp) override {
        std::lock_guard<std::mutex> lock(mutex_);
        keepAlives_.emplace_back(alive, timestamp);
    }

  private:
    const uint32_t serial_;
    mutable std::mutex mutex_;
    std::deque<std::vector<ScriptedRecord>> batches_;
    std::vector<ScriptedRecord> served_;  // payloads of the last poll's records
    std::vector<std::pair<uint64_t, ScriptedRecord>> late_;
    std::vector<WrittenRequest> writes_;
    std::vector<std::pair<bool, uint64_t>> keepAlives_;
    IOStatistics first_;
    IOStatistics second_;
    Responder responder_;
    Answer answer_ = Answer::now;
    unsigned latePolls_ = 3;
    std::function<void()> failure_;
    mutable std::mutex holdMutex_;  // guards the hold; never held with mutex_
    std::condition_variable holdChanged_;
    bool writesHeld_ = false;
    unsigned heldWriters_ = 0;
    uint64_t polls_ = 0;
    uint64_t flushes_ = 0;
    int64_t waitNs_ = 0;
    uint64_t wokenWaits_ = 0;
    bool waiting_ = false;
    LoopWake arrived_;  // a batch or an answer came: a waiting poll goes on
};

// Ends a test's long waits for input when it leaves, however it leaves, so that the device
// thread stops at once.
class ShortWaitsAtExit {
  public:
    explicit ShortWaitsAtExit(ScriptedIODevice& io) : io_(io) {}
    ~ShortWaitsAtExit() { io_.waitLikeASocket(0); }
    ShortWaitsAtExit(const ShortWaitsAtExit&) = delete;
    ShortWaitsAtExit& operator=(const ShortWaitsAtExit&) = delete;

  private:
    ScriptedIODevice& io_;
};

}  // namespace talvo::test
