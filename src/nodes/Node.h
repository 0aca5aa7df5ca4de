#pragma once
// Node<T>: the node class of one value type T (nodes/ValueTypes.h). It holds the pending samples
// not yet handed on, the queue of asynchronous replies, the current value and the client send
// position. Threading rules: nodes/NodeBase.h.
//
// Layout of the definitions, one owner per file:
//   Node.h                    the class, construction, copies and hand-over (cloneNode,
//                             cloneShared, moveDataTo, detachValue, commitLastSample), sets
//                             (assignFrom, setDouble, setString) and the small queries
//   NodeAppend.inl            append, appendPredecoded (device data into samples)
//   NodeClientSerialize.inl   acceptVisitor (client data records; the visitor interface is
//                             declared through nodes/NodeVisitor.h)
//   NodeDeviceSerialize.inl   serializePending, serializeCurrent, serializeVector
//   VectorTransfer.h/.cpp     VectorWriteState, VectorBlockCursor
//   ValueSerialize.cpp        the value types' serialize members
// The three .inl files are included at the end of this header. A per-type specialisation of a
// member written there must be an explicit specialisation marked `inline`, e.g.
//   template <> inline uint64_t Node<uint32DeviceAll>::append(const Seq_t&, GlobalState&,
//                                                             TimeStampGatingState&) { ... }
// or be declared there and defined in a .cpp of the owner.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "nodes/GlobalState.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeVisitor.h"
#include "nodes/Seq.h"
#include "nodes/ValueTraits.h"
#include "nodes/ValueTypes.h"
#include "nodes/VectorTransfer.h"

namespace talvo {

template <class T>
class Node final : public NodeBase {
  public:
    using value_type = T;
    using Traits = ValueTraits<T>;

    // With a value (time stamp included); has-value stays false until data arrives or is set.
    Node(const std::string& path, uint32_t address, uint32_t index, uint32_t number, const T& value,
         uint32_t flags)
        : NodeBase(path, address, index, number, flags), current(value) {}
    Node(const std::string& path, uint32_t address, uint32_t index, uint32_t number, const T& value,
         uint32_t flags, const ChangeCallback& callback)
        : NodeBase(path, address, index, number, flags, callback), current(value) {}
    // With the type's default value.
    Node(const std::string& path, uint32_t address, uint32_t index, uint32_t number, uint32_t flags)
        : NodeBase(path, address, index, number, flags), current(Traits::defaultValue()) {}

    ~Node() override = default;

    bool isVector() const override { return std::is_same<T, VectorDeviceAll>::value; }
    void acceptVisitor(AbstractNodeVisitor& visitor) override;
    std::unique_ptr<NodeBase> cloneNode() const override;
    std::unique_ptr<NodeBase> detachValue() override;
    std::shared_ptr<NodeBase> cloneShared() const override;
    void moveDataTo(NodeBase& target) override;
    void pushCurrent() override;
    uint64_t appendPredecoded(const Seq_t& record, uint32_t channel, GlobalState& state,
                              TimeStampGatingState& gating) override;
    uint64_t append(const Seq_t& record, GlobalState& state, TimeStampGatingState& gating) override;
    void queueAsyncReply(uint32_t tag) override;
    void takeAsyncReplies(uint64_t sentTimestamp, std::vector<AsyncReplyRecord>& out) override;
    bool isEmpty() const override { return pending.empty(); }
    bool hasValue() const override { return hasValueFlag; }
    void clearPending() override { pending.clear(); }
    void assignFrom(const NodeBase& other) override;
    void setDouble(double value, uint64_t timestamp) override;
    void setString(const std::string& text, uint64_t timestamp) override;
    void setTimestamp(uint64_t timestamp) override;
    double getDouble() const override { return Traits::toDouble(newest()); }
    void serializePending(std::vector<uint8_t>& out, const GlobalState& state) const override;
    void serializeCurrent(std::vector<uint8_t>& out, const GlobalState& state) const override;
    bool serializeVector(std::vector<uint8_t>& out, uint64_t totalElements, uint64_t blockOffset,
                         uint32_t blockElements, uint8_t vectorElementType, const uint8_t* data,
                         uint64_t timestamp) override;
    uint32_t valueWordCount() const override { return Traits::wordCount; }
    bool allPendingSent() const override { return sentIndex >= pending.size(); }
    void setResponseFlag() override;
    void clearResponseFlag() override;
    bool isComplete() const override;
    int32_t valueTypeCode() const override { return Traits::typeCode; }

    // When samples are pending the current value becomes a copy of the newest; has-value is set.
    void updateCurrent() {
        if (!pending.empty()) {
            current = pending.back();
        }
        hasValueFlag = true;
    }

    // The newest pending sample, or the current value when none is pending.
    const T& newest() const { return pending.empty() ? current : pending.back(); }

    // Demodulator-sample nodes: the newest predecoded sample becomes the current value.
    void commitLastSample();

    // Vector nodes: the write state, created on first use.
    VectorWriteState& vectorState();

    std::vector<T> pending;  // oldest first
    std::deque<AsyncReplyEntry> asyncReplies;
    T current;                      // carries its own time stamp
    bool hasValueFlag = false;      // a value was received, set or copied in
    uint64_t sentIndex = 0;         // pending samples already written to the client
    bool responseDeferred = false;  // scope: response asked for mid-wave
    std::unique_ptr<VectorWriteState> vectorWriteState;  // vector nodes, on demand

  private:
    // Replaces the pending samples by one sample that also becomes the current value.
    void storeSingle(T&& value);
};

// ---------------------------------------------------------------------------------------------
// Copies and hand-over

template <class T>
std::unique_ptr<NodeBase> Node<T>::cloneNode() const {
    auto copy = std::make_unique<Node<T>>(path, address, index, number, current, flags);
    copy->hasValueFlag = hasValueFlag;
    return copy;
}

template <class T>
std::shared_ptr<NodeBase> Node<T>::cloneShared() const {
    auto copy =
        std::make_shared<Node<T>>(path, address, index, number, current, flags, changeCallback);
    copy->hasValueFlag = hasValueFlag;
    // A vector's pending samples are blocks of a transfer; one block alone means nothing.
    if (!std::is_same<T, VectorDeviceAll>::value && !pending.empty()) {
        copy->pending.push_back(pending.back());
    }
    return copy;
}

template <class T>
void Node<T>::moveDataTo(NodeBase& target) {
    Node<T>& other = dynamic_cast<Node<T>&>(target);  // std::bad_cast before any change
    if (&other == this) {
        return;
    }
    pending.swap(other.pending);
    if (shouldReleaseBuffer(other.pending.size(), pending.capacity())) {
        std::vector<T>().swap(pending);
    } else {
        pending.clear();
    }
    asyncReplies.swap(other.asyncReplies);
    other.hasValueFlag = hasValueFlag;
    other.current = current;
    other.sentIndex = 0;
}

template <class T>
std::unique_ptr<NodeBase> Node<T>::detachValue() {
    auto taken = std::make_unique<Node<T>>(path, address, index, number, flags);
    using std::swap;
    swap(taken->current, current);
    swap(taken->hasValueFlag, hasValueFlag);
    return taken;
}

template <class T>
void Node<T>::commitLastSample() {
    static_assert(std::is_same<T, SingleDemodDeviceVorn>::value,
                  "commitLastSample is an operation of demodulator-sample nodes");
    updateCurrent();
}

// ---------------------------------------------------------------------------------------------
// Samples, replies, time stamps

template <class T>
void Node<T>::pushCurrent() {
    pending.push_back(current);
}

// A vector value becomes one pending sample per device block of at most 1024 payload bytes.
template <>
inline void Node<VectorDeviceAll>::pushCurrent() {
    VectorBlockCursor cursor(current);
    while (cursor.more) {
        pending.emplace_back();
        VectorDeviceAll& block = pending.back();
        block.timestamp = current.timestamp;
        block.blockLength = static_cast<uint16_t>(cursor.writeNextBlock(block.block.data()));
    }
}

template <class T>
void Node<T>::queueAsyncReply(uint32_t tag) {
    if (!pending.empty()) {
        asyncReplies.push_back(AsyncReplyEntry{pending.back().timestamp, tag});
    }
}

template <class T>
void Node<T>::takeAsyncReplies(uint64_t sentTimestamp, std::vector<AsyncReplyRecord>& out) {
    // First in, first out: an entry whose sample has not been sent holds back the later ones.
    while (!asyncReplies.empty() && sentTimestamp >= asyncReplies.front().timestamp) {
        const AsyncReplyEntry& entry = asyncReplies.front();
        AsyncReplyRecord record;
        record.value = entry.timestamp;
        record.tag = entry.tag;
        out.push_back(record);
        asyncReplies.pop_front();
    }
}

template <class T>
void Node<T>::setTimestamp(uint64_t timestamp) {
    if (pending.empty()) {
        current.timestamp = timestamp;
        return;
    }
    for (T& sample : pending) {
        sample.timestamp = timestamp;
    }
    updateCurrent();
}

template <>
inline void Node<VectorDeviceAll>::setTimestamp(uint64_t timestamp) {
    current.timestamp = timestamp;
}

// A scope value's time stamp is the segment's own; nothing to restamp.
template <>
inline void Node<ScopeDeviceAll>::setTimestamp(uint64_t) {}

template <class T>
void Node<T>::setResponseFlag() {
    responseFlag = true;
}

template <class T>
void Node<T>::clearResponseFlag() {
    responseFlag = false;
}

// A response asked for while a segmented wave is incomplete waits for its last segment.
template <>
inline void Node<ScopeDeviceAll>::setResponseFlag() {
    if (current.valid && current.segmentIndex < current.segmentCount - 1u) {
        responseDeferred = true;
    } else {
        responseFlag = true;
    }
}

template <>
inline void Node<ScopeDeviceAll>::clearResponseFlag() {
    if (responseFlag) {
        responseFlag = false;
    } else {
        responseDeferred = false;
    }
}

template <class T>
bool Node<T>::isComplete() const {
    return true;
}

// Without a write state no block has arrived yet, which counts as complete.
template <>
inline bool Node<VectorDeviceAll>::isComplete() const {
    return !vectorWriteState || vectorWriteState->complete;
}

template <class T>
VectorWriteState& Node<T>::vectorState() {
    if (!vectorWriteState) {
        vectorWriteState = std::make_unique<VectorWriteState>();
    }
    return *vectorWriteState;
}

// ---------------------------------------------------------------------------------------------
// Sets

template <class T>
void Node<T>::storeSingle(T&& value) {
    pending.clear();
    pending.push_back(std::move(value));
    current = pending.back();
    hasValueFlag = true;
}

template <class T>
void Node<T>::assignFrom(const NodeBase& other) {
    const Node<T>& source = dynamic_cast<const Node<T>&>(other);  // std::bad_cast first
    T copy(source.current);
    storeSingle(std::move(copy));
}

// The whole vector travels in the current value; pending blocks would be a stale transfer.
template <>
inline void Node<VectorDeviceAll>::assignFrom(const NodeBase& other) {
    const auto& source = dynamic_cast<const Node<VectorDeviceAll>&>(other);
    if (&source == this) {
        return;
    }
    pending.clear();
    current.timestamp = source.current.timestamp;
    current.elementType = source.current.elementType;
    current.data = source.current.data;
    hasValueFlag = true;
}

template <class T>
void Node<T>::setDouble(double value, uint64_t timestamp) {
    if (!Traits::settable) {
        return;
    }
    T sample = Traits::fromDouble(value);
    sample.timestamp = timestamp;
    storeSingle(std::move(sample));
}

template <class T>
void Node<T>::setString(const std::string& text, uint64_t timestamp) {
    if (!Traits::settable) {
        return;
    }
    // Emptied first: a scaling type whose text does not convert throws and keeps nothing.
    pending.clear();
    T sample = Traits::fromText(text);
    sample.timestamp = timestamp;
    storeSingle(std::move(sample));
}

}  // namespace talvo

#include "nodes/NodeAppend.inl"
#include "nodes/NodeClientSerialize.inl"
#include "nodes/NodeDeviceSerialize.inl"
