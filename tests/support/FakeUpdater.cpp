/*
 * Stands in for the updater on a Boost.Interprocess message queue. service() drains every waiting
 * request and records its reply-queue name and command. It pairs each request with the next
 * scripted answer and sends each answer that is due at the caller's `now` to the queue the request
 * named. The script, the pending answers, the recorded requests and the stop flag share one mutex,
 * so the test thread, a FakeUpdaterClock or the thread from startThread() may call in.
 */
#include "support/FakeUpdater.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/interprocess/ipc/message_queue.hpp>

namespace talvo::test {

namespace ipc = boost::interprocess;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kMessageSize = 512;
constexpr std::size_t kCommandOffset = 64;

// The process id and the counter keep names apart across parallel test processes and across fakes
// in one process, so Queue's create_only open meets no live queue.
std::string uniqueQueueName() {
    static std::atomic<unsigned> counter{0};
    return "talvoTestUpdater-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
}

std::string zeroEnded(const uint8_t* data, std::size_t size) {
    const void* end = std::memchr(data, 0, size);
    return std::string(reinterpret_cast<const char*>(data),
                       end ? static_cast<const uint8_t*>(end) - data : size);
}

// Without raw bytes the reply is the 8-byte result word in host byte order, then the text, padded
// with zeros or cut to answer.size; with size 4 only the result's first 4 bytes are sent.
std::vector<uint8_t> replyBytes(const UpdaterAnswer& answer) {
    if (!answer.raw.empty()) {
        return answer.raw;
    }
    std::vector<uint8_t> bytes(std::max<std::size_t>(answer.size, 8), 0);
    std::memcpy(bytes.data(), &answer.result, 8);
    std::memcpy(bytes.data() + 8, answer.text.data(),
                std::min(answer.text.size(), bytes.size() - 8));
    bytes.resize(answer.size);
    return bytes;
}

}  // namespace

struct FakeUpdater::Queue {
    Queue(const std::string& name, std::size_t capacity)
        : queue(ipc::create_only, name.c_str(), capacity, kMessageSize) {}
    ipc::message_queue queue;
};

FakeUpdater::FakeUpdater(std::size_t capacity) : name_(uniqueQueueName()) {
    ipc::message_queue::remove(name_.c_str());
    queue_ = std::make_unique<Queue>(name_, capacity);
}

FakeUpdater::~FakeUpdater() {
    // The thread is joined before the queue goes, as its service() calls use queue_.
    stopThread();
    queue_.reset();
    ipc::message_queue::remove(name_.c_str());
}

void FakeUpdater::script(UpdaterAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(answer));
}

void FakeUpdater::service(milliseconds now) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t buffer[kMessageSize];
    ipc::message_queue::size_type received = 0;
    unsigned int priority = 0;
    while (queue_->queue.try_receive(buffer, sizeof buffer, received, priority)) {
        UpdaterRequest request;
        request.bytes.assign(buffer, buffer + received);
        // A message of 64 bytes or fewer yields only a reply-queue name and an empty command.
        request.replyQueue = zeroEnded(buffer, std::min<std::size_t>(received, kCommandOffset));
        if (received > kCommandOffset) {
            request.command = zeroEnded(buffer + kCommandOffset, received - kCommandOffset);
        }
        request.at = now;
        UpdaterAnswer answer;
        // An empty script yields the default answer: result 0, empty text, no delay, 512 bytes. A
        // silent answer is still used up from the script.
        if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
        }
        if (!answer.silent) {
            pending_.push_back({request.replyQueue, answer, now + answer.delay});
        }
        requests_.push_back(std::move(request));
        taken_.notify_all();
    }
    // A request taken at 100 ms with a 50 ms delay stays pending at 149 and is sent at 150.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        const std::vector<uint8_t> bytes = replyBytes(it->answer);
        try {
            // The reply queue is opened for each answer; try_send drops the answer without
            // blocking when that queue is full.
            ipc::message_queue reply(ipc::open_only, it->replyQueue.c_str());
            reply.try_send(bytes.data(), bytes.size(), 0);
        } catch (const ipc::interprocess_exception&) {
            // The client is gone; a real updater would drop the answer as well.
        }
        it = pending_.erase(it);
    }
}

void FakeUpdater::startThread() {
    const auto start = std::chrono::steady_clock::now();
    thread_ = std::thread([this, start] {
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) {
                    return;
                }
            }
            service(
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start));
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
}

void FakeUpdater::stopThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<UpdaterRequest> FakeUpdater::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeUpdater::commands() const {
    std::vector<std::string> texts;
    for (const auto& request : requests()) {
        texts.push_back(request.command);
    }
    return texts;
}

bool FakeUpdater::waitForRequests(std::size_t count, milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false when fewer than `count` requests were taken before the timeout.
    return taken_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace talvo::test
