#pragma once
// NodeBase: one setting or data stream of an instrument, or one node of the server's own tree,
// handled without knowing its value type. Node<T> (nodes/Node.h) is the one implementation.
//
// Threads. A node has no lock and no atomic field, on purpose: it sits on the streaming path.
// The rule that makes this safe:
//   - At any moment a node belongs to exactly one thread: the device thread for the device's node
//     maps and for a session's collecting map, the session thread for the nodes a session has
//     been handed (its ready map after a read, its answers). Only that thread reads or writes it.
//   - Node data crosses threads only through the owners' hand-over, never by sharing a live
//     node: a cloneShared copy made by the owning thread (change records, value answers, fan-out
//     copies), or moveDataTo / cloneShared between two nodes while the client session's
//     readLock and dataLock (or the device implementation's mutex for change records) are held.
//     After the hand-over the receiving side touches only the node it received.
//   - A node made by cloneShared may have several holders; they may read it, and one thread at a
//     time may write it while no other holder reads.
//   - A thread that wants the value of a node it does not own (for example the server thread
//     reading a setting of the server pseudo-device) asks the owner for a cloneShared copy made
//     under the owner's lock; it never reads the owner's node directly.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvo {

struct Seq_t;
struct GlobalState;
struct TimeStampGatingState;
class AbstractNodeVisitor;

// Node flags: the one definition of their bits. Given at registration, never changed.
constexpr uint32_t NODEFLAG_VIRTUAL = 0x1;         // value held by the server, not the device
constexpr uint32_t NODEFLAG_MULTIVALUE = 0x2;      // takes the first value of a block only
constexpr uint32_t NODEFLAG_STREAM = 0x4;          // stream: an async get queues nothing
constexpr uint32_t NODEFLAG_READONLY = 0x8;        // sets and vector writes are refused
constexpr uint32_t NODEFLAG_NOSETTING = 0x10;      // writable, but not listed as a setting
constexpr uint32_t NODEFLAG_WRITEONLY = 0x20;      // gets are refused
constexpr uint32_t NODEFLAG_SAMPLEGET = 0x40;      // a get sends a sample request
constexpr uint32_t NODEFLAG_SKIPONBACKLOG = 0x80;  // the data push skips it behind a backlog
constexpr uint32_t NODEFLAG_NOREADBACK = 0x200;    // no read request after a vector write
constexpr uint32_t NODEFLAG_BULKWRITE = 0x400;     // update writes use the bulk request mode
constexpr uint32_t NODEFLAG_SERVERVECTOR = 0x800;  // the server keeps a copy of written vectors

// A request answered by a pending sample, waiting until the client has received that sample.
struct AsyncReplyEntry {
    uint64_t timestamp = 0;  // time stamp of the answering sample
    uint32_t tag = 0;        // the tag the client gave the request
};

// A released asynchronous reply as the session sends it (24 bytes).
struct AsyncReplyRecord {
    uint64_t timestamp = 0;  // 0 here; the session writes its own time stamp
    uint64_t value = 0;      // time stamp of the answering sample
    uint16_t command = 6;
    uint16_t result = 0;
    uint32_t tag = 0;
};
static_assert(sizeof(AsyncReplyRecord) == 24, "the session sends the record as it is");

class NodeBase {
  public:
    using ChangeCallback = std::function<void(NodeBase&)>;

    // Reserve size of the pending list in samples, and the floor of the release rule.
    static constexpr uint64_t kMinBufferHint = 2048;
    // A run of low-use hand-overs longer than this many, over more than this time, halves the
    // buffer hint.
    static constexpr uint64_t kLowUseCountLimit = 10;
    static constexpr int64_t kLowUseSpanNs = 10'000'000'000;

    virtual ~NodeBase();

    NodeBase(const NodeBase&) = delete;
    NodeBase& operator=(const NodeBase&) = delete;

    // The 29 node operations, in this order; each is written once in Node<T>.
    virtual bool isVector() const = 0;
    virtual void acceptVisitor(AbstractNodeVisitor& visitor) = 0;
    // A copy with identity, current value and has-value flag; no samples, replies or callback.
    virtual std::unique_ptr<NodeBase> cloneNode() const = 0;
    // A new node that takes over the current value and has-value flag; this node keeps the
    // default value and has-value false.
    virtual std::unique_ptr<NodeBase> detachValue() = 0;
    // A shared copy with identity, callback, current value, has-value and the newest sample.
    virtual std::shared_ptr<NodeBase> cloneShared() const = 0;
    // Passes samples (by exchanging storage), replies, current value and has-value to a node of
    // the same type; throws std::bad_cast for another type, changing nothing.
    virtual void moveDataTo(NodeBase& target) = 0;
    virtual void pushCurrent() = 0;
    virtual uint64_t appendPredecoded(const Seq_t& record, uint32_t channel, GlobalState& state,
                                      TimeStampGatingState& gating) = 0;
    virtual uint64_t append(const Seq_t& record, GlobalState& state,
                            TimeStampGatingState& gating) = 0;
    virtual void queueAsyncReply(uint32_t tag) = 0;
    virtual void takeAsyncReplies(uint64_t sentTimestamp, std::vector<AsyncReplyRecord>& out) = 0;
    virtual bool isEmpty() const = 0;
    virtual bool hasValue() const = 0;
    virtual void clearPending() = 0;
    // Throws std::bad_cast for a node of another value type, changing nothing.
    virtual void assignFrom(const NodeBase& other) = 0;
    virtual void setDouble(double value, uint64_t timestamp) = 0;
    virtual void setString(const std::string& text, uint64_t timestamp) = 0;
    virtual void setTimestamp(uint64_t timestamp) = 0;
    virtual double getDouble() const = 0;
    virtual void serializePending(std::vector<uint8_t>& out, const GlobalState& state) const = 0;
    virtual void serializeCurrent(std::vector<uint8_t>& out, const GlobalState& state) const = 0;
    // One block of a client vector write; returns true for the block that completes it.
    virtual bool serializeVector(std::vector<uint8_t>& out, uint64_t totalElements,
                                 uint64_t blockOffset, uint32_t blockElements,
                                 uint8_t vectorElementType, const uint8_t* data,
                                 uint64_t timestamp) = 0;
    virtual uint32_t valueWordCount() const = 0;
    virtual bool allPendingSent() const = 0;
    virtual void setResponseFlag() = 0;
    virtual void clearResponseFlag() = 0;
    virtual bool isComplete() const = 0;
    virtual int32_t valueTypeCode() const = 0;

    // Calls the change callback with this node when one is set.
    void runChangeCallback();

    // Decides whether the sample storage that came back to this node in moveDataTo is freed,
    // and adapts bufferHint: storage above the hint is freed; more than kLowUseCountLimit
    // hand-overs in a row that moved less than an eighth of a raised hint, spread over more than
    // kLowUseSpanNs, halve the hint (not below kMinBufferHint) and free the storage. `nowNs` is
    // the steady clock in nanoseconds; the two-argument form reads it.
    bool shouldReleaseBuffer(uint64_t movedCount, uint64_t capacity);
    bool shouldReleaseBuffer(uint64_t movedCount, uint64_t capacity, int64_t nowNs);

    std::string path;
    uint32_t address = 0;  // device register address, or the server-side address
    uint32_t index = 0;    // channel or instance number
    uint32_t flags = 0;    // NODEFLAG_* bits
    uint32_t number = 0;   // registration order
    uint64_t bufferHint = kMinBufferHint;
    uint64_t lowUseCount = 0;
    int64_t lowUseSince = 0;
    bool responseFlag = false;  // an answer a client session waits for has arrived
    ChangeCallback changeCallback;

  protected:
    NodeBase(const std::string& path, uint32_t address, uint32_t index, uint32_t number,
             uint32_t flags);
    NodeBase(const std::string& path, uint32_t address, uint32_t index, uint32_t number,
             uint32_t flags, const ChangeCallback& callback);
};

// The text of the current value when the node is exactly a Node<StringDeviceAll>; otherwise
// (also for the text subclasses) a static empty text.
const std::string& nodeStringValue(const std::shared_ptr<NodeBase>& node);

}  // namespace talvo
