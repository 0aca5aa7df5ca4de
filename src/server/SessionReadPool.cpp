/*
 * Keeps up to thirteen reads queued on one connection over a pool of 1 MiB buffers, each tracked
 * as new, free, read pending, data ready or held. refill starts reads. process polls the io
 * service, moves finished reads from pending_ to ready_ in start order and feeds their bytes to
 * the framing engine. release frees held buffers once every message decoded from them is
 * processed.
 */
#include "server/SessionReadPool.h"

#include <utility>

#include "foundation/QVException.h"

namespace talvo {

SessionReadPool::SessionReadPool(std::shared_ptr<HandleTCPIP> connection)
    : connection_(std::move(connection)) {}

// Splits the queue into runs by buffer index and frees a run only when every message in it is
// processed, so one unprocessed message keeps its whole buffer held. Example: records on buffers
// 3, 3, 5 with the second one unprocessed free only buffer 5.
void SessionReadPool::release(SessionRequestQueue& queue, TemporaryBuffers& temporaries) {
    const std::size_t count = queue.size();
    std::size_t i = 0;
    while (i < count) {
        if (queue[i].isReleased()) {
            ++i;
            continue;
        }
        // A run of unreleased messages on one buffer. Released messages end a run: an index
        // may already belong to a new buffer while older records of it wait at the front.
        const uint16_t index = queue[i].bufferIndex;
        bool allProcessed = true;
        std::size_t j = i;
        while (j < count && !queue[j].isReleased() && queue[j].bufferIndex == index) {
            allProcessed = allProcessed && queue[j].isProcessed();
            ++j;
        }
        if (allProcessed) {
            if (index >= kTemporaryBufferBase) {
                temporaries.release(index);
            } else if (index < buffers_.size() && states_[index] == kHeld) {
                buffers_[index]->clear();
                states_[index] = kFree;
            }
            for (std::size_t k = i; k < j; ++k) {
                queue[k].flags |= kSeqReleased;
            }
        }
        i = j;
    }
    // Only the released prefix is popped, so released records behind an unreleased one wait until
    // it goes too.
    while (!queue.empty() && queue.front().isReleased()) {
        queue.pop_front();
    }
}

void SessionReadPool::refill() {
    // Free and new buffers are reused first, lowest index first; both loops stop once kReadTarget
    // + 1 reads are pending.
    for (std::size_t i = 0; i < buffers_.size() && pending_.size() <= kReadTarget; ++i) {
        if (states_[i] == kNew || states_[i] == kFree) {
            startRead(i);
        }
    }
    while (pending_.size() <= kReadTarget) {
        startRead(addBuffer());
    }
}

bool SessionReadPool::process(StateEngineRD_SessionRaw& engine, SessionRequestQueue& out,
                              boost::exception_ptr& readFailure) {
    readFailure = boost::exception_ptr();
    auto& io = connection_->ioService();
    // restart is needed so that poll runs handlers again after the io service has once run out of
    // work.
    io.restart();
    io.poll();

    // An unfinished front read stops collecting even when later reads are done, so the engine sees
    // bytes in stream order.
    while (!pending_.empty()) {
        const uint16_t index = pending_.front();
        ReadBuffer& buffer = *buffers_[index];
        if (!buffer.isFinished()) {
            break;
        }
        pending_.pop_front();
        try {
            // waitAsync raises the read's error; buffers already moved to ready_ are still decoded
            // below.
            buffer.waitAsync();
        } catch (...) {
            states_[index] = kFree;
            readFailure = boost::current_exception();
            break;
        }
        states_[index] = kDataReady;
        ready_.push_back(index);
    }

    // Only the last buffer is dropped, so indexes held in pending_, ready_ and the queue stay
    // valid.
    if (buffers_.size() > kShrinkLimit && (states_.back() == kFree || states_.back() == kNew)) {
        buffers_.pop_back();
        states_.pop_back();
    }

    while (!ready_.empty()) {
        const uint16_t index = ready_.front();
        ready_.pop_front();
        ReadBuffer& buffer = *buffers_[index];
        const std::size_t position = buffer.position();
        const StateEngineRD_SessionRaw::Result result =
            engine.process(buffer.data() + position, buffer.size() - position, index, out);
        // A buffer the engine keeps stays held until release; any other is cleared and can take
        // the next read.
        if (result.keepBuffer) {
            states_[index] = kHeld;
        } else {
            buffer.clear();
            states_[index] = kFree;
        }
        if (result.protocolError) {
            return false;
        }
    }
    return true;
}

bool SessionReadPool::readArrived() const {
    // Reads on one socket complete in the order they were started.
    return !ready_.empty() || (!pending_.empty() && buffers_[pending_.front()]->isFinished());
}

void SessionReadPool::startRead(std::size_t index) {
    buffers_[index]->readAsync(kBufferSize);
    states_[index] = kReadPending;
    pending_.push_back(static_cast<uint16_t>(index));
}

std::size_t SessionReadPool::addBuffer() {
    // Indexes from 0x8000 up name temporary buffers, so the pool may never reach that size.
    if (buffers_.size() >= kTemporaryBufferBase) {
        QV_THROW(QVIOInternalException("Too many read buffers (0x8000)."));
    }
    auto buffer = std::make_shared<ReadBuffer>();
    buffer->setHandle(connection_);
    buffer->setCapacity(kBufferSize);
    buffers_.push_back(std::move(buffer));
    states_.push_back(kNew);
    return buffers_.size() - 1;
}

}  // namespace talvo
