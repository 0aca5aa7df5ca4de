/*
 * Implements the type-independent part of a node: its constructors, the optional change callback,
 * and the per-node rule that sizes sample storage from recent hand-overs, kept in bufferHint,
 * lowUseCount and lowUseSince.
 */
#include "nodes/NodeBase.h"

#include "foundation/SteadyClock.h"
#include "nodes/Node.h"

namespace talvo {

NodeBase::NodeBase(const std::string& path, uint32_t address, uint32_t index, uint32_t number,
                   uint32_t flags)
    : path(path), address(address), index(index), flags(flags), number(number) {}

NodeBase::NodeBase(const std::string& path, uint32_t address, uint32_t index, uint32_t number,
                   uint32_t flags, const ChangeCallback& callback)
    : path(path),
      address(address),
      index(index),
      flags(flags),
      number(number),
      changeCallback(callback) {}

NodeBase::~NodeBase() = default;

void NodeBase::runChangeCallback() {
    if (changeCallback) {
        changeCallback(*this);
    }
}

bool NodeBase::shouldReleaseBuffer(uint64_t movedCount, uint64_t capacity) {
    return shouldReleaseBuffer(movedCount, capacity, steadyNowNs());
}

bool NodeBase::shouldReleaseBuffer(uint64_t movedCount, uint64_t capacity, int64_t nowNs) {
    // A run's start time is taken on its first call, even when that call does not count as low
    // use.
    if (lowUseCount == 0) {
        lowUseSince = nowNs;
    }
    // With bufferHint 4096, a hand-over moving fewer than 512 samples counts. At the 2048 floor
    // nothing counts, so the hint never drops below it.
    if (bufferHint > kMinBufferHint && movedCount < bufferHint / 8) {
        ++lowUseCount;
        if (lowUseCount > kLowUseCountLimit && nowNs - lowUseSince > kLowUseSpanNs) {
            lowUseCount = 0;
            // For example, 4096 becomes 2048, while 3000 would give 1500 and is clamped to 2048.
            bufferHint = bufferHint / 2 < kMinBufferHint ? kMinBufferHint : bufferHint / 2;
            return true;
        }
        return capacity > bufferHint;
    }
    lowUseCount = 0;
    return capacity > bufferHint;
}

const std::string& nodeStringValue(const std::shared_ptr<NodeBase>& node) {
    static const std::string kEmpty;
    // A null node also gives a null cast, so the empty text is returned.
    const auto* text = dynamic_cast<const Node<StringDeviceAll>*>(node.get());
    return text ? text->current.value : kEmpty;
}

}  // namespace talvo
