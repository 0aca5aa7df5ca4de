/*
 * Implements one push step: it polls when the last walk finished, resumes the walk from walk_, and
 * stops after the first node that skip lets through and push actually sends.
 */
#include "server/SessionDataPush.h"

#include "nodes/APINodeVisitor.h"
#include "server/SessionMessages.h"

namespace talvo {

// A node is passed over when it is empty or all its pending data is sent. It is also passed over
// when it carries NODEFLAG_SKIPONBACKLOG and an earlier node of this walk left data behind.
bool SessionDataPush::skip(const NodeBase& node) const {
    return node.isEmpty() || node.allPendingSent() ||
           (moreData_ && (node.flags & NODEFLAG_SKIPONBACKLOG) != 0);
}

bool SessionDataPush::push(NodeBase& node, SessionPushTarget& target, std::vector<uint8_t>& reply) {
    // The visitor writes the node's record into reply while it is constructed; an empty reply
    // means nothing was written and the node counts as not pushed.
    APINodeVisitor visitor(node, reply, bufferSize_, false, protocolV4_);
    if (reply.empty()) {
        return false;
    }
    target.send(BINMSGTYPE_DATA, 0, reply);
    reply.clear();
    replies_.clear();
    node.takeAsyncReplies(visitor.lastTimestamp, replies_);
    if (!replies_.empty()) {
        appendAsyncReplies(reply, replies_.data(), replies_.size(),
                           [&target] { return target.serverTimestamp(); });
        target.send(BINMSGTYPE_DATA, 0, reply);
        reply.clear();
    }
    return true;
}

void SessionDataPush::step(SessionPushTarget& target, std::vector<uint8_t>& reply) {
    // Only a finished walk refreshes the maps and starts again at the first map. Otherwise the
    // step resumes where the last one stopped.
    if (pollComplete_) {
        target.readAll(outputMaps_);
        moreData_ = false;
        walk_ = WalkPosition();
    }
    pollComplete_ = true;

    while (walk_.mapFromEnd < outputMaps_.size()) {
        // Maps are indexed from the end: with three maps, mapFromEnd 0, 1, 2 visits indexes 2, 1,
        // 0.
        NodeMap& map = outputMaps_[outputMaps_.size() - 1 - walk_.mapFromEnd];
        auto it = walk_.pastAddressRange ? map.end() : map.lower_bound(walk_.address);
        for (; it != map.end(); ++it) {
            NodeBase* node = it->second.get();
            if (node == nullptr || skip(*node) || !push(*node, target, reply)) {
                continue;
            }
            if (node->allPendingSent()) {
                target.pause();
            } else {
                moreData_ = true;
            }
            // The next step resumes behind this node.
            if (it->first == UINT32_MAX) {
                // UINT32_MAX has no successor, so the map is marked as exhausted instead of
                // letting address wrap to 0, which would revisit the whole map.
                walk_.pastAddressRange = true;
            } else {
                walk_.address = it->first + 1;
            }
            pollComplete_ = false;
            return;
        }
        walk_ = WalkPosition{walk_.mapFromEnd + 1};
    }

    // When a node left data behind, the same copies are walked again without a poll. Otherwise
    // everything is sent, so the queue is flushed and the next step polls.
    if (moreData_) {
        moreData_ = false;
        walk_ = WalkPosition();
        pollComplete_ = false;
    } else {
        target.flush();
        target.pause();
    }
}

}  // namespace talvo
