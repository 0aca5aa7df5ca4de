#pragma once
// QVAsyncDeviceImplBase: what the implementation of every device thread shares, the instrument's
// and the server pseudo-device's: the node maps and the path index, path look-up, listing,
// subscription, server-held node values, and the hand-over of changes, value requests and new
// sessions to the client sessions. Held by a qvAsyncDevice facade.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ChangeRecord.h"
#include "devices/NodePaths.h"
#include "devices/RequestWait.h"
#include "devices/SessionDataImpl.h"
#include "foundation/QVBaseImpl.h"
#include "nodes/NodeRegistry.h"
#include "nodes/NodeWrapper.h"

namespace talvo::impl {

class QVAsyncDeviceImplBase : public QVBaseImpl, public ServerNodeHost {
  public:
    QVAsyncDeviceImplBase(std::string name, ThreadExceptionRelay* relay);
    ~QVAsyncDeviceImplBase() override;

    // The device operations, called by the facade on the caller's thread.
    virtual std::string listNodes(const std::string& path, uint32_t flags);
    virtual std::string getKey() const = 0;
    virtual bool isConnected() const = 0;
    virtual std::shared_ptr<SessionDataImpl> createSession() = 0;
    virtual void subscribe(const std::string& path, SessionDataImpl& session) = 0;
    virtual void unsubscribe(const std::string& path, SessionDataImpl& session);
    virtual void writeRaw(const std::string& path, const std::vector<uint32_t>& words) = 0;
    virtual void requestRead(const std::string& path, uint32_t count) = 0;
    virtual void getAsync(const std::string& path, SessionDataImpl& session, uint32_t tag) = 0;
    virtual void flushWrites() = 0;
    virtual std::string set(const std::string& path, const std::string& value, bool sync,
                            SessionDataImpl& session) = 0;
    virtual double set(const std::string& path, double value, bool sync,
                       SessionDataImpl& session) = 0;
    virtual void vectorWrite(const std::string& path, uint64_t totalElements, uint64_t blockOffset,
                             uint32_t blockElements, uint8_t vectorElementType,
                             const uint8_t* data) = 0;
    virtual void sync(SessionDataImpl& session) = 0;
    virtual std::shared_ptr<NodeBase> get(const std::string& path, SessionDataImpl& session) = 0;
    // A snapshot of the node (identity and current value) taken on the caller's thread.
    virtual std::shared_ptr<NodeBase> getVirtualNode(const std::string& path);
    virtual std::shared_ptr<ListNodesConditionBase> makeListNodesCondition(const std::string& path);
    // Device thread: makes the requested session (publishNewSession).
    virtual void serveSessionRequests() = 0;
    // Any thread, after queueing work for the device thread (a request, a session): a device
    // thread that waits for input or work goes on at once. Nothing for a thread that never waits.
    virtual void wakeDeviceThread() {}

    // Look-ups; the index and the node map do not change after the tree is built. Both throw
    // QVNotFoundException: "Path P not found." (not indexed), "The path P does not exist."
    // (indexed without node). getEmptyLookupIter expects an upper-case path.
    NodeMap::iterator getEmptyLookupIter(const std::string& path);
    NodeMap::iterator lookupPath(const std::string& path);

    // ServerNodeHost: the setters store the value with currentTimestamp, run the node's change
    // callback on the calling thread and record the change for every session.
    std::shared_ptr<NodeBase> lookupNode(const std::string& path) override;
    void setNodeDouble(const std::shared_ptr<NodeBase>& node, double value) override;
    void setNodeString(const std::shared_ptr<NodeBase>& node, const std::string& text) override;
    void recordChange(uint32_t address, uint32_t kind, std::shared_ptr<NodeBase> copy,
                      uint32_t tag) override;

    // Device thread, from the run step.
    void serveValueRequests();
    void distributeChanges(NodeMap& from);
    void flushChangeRecords();
    void serviceSessions(int64_t nowNs, uint64_t timestamp);

    // Releases the client threads waiting in read on this device's sessions with what their
    // ready maps hold (the device disconnected).
    void wakeWaitingReaders();
    std::vector<std::shared_ptr<SessionDataImpl>> sessionList() const;

    // 1 to 0xFFFF, then 1 again; never 0.
    uint16_t nextReference();

    // Guards the node objects (values, samples, replies) of `nodes` and `sourceNodes`; see
    // below. Recursive: a change callback may set another node of its device.
    std::recursive_mutex& nodeLock() const { return nodeLock_; }

    // Session vector. Changed only on the device thread, under sessionsLock_; the device thread
    // reads it without the lock, every other thread with it.
    std::vector<std::shared_ptr<SessionDataImpl>> sessions;
    // Node path (upper case) to address and the device's node objects by address. Filled before
    // the thread runs (the pseudo-device) or in pre (an instrument), never changed afterwards, so
    // any thread may look paths up and read the nodes' identity without a lock.
    //
    // Node discipline: the node objects of `nodes` and `sourceNodes` carry no lock of their own.
    // Every read or write of their values, samples or replies, on any thread (a client's set or
    // getVirtualNode, the server thread's read of a setting, the device thread's appends and
    // fan-outs), is made while holding nodeLock(). Other threads never keep a reference to such a
    // node beyond that: they get cloneNode / cloneShared copies made under the lock. Lock order:
    // a session's requestOrder, then its requestLock, then nodeLock, then changeMutex; nothing
    // that holds nodeLock takes a session's readLock or dataLock. A client holds no lock of the
    // device thread's while it writes to the instrument (the I/O mutex aside, which the device
    // thread only tries).
    PathIndex pathIndex;
    NodeMap nodes;
    NodeMap sourceNodes;  // nodes changed outside the data path; fanned out by distributeChanges

    std::atomic<uint32_t> requestTimeoutSeconds{5};  // cross-thread requests without a session
    std::atomic<uint64_t> currentTimestamp{0};       // latest device (or server) time stamp

  protected:
    // The device's subscribe: a wildcard path reaches the matching index entries (under the raw
    // prefix exactly when the path lies there; an empty prefix hides nothing), a plain path the
    // node itself or else everything below it.
    void subscribePaths(const std::string& path, SessionDataImpl& session,
                        const std::string& rawPrefix);

    // Client side of a session creation: posts the request and waits for the device thread.
    struct SessionRequestOutcome {
        RequestWaitResult result = RequestWaitResult::timedOut;
        std::shared_ptr<SessionDataImpl> session;
    };
    // One creation at a time; stopWaiting is asked before every wait.
    SessionRequestOutcome requestNewSession(const std::function<bool()>& stopWaiting);

    // Device thread, in serveSessionRequests: stores the new session as the answer and adds it.
    void publishNewSession(std::shared_ptr<SessionDataImpl> session);

  private:
    mutable std::recursive_mutex nodeLock_;
    mutable std::mutex sessionsLock_;  // guards changes of `sessions` and other threads' reads

    std::mutex sessionRequestMutex_;  // held by a creating client thread for its whole request
    std::mutex sessionFlagMutex_;     // guards the three fields below, with requestCondition_
    bool sessionRequested_ = false;
    bool sessionReady_ = false;
    std::shared_ptr<SessionDataImpl> newSession_;
    std::condition_variable requestCondition_;

    std::mutex changeMutex_;  // guards changeRecords_
    std::vector<ChangeRecord> changeRecords_;

    std::mutex referenceMutex_;  // guards nextReferenceValue_
    uint16_t nextReferenceValue_ = 1;
};

}  // namespace talvo::impl
