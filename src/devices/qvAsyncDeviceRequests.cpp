// Requests of client session threads into an instrument's device thread: sessions, gets, sets,
// syncs, vector writes and raw register access. Each runs on the calling client thread; where
// the answer comes from the instrument it fills the session's request slot and waits for the
// device thread's data loop to complete it.
#include <algorithm>
#include <type_traits>

#include "devices/DeviceConnect.h"
#include "devices/ListNodesConditionDevice.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/IODeviceBase.h"

namespace talvo::impl {

namespace {

// Paths of the scaling nodes every new session subscribes and reads, with the block that must be
// present (none: always).
struct ScalingPath {
    // Appended to the root built from the device name, so each entry names one scaling node of
    // this instrument.
    const char* path;
    // The feature whose instanceCount must be non-zero for the path to be used; it is not
    // consulted when `always` is set.
    DeviceBase::Feature_enum block;
    bool always;
};
// createSession walks this table in order, subscribing and reading each path. The demodulator
// scaling is taken for every device; the others only when the instrument reports at least one
// instance of their block.
constexpr ScalingPath kScalingPaths[] = {
    {"/RAW/SCALING/DEMODS", DeviceBase::DEMODRNG, true},
    {"/RAW/SCALING/BOXCARS", DeviceBase::BOX, false},
    {"/RAW/SCALING/PIDS", DeviceBase::PID, false},
    {"/RAW/SCALING/AUXINS", DeviceBase::AUXINRNG, false},
};

// Addresses kServerNodeBase to kServerNodeBase + 15 are the server-held demodulator sample nodes.
// get answers them from demodulator records rather than from records at their own address.
constexpr uint32_t kDemodSampleNodeCount = 16;

}  // namespace

// setValue compares this prefix byte for byte against the upper-cased request path and against
// pathIndex keys. Its exact form decides which wildcard entries a set can reach.
std::string qvAsyncDeviceImpl::rawPrefix() const {
    return "/" + upperCasePath(device->getDeviceName()) + "/RAW";
}

// The device thread writes nodes under this same lock, so the clone is a consistent copy that the
// caller can read without holding it.
std::shared_ptr<NodeBase> qvAsyncDeviceImpl::cloneOwnNode(const NodeBase& node) const {
    std::lock_guard<std::recursive_mutex> lock(nodeLock());
    return std::shared_ptr<NodeBase>(node.cloneNode());
}

std::shared_ptr<ListNodesConditionBase> qvAsyncDeviceImpl::makeListNodesCondition(
    const std::string& path) {
    return std::make_shared<ListNodesConditionDevice>(path, device->getDeviceName());
}

void qvAsyncDeviceImpl::subscribe(const std::string& path, SessionDataImpl& session) {
    subscribePaths(path, session, rawPrefix());
}

void qvAsyncDeviceImpl::flushWrites() {
    device->flushDevice();
}

void qvAsyncDeviceImpl::writeRaw(const std::string& path, const std::vector<uint32_t>& words) {
    const std::shared_ptr<NodeBase>& node = lookupPath(path)->second;
    // Virtual nodes exist only on the server, so a raw write to one is dropped without error.
    if ((node->flags & NODEFLAG_VIRTUAL) != 0) {
        return;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(words.size() * 4);
    // Each word goes out least significant byte first: 0x11223344 becomes the bytes 44 33 22 11.
    for (uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<uint8_t>(word >> shift));
        }
    }
    // Reference 0 and no request slot: no client waits for a confirmation of this write.
    device->writeDevice(node->address, REQUEST_WRITE, 0, bytes, 0);
}

void qvAsyncDeviceImpl::requestRead(const std::string& path, uint32_t count) {
    const std::shared_ptr<NodeBase>& node = lookupPath(path)->second;
    if ((node->flags & NODEFLAG_VIRTUAL) != 0) {
        return;
    }
    // Only asks the instrument for `count` words. The answer comes back as a record in the device
    // thread's loop, and no caller waits for it here.
    device->writeDevice(node->address, REQUEST_READ, count, {}, 0);
}

std::shared_ptr<SessionDataImpl> qvAsyncDeviceImpl::createSession() {
    QV_LOG(debug) << "Creating new session.";
    // Waits for the device thread to run serveSessionRequests and publish a session. The predicate
    // ends the wait early once the thread is no longer alive.
    SessionRequestOutcome outcome = requestNewSession([this] { return !isAlive(); });
    std::shared_ptr<SessionDataImpl> session;
    // Thread end is checked before the outcome, so a wait cut short by the thread's exit is
    // reported as an exit, not as a time-out.
    if (threadEnded()) {
        QV_LOG(error) << "Thread exited during session creation.";
    } else if (outcome.result != RequestWaitResult::served) {
        QV_LOG(error) << "Timeout during session creation.";
    } else if (!outcome.session) {
        QV_LOG(error) << "Session creation failed.";
    } else {
        session = std::move(outcome.session);
    }
    if (!session) {
        return session;
    }
    // A failing scaling subscription or read is only logged. The caller still receives the
    // session, possibly without all of its scaling values.
    try {
        const std::string root = "/" + upperCasePath(device->getDeviceName());
        for (const ScalingPath& scaling : kScalingPaths) {
            if (!scaling.always && device->instanceCount(scaling.block) == 0) {
                continue;
            }
            subscribe(root + scaling.path, *session);
            getAsync(root + scaling.path, *session, 0);
        }
        QV_LOG(debug) << "Subscribed to new session.";
    } catch (const QVException& e) {
        QV_LOG(error) << "Error during session initial subscribe. " << e.what();
    }
    return session;
}

void qvAsyncDeviceImpl::serveSessionRequests() {
    // Runs on the device thread. The node tree is copied under the node lock, so the new session
    // starts from one snapshot of every node.
    NodeMap copies;
    {
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        device->cloneNodes(copies);
        for (auto& entry : copies) {
            // Instrument nodes keep what cloneNodes copied; only virtual nodes take the
            // server-held value. Every virtual node gets the current timestamp, even one missing
            // from `nodes`.
            if ((entry.second->flags & NODEFLAG_VIRTUAL) == 0) {
                continue;
            }
            // The session starts with the server-held values.
            auto own = nodes.find(entry.first);
            if (own != nodes.end()) {
                entry.second->assignFrom(*own->second);
            }
            entry.second->setTimestamp(currentTimestamp.load());
        }
    }
    // The creation time comes from the device's timing clock, so tests that replace the clock see
    // their own time.
    auto session = std::make_shared<SessionDataImpl>(std::move(copies), timing_.now());
    // A reader that begins to wait, a subscription and a queued request are work for this
    // thread: each ends the loop's wait at once.
    session->wakeDevice = [wake = wake_] { wake->notify(); };
    publishNewSession(std::move(session));
}

void qvAsyncDeviceImpl::getAsync(const std::string& path, SessionDataImpl& session, uint32_t tag) {
    const std::shared_ptr<NodeBase>& node = lookupPath(path)->second;
    // Stream nodes are not read by request: the call returns without queuing anything.
    if ((node->flags & NODEFLAG_STREAM) != 0) {
        return;
    }
    // A virtual node queues a request with no instrument reference. An instrument node queues a
    // read under a fresh reference, and both wake the device thread.
    if ((node->flags & NODEFLAG_VIRTUAL) != 0) {
        session.queueRequest(node->address, tag);
        wakeDeviceThread();
        return;
    }
    session.queueDeviceRead(nextReference(), node->address, tag);
    wakeDeviceThread();
}

void qvAsyncDeviceImpl::waitForAnswer(SessionDataImpl& session, std::unique_lock<std::mutex>& lock,
                                      const std::string& timeoutText, const std::string& exitText) {
    // The time-out is read from the session on each wait. The third predicate lets the wait end as
    // soon as the device thread has ended.
    const RequestWaitResult result = waitForRequest(
        lock, session.requestCondition, [&] { return session.requestWaiting.load(); },
        [&] { return session.readTimeout.load(); }, [this] { return threadEnded(); });
    if (result == RequestWaitResult::served) {
        return;
    }
    // On any unserved result the slot is marked not waiting and a pending gating reset (only sync
    // sets one) is cancelled before the exception leaves.
    session.requestWaiting = false;
    session.resetGating = false;
    if (threadEnded()) {
        // The slot holds what the request started with, not an answer: no stale success.
        QV_LOG(warning) << exitText;
        QV_THROW(QVIOException(exitText));
    }
    QV_THROW(QVIOException(timeoutText));
}

std::shared_ptr<NodeBase> qvAsyncDeviceImpl::singleRequest(SessionDataImpl& session,
                                                           const std::function<bool()>& fill,
                                                           const std::function<void()>& send,
                                                           const std::string& timeoutText,
                                                           const std::string& exitText) {
    // requestOrder is held for the whole request, so one session's requests run one after another.
    // requestLock is held only while filling and while waiting.
    std::lock_guard<std::mutex> order(session.requestOrder);
    bool sending = false;
    {
        std::lock_guard<std::mutex> lock(session.requestLock);
        sending = fill();
        // requestWaiting is set after fill, under the same lock, so the device thread never sees a
        // waiting slot whose address or reference are only partly set.
        session.requestWaiting = true;
    }
    // The device thread is woken before the send, so a request that needs no instrument read
    // (sending false) is served without waiting for the loop's pause.
    wakeDeviceThread();
    if (sending) {
        // Without the request lock: the device thread keeps serving every session while this
        // write waits for the instrument. An answer that comes before the wait is not lost: the
        // slot was filled first.
        try {
            send();
        } catch (...) {
            // A failed send leaves no waiting slot behind. The slot is cleared under the lock
            // before the exception is rethrown, so later requests of this session start clean.
            std::lock_guard<std::mutex> lock(session.requestLock);
            session.requestWaiting = false;
            session.resetGating = false;
            throw;
        }
    }
    std::unique_lock<std::mutex> lock(session.requestLock);
    waitForAnswer(session, lock, timeoutText, exitText);
    // The result is copied out while requestLock is still held: the lock is released only after
    // the return value is built.
    return session.requestResult;
}

std::shared_ptr<NodeBase> qvAsyncDeviceImpl::getSampleSync(uint32_t requestAddress,
                                                           uint32_t nodeAddress) {
    // The request lives in this stack frame. Once the wait returns, it is erased from
    // sampleRequests under sampleMutex before any return or throw, so the list never holds a dead
    // entry.
    SampleRequest request;
    request.requestAddress = requestAddress;
    request.nodeAddress = nodeAddress;
    std::unique_lock<std::mutex> lock(sampleMutex);
    sampleRequests.push_back(&request);
    // Kept equal to "sampleRequests is not empty", and written only under sampleMutex.
    samplesPending = true;
    wakeDeviceThread();
    const RequestWaitResult result = waitForRequest(
        lock, request.answered, [&] { return request.pending; },
        [&] { return requestTimeoutSeconds.load(); }, [this] { return threadEnded(); });
    sampleRequests.erase(std::find(sampleRequests.begin(), sampleRequests.end(), &request));
    samplesPending = !sampleRequests.empty();
    if (result == RequestWaitResult::served) {
        return request.answer;
    }
    if (threadEnded()) {
        QV_LOG(warning) << "Thread exited during get.";
        QV_THROW(QVIOException("Thread exited during get."));
    }
    // Sample gets report a time-out as QVTimeoutException; single requests throw QVIOException for
    // both time-out and thread exit.
    QV_THROW(QVTimeoutException("Timeout during get."));
}

std::shared_ptr<NodeBase> qvAsyncDeviceImpl::get(const std::string& path,
                                                 SessionDataImpl& session) {
    const std::shared_ptr<NodeBase>& node = lookupPath(path)->second;
    if ((node->flags & NODEFLAG_WRITEONLY) != 0) {
        QV_THROW(QVInternalException("Node is a write only node."));
    }
    const uint32_t address = node->address;
    // A demodulator sample node waits for the next demodulator record: for example, node
    // kServerNodeBase + 3 waits on kDemodRecordAddress and receives its own sample from that
    // record.
    if (address >= kServerNodeBase && address < kServerNodeBase + kDemodSampleNodeCount) {
        return getSampleSync(kDemodRecordAddress, address);
    }
    // Nodes flagged for sample gets wait for the next record at their own address and take it into
    // themselves.
    if ((node->flags & NODEFLAG_SAMPLEGET) != 0) {
        return getSampleSync(address, address);
    }
    // Computed outside fill because send needs it. `reference` is likewise captured by reference,
    // set in fill and read by send, which runs afterwards.
    const uint32_t words = node->valueWordCount();
    uint16_t reference = 0;
    return singleRequest(
        session,
        [&] {
            session.requestAddress = address;
            session.resetGating = false;
            bool answered = false;
            {
                std::lock_guard<std::recursive_mutex> nodeGuard(nodeLock());
                session.requestResult = std::shared_ptr<NodeBase>(node->cloneNode());
                // A node that already has a value, or a virtual node, is answered from this clone.
                // Its reference stays 0, no read is sent, and the client still waits for the
                // device thread to mark the slot served.
                answered = node->hasValue() || (node->flags & NODEFLAG_VIRTUAL) != 0;
            }
            reference = answered ? 0 : nextReference();
            session.requestHasReference = !answered;
            session.requestReference = reference;
            return !answered;
        },
        [&] { device->writeDevice(address, REQUEST_READ, words, {}, reference); },
        "Timeout during get on path: " + path, "Thread exited during get.");
}

template <class Value>
Value qvAsyncDeviceImpl::setValue(const std::string& path, const Value& value, bool sync,
                                  SessionDataImpl& session) {
    const std::string upper = upperCasePath(path);
    // A wildcard path is expanded against every indexed path.
    if (upper.find('*') != std::string::npos) {
        // Path order; the first refusal ends the walk, earlier nodes keep their values.
        const PathPattern pattern = wildcardToRegex(upper, true);
        const std::string raw = rawPrefix();
        // A pattern that starts with the raw prefix walks only raw entries; any other pattern
        // walks only the rest. So a non-raw wildcard can never reach a raw register.
        const bool requestUnderRaw = upper.compare(0, raw.size(), raw) == 0;
        for (const auto& entry : pathIndex) {
            const bool entryUnderRaw = entry.first.compare(0, raw.size(), raw) == 0;
            if (entryUnderRaw == requestUnderRaw && pattern.fullMatch(entry.first)) {
                set(entry.first, value, sync, session);
            }
        }
        // Wildcard and virtual sets return an empty value (an empty string or 0.0), never a
        // read-back.
        return Value();
    }
    const std::shared_ptr<NodeBase>& node = getEmptyLookupIter(upper)->second;
    if ((node->flags & NODEFLAG_READONLY) != 0) {
        QV_THROW(QVReadOnlyException("The path " + upper + " is read-only."));
    }
    // Virtual nodes are set on the server alone; nothing is written to the instrument.
    if ((node->flags & NODEFLAG_VIRTUAL) != 0) {
        if constexpr (std::is_same<Value, std::string>::value) {
            setNodeString(node, value);
        } else {
            setNodeDouble(node, value);
        }
        return Value();
    }
    std::vector<uint8_t> bytes;
    {
        // The node's conversion reads the device's scaling state, which the device thread
        // writes under the same lock.
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        std::unique_ptr<NodeBase> clone = node->cloneNode();
        if constexpr (std::is_same<Value, std::string>::value) {
            clone->setString(value, 0);
        } else {
            clone->setDouble(value, 0);
        }
        // Only the pending value is serialized from the clone. The shared node itself is not
        // changed by this conversion.
        clone->serializePending(bytes, globalState);
    }
    // An unsynchronized set is a plain write with reference 0 and returns without any
    // confirmation.
    if (!sync) {
        device->writeDevice(node->address, REQUEST_WRITE, 0, bytes, 0);
        return Value();
    }
    uint16_t reference = 0;
    const std::shared_ptr<NodeBase> confirmed = singleRequest(
        session,
        [&] {
            reference = nextReference();
            session.requestAddress = node->address;
            session.requestHasReference = true;
            session.resetGating = false;
            session.requestReference = reference;
            // If no answer arrives, this starting clone is never returned: waitForAnswer throws on
            // both time-out and thread exit.
            session.requestResult = cloneOwnNode(*node);
            return true;
        },
        [&] { device->writeDevice(node->address, REQUEST_WRITE, 0, bytes, reference); },
        "Timeout during sync set.", "Thread exited during sync set.");
    if constexpr (std::is_same<Value, std::string>::value) {
        return Value();
    } else {
        // A synchronized double set returns the value in the answered slot, not the value that was
        // requested.
        return confirmed->getDouble();
    }
}

std::string qvAsyncDeviceImpl::set(const std::string& path, const std::string& value, bool sync,
                                   SessionDataImpl& session) {
    return setValue(path, value, sync, session);
}

double qvAsyncDeviceImpl::set(const std::string& path, double value, bool sync,
                              SessionDataImpl& session) {
    return setValue(path, value, sync, session);
}

void qvAsyncDeviceImpl::sync(SessionDataImpl& session) {
    // A sync is a referenced read of the STATUS block's first node. Its answer marks that the
    // instrument has handled every write sent before it.
    const uint32_t address = device->baseAddress(DeviceBase::STATUS);
    auto found = nodes.find(address);
    if (found == nodes.end()) {
        QV_THROW(QVNotFoundException("The status node of " + getKey() + " does not exist."));
    }
    const std::shared_ptr<NodeBase>& node = found->second;
    const uint32_t words = node->valueWordCount();
    // A zero-length read would carry no answer to wait for, so it is refused before any slot is
    // filled.
    if (words == 0) {
        QV_THROW(QVIOException("The sync request length is zero."));
    }
    uint16_t reference = 0;
    singleRequest(
        session,
        [&] {
            reference = nextReference();
            session.requestAddress = address;
            // Only sync asks for a gating reset; get and set clear the flag.
            session.resetGating = true;
            session.requestHasReference = true;
            session.requestReference = reference;
            session.requestResult = cloneOwnNode(*node);
            return true;
        },
        [&] { device->writeDevice(address, REQUEST_READ, words, {}, reference); },
        "Timeout during sync", "Thread exited during sync");
}

void qvAsyncDeviceImpl::vectorWrite(const std::string& path, uint64_t totalElements,
                                    uint64_t blockOffset, uint32_t blockElements,
                                    uint8_t vectorElementType, const uint8_t* data) {
    const std::string upper = upperCasePath(path);
    // Wildcards are refused before any lookup, so no node is touched.
    if (upper.find('*') != std::string::npos) {
        QV_THROW(QVInternalException("Vector writes to wildcard paths are not supported."));
    }
    const std::shared_ptr<NodeBase>& node = getEmptyLookupIter(upper)->second;
    if (!node->isVector()) {
        QV_THROW(QVInternalException("The path " + upper + " doesn't support vector writes."));
    }
    if ((node->flags & NODEFLAG_READONLY) != 0) {
        QV_THROW(QVReadOnlyException("The path " + upper + " is read-only."));
    }
    std::vector<uint8_t> bytes;
    // A virtual vector is assembled on the server with the current timestamp. Its change callback
    // and change record run only when serializeVector reports that the last block is in.
    if ((node->flags & NODEFLAG_VIRTUAL) != 0) {
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        if (node->serializeVector(bytes, totalElements, blockOffset, blockElements,
                                  vectorElementType, data, currentTimestamp.load())) {
            node->runChangeCallback();
            recordChange(node->address, kChangeKindValue, node->cloneShared(), 0);
        }
        return;
    }
    bool complete = false;
    {
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        // Instrument vectors are serialized with timestamp 0; the node lock is released before the
        // possibly slow device write.
        complete = node->serializeVector(bytes, totalElements, blockOffset, blockElements,
                                         vectorElementType, data, 0);
    }
    // Every block is written, including blocks before the last one.
    device->writeDevice(node->address, REQUEST_VECTORBLOCK, 0, bytes, 0);
    // Blocks before the last return here. Only the completing block runs the change callback and
    // the read-back.
    if (!complete) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        node->runChangeCallback();
    }
    // The read-back (count 0) is skipped for nodes flagged NOREADBACK.
    if ((node->flags & NODEFLAG_NOREADBACK) == 0) {
        device->writeDevice(node->address, REQUEST_READ, 0, {}, 0);
    }
}

}  // namespace talvo::impl
