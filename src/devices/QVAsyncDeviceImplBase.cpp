/*
 * Implements the device-side logic that the instrument and the server pseudo-device share. Path
 * look-ups resolve through pathIndex into the node map, and subscriptions are expanded there into
 * per-address calls on a session. Values set through the ServerNodeHost setters become
 * ChangeRecords, which the device thread later hands to every session. On each pass the device
 * thread serves waiting value requests, fans source-node changes into each session's collected
 * copies, flushes the change records and services the sessions. New sessions travel between a
 * client thread and the device thread through sessionFlagMutex_, requestCondition_ and the
 * newSession_ slot.
 */
#include "devices/QVAsyncDeviceImplBase.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/NodeTypedAccess.h"

namespace talvo::impl {

QVAsyncDeviceImplBase::QVAsyncDeviceImplBase(std::string name, ThreadExceptionRelay* relay)
    : QVBaseImpl(std::move(name), relay) {}

// Iterates the copy returned by sessionList, so sessionsLock_ is not held while each session
// cancels its read.
QVAsyncDeviceImplBase::~QVAsyncDeviceImplBase() {
    QV_LOG(status) << "Device destructor called, cancelling any pending session operations.";
    // No client thread may stay blocked on a device that is going away.
    for (const auto& session : sessionList()) {
        session->cancelRead();
    }
}

// The listing goes through the virtual makeListNodesCondition. The base version returns a plain
// ListNodesConditionBase, so a subclass changes which nodes are listed by overriding that one
// method.
std::string QVAsyncDeviceImplBase::listNodes(const std::string& path, uint32_t flags) {
    const std::string expression = listingExpression(path);
    const std::shared_ptr<ListNodesConditionBase> condition = makeListNodesCondition(expression);
    return listNodePaths(nodes, expression, flags, *condition);
}

std::shared_ptr<ListNodesConditionBase> QVAsyncDeviceImplBase::makeListNodesCondition(
    const std::string&) {
    return std::make_shared<ListNodesConditionBase>();
}

// findAddress throws for a path that is not in the index. This function adds the second case: a
// path that is indexed but has no node in the map.
NodeMap::iterator QVAsyncDeviceImplBase::getEmptyLookupIter(const std::string& path) {
    const uint32_t address = findAddress(pathIndex, path);
    auto node = nodes.find(address);
    if (node == nodes.end()) {
        QV_THROW(QVNotFoundException("The path " + path + " does not exist."));
    }
    return node;
}

NodeMap::iterator QVAsyncDeviceImplBase::lookupPath(const std::string& path) {
    return getEmptyLookupIter(upperCasePath(path));
}

// The flag check runs without the lock because a node's identity fields never change after the
// tree is built. The value is cloned under nodeLock_, so the caller gets a private copy and not
// the live node.
std::shared_ptr<NodeBase> QVAsyncDeviceImplBase::getVirtualNode(const std::string& path) {
    const std::shared_ptr<NodeBase>& node = lookupPath(path)->second;
    if ((node->flags & NODEFLAG_WRITEONLY) != 0) {
        QV_THROW(QVTimeoutException("Node is a write only node."));
    }
    std::lock_guard<std::recursive_mutex> lock(nodeLock_);
    return std::shared_ptr<NodeBase>(node->cloneNode());
}

// A path containing '*' is turned into a pattern that must match the whole index entry, and every
// match is unsubscribed. Unlike subscribePaths, this applies no raw-prefix filter. A plain path
// unsubscribes the node itself or its whole subtree.
void QVAsyncDeviceImplBase::unsubscribe(const std::string& path, SessionDataImpl& session) {
    const std::string upper = upperCasePath(path);
    if (upper.find('*') != std::string::npos) {
        const PathPattern pattern = wildcardToRegex(upper, true);
        for (const auto& entry : pathIndex) {
            if (pattern.fullMatch(entry.first)) {
                session.unsubscribeAddress(entry.second);
            }
        }
        return;
    }
    forEachSubtreeNode(pathIndex, upper,
                       [&](uint32_t address) { session.unsubscribeAddress(address); });
}

void QVAsyncDeviceImplBase::subscribePaths(const std::string& path, SessionDataImpl& session,
                                           const std::string& rawPrefix) {
    const std::string upper = upperCasePath(path);
    if (upper.find('*') == std::string::npos) {
        forEachSubtreeNode(pathIndex, upper, [&](uint32_t address) { session.subscribe(address); });
        return;
    }
    const PathPattern pattern = wildcardToRegex(upper, true);
    const bool requestUnderRaw = upper.compare(0, rawPrefix.size(), rawPrefix) == 0;
    for (const auto& entry : pathIndex) {
        const bool entryUnderRaw = entry.first.compare(0, rawPrefix.size(), rawPrefix) == 0;
        if (entryUnderRaw == requestUnderRaw && pattern.fullMatch(entry.first)) {
            session.subscribe(entry.second);
        }
    }
}

std::shared_ptr<NodeBase> QVAsyncDeviceImplBase::lookupNode(const std::string& path) {
    return getEmptyLookupIter(path)->second;
}

// The steps happen in a fixed order under nodeLock_: store the value, run the callback, then take
// the copy. The recorded copy therefore shows any change the callback made. The recursive lock
// lets the callback set other nodes of this device, and recordChange takes changeMutex_ only after
// nodeLock_, which keeps the declared lock order.
void QVAsyncDeviceImplBase::setNodeDouble(const std::shared_ptr<NodeBase>& node, double value) {
    std::lock_guard<std::recursive_mutex> lock(nodeLock_);
    node->setDouble(value, currentTimestamp.load());
    node->runChangeCallback();
    recordChange(node->address, kChangeKindValue, node->cloneShared(), 0);
}

void QVAsyncDeviceImplBase::setNodeString(const std::shared_ptr<NodeBase>& node,
                                          const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(nodeLock_);
    node->setString(text, currentTimestamp.load());
    node->runChangeCallback();
    recordChange(node->address, kChangeKindValue, node->cloneShared(), 0);
}

// This only appends the record. Sessions see it after the device thread's next flushChangeRecords.
void QVAsyncDeviceImplBase::recordChange(uint32_t address, uint32_t kind,
                                         std::shared_ptr<NodeBase> copy, uint32_t tag) {
    std::lock_guard<std::mutex> lock(changeMutex_);
    changeRecords_.push_back(ChangeRecord{address, kind, std::move(copy), tag});
}

// The method runs on the device thread and answers the plain get requests of every session.
void QVAsyncDeviceImplBase::serveValueRequests() {
    for (const auto& session : sessions) {
        // Most passes find nothing waiting: no lock for them.
        if (!session->requestWaiting.load()) {
            continue;
        }
        std::unique_lock<std::mutex> request(session->requestLock);
        // The flag is checked again under requestLock because the requester may have timed out and
        // cleared it meanwhile. Requests carrying a reference are left to other code.
        if (!session->requestWaiting || session->requestHasReference) {
            continue;
        }
        auto node = nodes.find(session->requestAddress);
        if (node == nodes.end()) {
            // The requester's prefilled result and requestWaiting flag stay as they are until its
            // wait times out.
            continue;  // stays pending; the requester times out
        }
        {
            std::lock_guard<std::recursive_mutex> lock(nodeLock_);
            session->requestResult = node->second->cloneShared();
        }
        session->requestWaiting = false;
        // The lock is released before the notify, so the woken client does not block at once on
        // requestLock.
        request.unlock();
        session->requestCondition.notify_all();
    }
}

// For every non-empty changed node, each session that collects that address gets a fresh clone in
// place of its old one. The device's own node then takes the value, unless it is the very same
// object, and the source's pending state is cleared. Sessions not collecting the address receive
// nothing from this step.
void QVAsyncDeviceImplBase::distributeChanges(NodeMap& from) {
    std::lock_guard<std::recursive_mutex> lock(nodeLock_);
    for (auto& entry : from) {
        const std::shared_ptr<NodeBase>& changed = entry.second;
        if (!changed || changed->isEmpty()) {
            continue;
        }
        for (const auto& session : sessions) {
            auto collected = session->collecting.find(entry.first);
            if (collected == session->collecting.end()) {
                continue;
            }
            std::shared_ptr<NodeBase> copy = changed->cloneShared();
            // The fresh copy answers what the replaced node still owed.
            takeOverAsyncReplies(*collected->second, *copy);
            collected->second = std::move(copy);
        }
        auto own = nodes.find(entry.first);
        if (own != nodes.end() && own->second != changed) {
            own->second->assignFrom(*changed);
        }
        changed->clearPending();
    }
}

void QVAsyncDeviceImplBase::flushChangeRecords() {
    std::vector<ChangeRecord> records;
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        // The records are swapped out under the lock and delivered outside it, so setters on other
        // threads are never blocked by the delivery. Each session receives every record in the
        // order it was recorded.
        records.swap(changeRecords_);
    }
    for (const ChangeRecord& record : records) {
        for (const auto& session : sessions) {
            session->queueChange(record);
        }
    }
}

void QVAsyncDeviceImplBase::serviceSessions(int64_t nowNs, uint64_t timestamp) {
    bool zombie = false;
    for (const auto& session : sessions) {
        session->swapBuffers(nowNs, timestamp);
        // use_count 1 means only the sessions vector still holds the session, because every client
        // has dropped it.
        if (session.use_count() == 1) {
            QV_LOG(debug) << "found Zombie!";
            zombie = true;
        }
    }
    bool requested = false;
    {
        std::lock_guard<std::mutex> lock(sessionFlagMutex_);
        requested = sessionRequested_;
    }
    // Dropped sessions are not removed while a session request is pending; a later pass removes
    // them.
    if (zombie && !requested) {
        std::size_t before = 0;
        std::size_t after = 0;
        {
            std::lock_guard<std::mutex> lock(sessionsLock_);
            before = sessions.size();
            sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                          [](const std::shared_ptr<SessionDataImpl>& session) {
                                              return session.use_count() == 1;
                                          }),
                           sessions.end());
            after = sessions.size();
        }
        QV_LOG(status) << "Cleaned up session vector from " << before << " to " << after
                       << " sessions.";
    }
    if (requested) {
        {
            std::lock_guard<std::mutex> lock(sessionFlagMutex_);
            // The flag is checked again under the mutex because a client that timed out clears it
            // under this same mutex. That way no session is made for a request nobody waits for
            // any more. publishNewSession then runs with sessionFlagMutex_ held.
            if (sessionRequested_) {
                sessionRequested_ = false;
                serveSessionRequests();
                sessionReady_ = true;
            }
        }
        requestCondition_.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// sessionRequestMutex_ lets only one client at a time create a session. The wait lasts while
// sessionReady_ is false, and it ends early if stopWaiting returns true or after
// requestTimeoutSeconds.
QVAsyncDeviceImplBase::SessionRequestOutcome QVAsyncDeviceImplBase::requestNewSession(
    const std::function<bool()>& stopWaiting) {
    std::lock_guard<std::mutex> serial(sessionRequestMutex_);
    std::unique_lock<std::mutex> lock(sessionFlagMutex_);
    // The slot is emptied before the request is posted, under the lock the device thread
    // answers under, so neither a stale session nor a notification can be taken for this one.
    newSession_.reset();
    sessionReady_ = false;
    sessionRequested_ = true;
    wakeDeviceThread();
    SessionRequestOutcome outcome;
    outcome.result = waitForRequest(
        lock, requestCondition_, [&] { return !sessionReady_; },
        [&] { return requestTimeoutSeconds.load(); }, stopWaiting);
    // waitForRequest hands the lock back held, so taking newSession_ and clearing both flags
    // happen under sessionFlagMutex_. A device thread that reaches its check only afterwards finds
    // nothing requested.
    outcome.session = std::move(newSession_);
    newSession_.reset();
    sessionRequested_ = false;
    sessionReady_ = false;
    return outcome;
}

// The session is added to sessions before it becomes the answer, so it is already serviced by the
// time the client receives it.
void QVAsyncDeviceImplBase::publishNewSession(std::shared_ptr<SessionDataImpl> session) {
    {
        std::lock_guard<std::mutex> lock(sessionsLock_);
        sessions.push_back(session);
    }
    newSession_ = std::move(session);  // under sessionFlagMutex_, held by serviceSessions
}

void QVAsyncDeviceImplBase::wakeWaitingReaders() {
    for (const auto& session : sessionList()) {
        session->releaseWaitingReader();
    }
}

// Returns a copy made under sessionsLock_, so callers on any thread can iterate it without holding
// the lock.
std::vector<std::shared_ptr<SessionDataImpl>> QVAsyncDeviceImplBase::sessionList() const {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    return sessions;
}

// The next value wraps from 0xFFFF to 1. For example, a stored 0xFFFF is returned and 1 is stored
// in its place, so 0 is never handed out.
uint16_t QVAsyncDeviceImplBase::nextReference() {
    std::lock_guard<std::mutex> lock(referenceMutex_);
    const uint16_t reference = nextReferenceValue_;
    nextReferenceValue_ = reference == 0xFFFF ? 1 : static_cast<uint16_t>(reference + 1);
    return reference;
}

}  // namespace talvo::impl
