/*
 * Carries one client's node data from the device thread to the client thread. A client thread that
 * calls read or requestHandOver sets readerWaiting and wakes the device thread. In its next
 * swapBuffers pass the device thread moves `collecting` into `ready` under readLock and then
 * dataLock, answers the queued requests and signals readCondition. When no reader comes before the
 * poll-lag deadline, it instead rebuilds `collecting` from the subscriptions. Any thread can queue
 * subscriptions, requests and change notices under dataLock; they take effect at the device
 * thread's next pass.
 */
#include "devices/SessionDataImpl.h"

#include <sstream>
#include <typeinfo>

#include "devices/RequestWait.h"
#include "devices/qvAsyncDevice.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/NodeTypedAccess.h"

namespace talvo {

namespace {

std::shared_ptr<NodeBase> shareClone(const NodeBase& node) {
    return std::shared_ptr<NodeBase>(node.cloneNode());
}

// A collected node that still owes asynchronous replies to the client is kept whole, or the
// client's tagged request would never be answered.
bool owesReplies(NodeBase& node) {
    return hasAsyncReplies(node);
}

}  // namespace

SessionDataImpl::SessionDataImpl(NodeMap copies, int64_t nowNs)
    : nodeCopies(std::move(copies)), swapDeadline_(0) {
    // Members are initialised before this body runs, so the first deadline uses the default
    // pollLagLimit of 5 s; configuration set after construction only affects later deadlines.
    swapDeadline_ = nextDeadline(nowNs);
}

SessionDataImpl::~SessionDataImpl() = default;

int64_t SessionDataImpl::nextDeadline(int64_t nowNs) const {
    // Seconds become whole microseconds, then nanoseconds, so any fraction below a microsecond is
    // dropped; 5.0 gives 5,000,000 µs, which adds 5,000,000,000 ns to nowNs.
    const auto micros = static_cast<uint64_t>(pollLagLimit * 1000000.0);
    return nowNs + static_cast<int64_t>(micros * 1000);
}

void SessionDataImpl::setDevice(const std::shared_ptr<qvAsyncDevice>& owner) {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    device_ = owner;
}

std::shared_ptr<qvAsyncDevice> SessionDataImpl::getDevice() const {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    // Empty once the device object is destroyed, since only a weak reference is kept.
    return device_.lock();
}

void SessionDataImpl::read(NodeMap& out) {
    {
        // Not kept over the wait, so the device can go away while a reader waits.
        const std::shared_ptr<qvAsyncDevice> owner = getDevice();
        if (!owner || owner->isFinished()) {
            return;
        }
    }
    std::unique_lock<std::mutex> lock(readLock);
    if (cancelled) {
        return;
    }
    // Every new request for a hand-over wakes the device thread once.
    if (!readerWaiting.exchange(true)) {
        wake();
    }
    // Data can already be waiting, left by an earlier hand-over or by releaseWaitingReader; it is
    // taken without waiting.
    if (!dataReady) {
        const impl::RequestWaitResult result = impl::waitForRequest(
            lock, readCondition, [&] { return !dataReady && !cancelled; },
            [&] { return readTimeout.load(); });
        if (result == impl::RequestWaitResult::timedOut) {
            // readerWaiting stays set: the next pass hands over anyway for the next read.
            QV_THROW(QVIOException("Timeout during read."));
        }
        // The wait can end without data only through cancelRead, which sets cancelled and clears
        // readerWaiting.
        if (!dataReady) {
            return;  // cancelled
        }
    }
    dataReady = false;
    // A swap, not a copy: the caller's previous map becomes `ready`, and mirrorCollecting reuses
    // its matching nodes at the next hand-over.
    out.swap(ready);
}

void SessionDataImpl::requestHandOver() {
    std::lock_guard<std::mutex> lock(readLock);
    // With data waiting, a further hand-over would overwrite what is ready.
    if (!cancelled && !dataReady && !readerWaiting.exchange(true)) {
        wake();
    }
}

void SessionDataImpl::wake() const {
    if (wakeDevice) {
        wakeDevice();
    }
}

void SessionDataImpl::subscribe(uint32_t address) {
    {
        std::lock_guard<std::mutex> lock(dataLock);
        auto copy = nodeCopies.find(address);
        if (copy == nodeCopies.end()) {
            return;
        }
        // The same shared node copy is stored, not a clone; collectNewSubscriptions clones it into
        // `collecting` after the next hand-over.
        subscriptions[address] = copy->second;
    }
    // Set after dataLock is released; swapBuffers clears the flag with exchange and collects every
    // subscription that has no collecting node yet.
    subscriptionsAdded = true;
    wake();
}

void SessionDataImpl::unsubscribeAddress(uint32_t address) {
    {
        std::lock_guard<std::mutex> lock(dataLock);
        subscriptions.erase(address);
        // The collecting node stays until the next hand-over, when dropUnsubscribed removes it
        // once its data and replies are out.
        cleanupPending = true;
    }
    wake();
}

void SessionDataImpl::queueRequest(uint32_t address, uint32_t tag) {
    {
        std::lock_guard<std::mutex> lock(dataLock);
        requests.push_back(Request{address, kChangeKindValueRequest, tag});
    }
    wake();
}

void SessionDataImpl::queueDeviceRead(uint16_t reference, uint32_t address, uint32_t tag) {
    std::lock_guard<std::mutex> lock(deviceReadLock);
    // No wake follows; deviceReadsPending marks the queue as non-empty.
    deviceReads.push_back(DeviceRead{reference, address, tag});
    deviceReadsPending = true;
}

void SessionDataImpl::queueChange(const ChangeRecord& record) {
    std::lock_guard<std::mutex> lock(dataLock);
    auto copy = nodeCopies.find(record.address);
    if (copy != nodeCopies.end() && record.node) {
        // The change goes into the session's own copy, which answerRequests clones later; the
        // notice is queued even without a copy or node, and answerRequests then skips it.
        record.node->moveDataTo(*copy->second);
    }
    requests.push_back(Request{record.address, kChangeKindValue, 0});
}

void SessionDataImpl::swapBuffers(int64_t nowNs, uint64_t timestamp) {
    // The hand-over runs before new subscriptions are collected, so a node subscribed since the
    // last pass first enters `collecting` after this hand-over.
    if (readerWaiting.load()) {
        handOver(nowNs, timestamp);
    } else if (swapDeadline_ < nowNs) {
        emptyCollecting(nowNs);
    }
    if (subscriptionsAdded.exchange(false)) {
        collectNewSubscriptions();
    }
}

void SessionDataImpl::handOver(int64_t nowNs, uint64_t timestamp) {
    {
        // Lock order readLock, then dataLock, as in the header; taking them in the other order
        // against a client could deadlock.
        std::lock_guard<std::mutex> readGuard(readLock);
        std::lock_guard<std::mutex> dataGuard(dataLock);
        mirrorCollecting();
        answerRequests(timestamp);
        if (cleanupPending) {
            dropUnsubscribed();
            cleanupPending = false;
        }
        dataReady = true;
        readerWaiting = false;
        swapDeadline_ = nextDeadline(nowNs);
    }
    // Notified after both locks are released, so the woken reader does not block on readLock.
    readCondition.notify_one();
    // Resetting the count lets the next run of forced swaps log its three warnings again.
    forcedSwapCount_ = 0;
}

void SessionDataImpl::mirrorCollecting() {
    // A node of `ready` is reused when it is the same node (a map of another session's device
    // may have come back in a read).
    auto target = ready.begin();
    // A single merge walk that relies on both maps iterating in ascending address order: with
    // ready {3,5,9} and collecting {5,7}, 3 is erased, 5 is reused, 7 is inserted before 9, and 9
    // is erased after the loop.
    for (auto& entry : collecting) {
        const uint32_t address = entry.first;
        NodeBase& collected = *entry.second;
        while (target != ready.end() && target->first < address) {
            target = ready.erase(target);
        }
        if (target == ready.end() || target->first != address) {
            target = ready.emplace_hint(target, address, shareClone(collected));
        } else if (!target->second || target->second->path != collected.path) {
            target->second = shareClone(collected);
        }
        try {
            collected.moveDataTo(*target->second);
        } catch (const std::bad_cast&) {
            target->second = shareClone(collected);
            collected.moveDataTo(*target->second);
        }
        if (collected.responseFlag) {
            // An unsubscribed node is flagged; dropUnsubscribed, which handOver calls after this,
            // then removes it.
            cleanupPending = true;
        }
        ++target;
    }
    ready.erase(target, ready.end());
}

void SessionDataImpl::answerRequests(uint64_t timestamp) {
    for (const Request& request : requests) {
        auto copy = nodeCopies.find(request.address);
        if (copy == nodeCopies.end()) {
            continue;
        }
        if (request.kind == kChangeKindValue) {
            // A subscription made since the last pass has no collecting node until after this
            // hand-over; a change to it (another client's set right after the subscribe) would
            // otherwise be lost, the node being made from the already changed copy.
            if (collecting.find(request.address) == collecting.end() &&
                subscriptions.find(request.address) == subscriptions.end()) {
                // A change to an address that is neither collected nor subscribed is dropped; no
                // answer is made for it.
                continue;
            }
        } else if (request.kind != kChangeKindValueRequest) {
            continue;
        }
        std::shared_ptr<NodeBase> answer = shareClone(*copy->second);
        // The answer is a clone of the copy stamped with the pass's timestamp, so the client sees
        // the current value, not the collected samples.
        answer->setTimestamp(timestamp);
        answer->pushCurrent();
        auto replaced = ready.find(request.address);
        if (replaced != ready.end()) {
            // The answer replaces the node, not the replies the node still owes.
            try {
                // A bad_cast between differing node types is ignored, and the answer replaces the
                // node regardless.
                takeOverAsyncReplies(*replaced->second, *answer);
            } catch (const std::bad_cast&) {
            }
            replaced->second = answer;
        } else {
            ready.emplace(request.address, answer);
        }
        // Tag 0 asks for no asynchronous reply; change notices never queue one.
        if (request.kind == kChangeKindValueRequest && request.tag != 0) {
            answer->queueAsyncReply(request.tag);
        }
    }
    // Every request, skipped or answered, is consumed in this pass.
    requests.clear();
}

void SessionDataImpl::dropUnsubscribed() {
    for (auto it = collecting.begin(); it != collecting.end();) {
        NodeBase& node = *it->second;
        // A subscribed node stays collected; clearing its flag undoes an earlier unsubscribe mark
        // after a resubscribe.
        if (subscriptions.find(it->first) != subscriptions.end()) {
            node.clearResponseFlag();
            ++it;
            continue;
        }
        // A scope node still missing segments keeps its entry until its wave is whole.
        node.setResponseFlag();
        // The flag is read back rather than assumed, because setResponseFlag does not always set
        // it.
        if (node.responseFlag && !owesReplies(node)) {
            it = collecting.erase(it);
        } else {
            ++it;
        }
    }
}

void SessionDataImpl::emptyCollecting(int64_t nowNs) {
    // Only the first three forced swaps since the last hand-over log a warning; the count keeps
    // rising without further logging.
    if (forcedSwapCount_ < 3) {
        std::ostringstream limit;
        limit << pollLagLimit;
        QV_LOG(warning) << "Executed a buffer swap. This may cause buffer data loss. "
                        << "This warning is triggered if the user poll loop is not fast enough "
                           "(Once within "
                        << limit.str() << "s).";
    }
    ++forcedSwapCount_;
    {
        std::lock_guard<std::mutex> lock(dataLock);
        // Each subscribed address keeps its collecting node with its pending data cleared, unless
        // it owes replies, or gets a fresh clone of the copy. An unsubscribed node survives only
        // while it owes replies, and every other collected node is dropped.
        NodeMap rebuilt;
        for (const auto& subscribed : subscriptions) {
            auto kept = collecting.find(subscribed.first);
            if (kept == collecting.end()) {
                rebuilt.emplace(subscribed.first, shareClone(*subscribed.second));
                continue;
            }
            if (!owesReplies(*kept->second)) {
                kept->second->clearPending();
            }
            rebuilt.emplace(kept->first, kept->second);
        }
        for (const auto& entry : collecting) {
            if (rebuilt.find(entry.first) == rebuilt.end() && owesReplies(*entry.second)) {
                rebuilt.emplace(entry.first, entry.second);
            }
        }
        collecting.swap(rebuilt);
    }
    swapDeadline_ = nextDeadline(nowNs);
}

void SessionDataImpl::collectNewSubscriptions() {
    std::lock_guard<std::mutex> lock(dataLock);
    for (const auto& subscribed : subscriptions) {
        if (collecting.find(subscribed.first) == collecting.end()) {
            // Only missing addresses are cloned; a node already collected keeps its data.
            collecting.emplace(subscribed.first, shareClone(*subscribed.second));
        }
    }
}

void SessionDataImpl::dropSamplesUpTo(uint64_t gate) {
    // `collecting` is read without a lock because only the device thread uses it; `ready` needs
    // readLock.
    for (auto& entry : collecting) {
        talvo::dropSamplesUpTo(*entry.second, gate);
    }
    std::lock_guard<std::mutex> lock(readLock);
    for (auto& entry : ready) {
        // Entries can be null; they are skipped.
        if (entry.second) {
            talvo::dropSamplesUpTo(*entry.second, gate);
        }
    }
}

void SessionDataImpl::injectValue(uint32_t address, const void* value, uint64_t length,
                                  GlobalState* state, uint64_t timestamp) {
    auto node = collecting.find(address);
    // Addresses that are not collected and a null state are ignored without notice.
    if (node == collecting.end() || state == nullptr) {
        return;
    }
    Seq_t record;
    record.data = static_cast<const uint8_t*>(value);
    record.length = length;
    record.address = address;
    record.timeStamp = static_cast<int64_t>(timestamp);
    // The record points into the caller's value, so that value must stay valid during the append.
    node->second->append(record, *state, gatingState);
}

void SessionDataImpl::injectValue32(uint32_t address, const void* value, GlobalState* state,
                                    uint64_t timestamp) {
    injectValue(address, value, 4, state, timestamp);
}

void SessionDataImpl::injectValue64(uint32_t address, const void* value, GlobalState* state,
                                    uint64_t timestamp) {
    injectValue(address, value, 8, state, timestamp);
}

void SessionDataImpl::cancelRead() {
    {
        std::lock_guard<std::mutex> lock(readLock);
        // cancelled is never reset: every later read and requestHandOver returns at once.
        cancelled = true;
        readerWaiting = false;
    }
    // notify_all, not notify_one, because more than one reader can be waiting.
    readCondition.notify_all();
}

void SessionDataImpl::releaseWaitingReader() {
    {
        std::lock_guard<std::mutex> lock(readLock);
        // Nothing happens when no reader waits, so no stale dataReady is left for a later read.
        if (!readerWaiting) {
            return;
        }
        // The reader then swaps out `ready` as it stands, which can hold data from an earlier
        // hand-over.
        dataReady = true;
        readerWaiting = false;
    }
    readCondition.notify_one();
}

}  // namespace talvo
