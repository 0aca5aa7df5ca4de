#pragma once
// SessionDataImpl: one client's session on one device. The device's thread collects the client's
// subscribed node data into it and hands it over double-buffered; the client's thread reads it
// out and waits in it for answers of the device thread. Made on the device thread, shared by the
// device implementation (its session vector) and the client (its session list).
//
// Node data of the session moves: device node -> `collecting` (device thread) -> `ready` at the
// next hand-over (device thread, only while a reader waits) -> the reader's map (`read`).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/ChangeRecord.h"
#include "foundation/SteadyClock.h"
#include "nodes/GlobalState.h"
#include "nodes/NodeRegistry.h"

namespace talvo {

class qvAsyncDevice;

class SessionDataImpl : public std::enable_shared_from_this<SessionDataImpl> {
  public:
    // A value request (kind 0) or a change notice (kind 1) for the device thread.
    struct Request {
        uint32_t address = 0;
        uint32_t kind = 0;
        uint32_t tag = 0;
    };
    // An asynchronous read of a device node queued for the device thread.
    struct DeviceRead {
        uint16_t reference = 0;
        uint32_t address = 0;
        uint32_t tag = 0;
    };
    // A device read sent and not yet answered.
    struct InFlightRead {
        uint32_t address = 0;
        std::shared_ptr<NodeBase> node;
        uint32_t tag = 0;
    };

    // On the device's thread: the session's own copy of every node of the device.
    explicit SessionDataImpl(NodeMap copies, int64_t nowNs = steadyNowNs());
    ~SessionDataImpl();
    SessionDataImpl(const SessionDataImpl&) = delete;
    SessionDataImpl& operator=(const SessionDataImpl&) = delete;

    void setDevice(const std::shared_ptr<qvAsyncDevice>& owner);
    // Empty once the device object is gone.
    std::shared_ptr<qvAsyncDevice> getDevice() const;

    // Client thread: waits for a hand-over and swaps it into `out` (the map given in comes back
    // to the session for reuse). Returns at once, leaving `out` as it is, when the device is gone
    // or finished or its implementation went away. QVIOException "Timeout during read." after
    // `readTimeout` seconds without a hand-over.
    void read(NodeMap& out);
    // Client thread: asks for the device's next hand-over without waiting for it, unless data
    // is already waiting. A client that reads several devices asks all of them first, so their
    // hand-overs run side by side and its reads wait for the slowest device, not for the sum.
    void requestHandOver();

    // Any thread (the callers of the device's subscribe, unsubscribe and getAsync).
    // An address of which the session has no node copy is not subscribed.
    void subscribe(uint32_t address);
    void unsubscribeAddress(uint32_t address);
    void queueRequest(uint32_t address, uint32_t tag);
    void queueDeviceRead(uint16_t reference, uint32_t address, uint32_t tag);

    // Device thread.
    void queueChange(const ChangeRecord& record);
    // One pass: hands the collected data over when a reader waits, else empties the collecting
    // buffer once the poll-lag deadline has passed; then starts collecting new subscriptions.
    void swapBuffers(int64_t nowNs, uint64_t timestamp);
    // A sync answered at `gate`: the stream samples stamped at or before it leave the collecting
    // buffer and the ready buffer, so that no sample older than the sync reaches the client
    // after its answer. Takes readLock.
    void dropSamplesUpTo(uint64_t gate);
    // Appends one 4- or 8-byte value as device data to the collected node of the address.
    void injectValue32(uint32_t address, const void* value, GlobalState* state, uint64_t timestamp);
    void injectValue64(uint32_t address, const void* value, GlobalState* state, uint64_t timestamp);

    // Releases a reader for good: the device is going away (its implementation's destructor).
    void cancelRead();
    // Releases a waiting reader once with the ready map as it is (the device disconnected).
    void releaseWaitingReader();

    // Configuration, set before the session is shared.
    double pollLagLimit = 5.0;        // seconds the device thread waits for a reader
    std::atomic<int> readTimeout{8};  // seconds of every client wait on this session
    // Called on a client thread that hands the device thread work (a reader begins to wait, a
    // request or subscription is queued), for a device thread that sleeps until it has work.
    // Empty: the device thread finds the work in its next pass.
    std::function<void()> wakeDevice;

    // Device thread only.
    NodeMap collecting;
    TimeStampGatingState gatingState;
    std::map<uint16_t, InFlightRead> inFlightReads;

    // Guarded by readLock (with readCondition). Lock order: requestLock, then readLock, then
    // dataLock.
    std::mutex readLock;
    NodeMap ready;
    std::atomic<bool> readerWaiting{false};  // also read by the device thread without the lock
    bool dataReady = false;
    bool cancelled = false;
    std::condition_variable readCondition;

    // Guarded by dataLock; the hand-over takes readLock first, then dataLock.
    std::mutex dataLock;
    NodeMap nodeCopies;
    NodeMap subscriptions;  // address -> the node copy of that address
    bool cleanupPending = false;
    std::vector<Request> requests;
    std::atomic<bool> subscriptionsAdded{false};

    // Guarded by deviceReadLock.
    std::mutex deviceReadLock;
    bool deviceReadsPending = false;
    std::vector<DeviceRead> deviceReads;

    // The single-value request slot, guarded by requestLock (with requestCondition). Filled by a
    // waiting client thread, answered by the device thread. The client holds requestLock only to
    // fill the slot and while waiting on the condition, never across a write to the instrument,
    // so the device thread never waits behind a client's I/O; requestOrder keeps one request at
    // a time. requestWaiting is written under requestLock; the device thread reads it first
    // without the lock and takes the lock only for a pending request.
    std::mutex requestOrder;  // held by a client thread for its whole request; never by the device
    std::mutex requestLock;
    uint32_t requestAddress = 0;
    bool requestHasReference = false;  // answered by a device reply with requestReference
    std::atomic<bool> requestWaiting{false};
    bool resetGating = false;  // a sync: its reply re-arms gatingState
    uint16_t requestReference = 0;
    std::shared_ptr<NodeBase> requestResult;
    std::condition_variable requestCondition;

  private:
    void wake() const;
    // A reader waits: the collected data goes over to it in three steps under readLock and
    // dataLock, then the reader is woken.
    void handOver(int64_t nowNs, uint64_t timestamp);
    // `ready` becomes a mirror of `collecting`: the collected data moves into it.
    void mirrorCollecting();
    // The queued value requests and change notices are answered with the current value of the
    // node copy, stamped `timestamp`, in place of what `ready` holds for the node.
    void answerRequests(uint64_t timestamp);
    // Nodes no longer subscribed leave `collecting` once their data and replies are out.
    void dropUnsubscribed();
    void emptyCollecting(int64_t nowNs);
    void collectNewSubscriptions();
    void injectValue(uint32_t address, const void* value, uint64_t length, GlobalState* state,
                     uint64_t timestamp);
    int64_t nextDeadline(int64_t nowNs) const;

    mutable std::mutex deviceMutex_;  // guards device_
    std::weak_ptr<qvAsyncDevice> device_;
    int64_t swapDeadline_;          // device thread only
    uint32_t forcedSwapCount_ = 0;  // device thread only
};

}  // namespace talvo
