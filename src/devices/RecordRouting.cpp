/*
 * Each record is fed to nodes by address. The register walk advances a copy of the record by the
 * bytes each node takes. A reply is first matched, under the session's requestLock, against the
 * single waiting request, and only then against the asynchronous reads in flight. A record that
 * matches both is therefore consumed by the waiting request and never reaches the in-flight table.
 */
#include "devices/RecordRouting.h"

#include "devices/SessionDataImpl.h"
#include "foundation/QVLogger.h"
#include "nodes/GlobalState.h"
#include "nodes/NodeBase.h"

namespace talvo::impl {

void appendRegisterBlock(NodeMap& nodes, const Seq_t& record, GlobalState& state,
                         TimeStampGatingState& gating, bool deviceSide) {
    // The copy moves on by the bytes each node takes. For example, a node taking 8 of 20 bytes at
    // address A leaves 12 bytes at address A+8 for the next node.
    Seq_t rest = record;
    while (rest.length != 0) {
        const auto found = nodes.find(seqNodeAddress(rest));
        if (found == nodes.end() || !found->second) {
            return;
        }
        NodeBase& node = *found->second;
        if (deviceSide) {
            node.clearPending();
        }
        const uint64_t taken = node.append(rest, state, gating);
        // Zero taken would revisit the same address forever, and more than is left would underflow
        // the unsigned length, so both end the walk.
        if (taken == 0 || taken > rest.length) {
            return;
        }
        if (deviceSide && node.isComplete()) {
            node.runChangeCallback();
        }
        rest.length -= taken;
        rest.address += static_cast<uint32_t>(taken);
        rest.data += taken;
    }
}

bool matchSessionReply(SessionDataImpl& session, const Seq_t& record, GlobalState& state) {
    const uint32_t address = seqNodeAddress(record);
    // Read first without the lock: a record takes the lock only while a request waits.
    if (session.requestWaiting.load()) {
        std::unique_lock<std::mutex> lock(session.requestLock);
        // Every condition is checked again under the lock, because the flag was read without it
        // and the request may have been answered or replaced in between.
        if (session.requestWaiting && session.requestHasReference &&
            session.requestAddress == address && session.requestReference == record.id &&
            session.requestResult) {
            NodeBase& node = *session.requestResult;
            // An oversized block is only logged; the whole record is still appended.
            if (record.length > 4ull * node.valueWordCount()) {
                QV_LOG(error) << "referenced response block contains more than one value";
            }
            const uint64_t taken = node.append(record, state, session.gatingState);
            if (taken != record.length) {
                QV_LOG(error) << "Expected referenced data length does not match the response "
                                 "block data length - type mismatch?";
            }
            if (session.resetGating) {
                const auto gateTimestamp = static_cast<uint64_t>(record.timeStamp);
                for (TimeStampGatingEntry& gate : session.gatingState.entries) {
                    gate.active = true;
                    gate.gateTimestamp = gateTimestamp;
                }
                session.resetGating = false;
                // What the session collected before the answer is as old as what the gates
                // hold back from now on.
                session.dropSamplesUpTo(gateTimestamp);
            }
            // The flag is cleared under the lock and the notify comes after unlocking, so the
            // woken waiter finds the request no longer pending.
            session.requestWaiting = false;
            lock.unlock();
            session.requestCondition.notify_all();
            return true;
        }
    }
    // A record that did not answer the waiting request falls through to the reads in flight. It is
    // looked up by block id and must also match the read's address.
    if (session.inFlightReads.empty() || !isReply(record)) {
        return false;
    }
    const auto read = session.inFlightReads.find(record.id);
    if (read == session.inFlightReads.end() || read->second.address != address ||
        !read->second.node) {
        return false;
    }
    std::shared_ptr<NodeBase> node = read->second.node;
    node->setResponseFlag();
    session.collecting[address] = node;
    node->append(record, state, session.gatingState);
    if (read->second.tag != 0) {
        node->queueAsyncReply(read->second.tag);
    }
    // The entry stays until the node is complete, so a reply spread over several records keeps
    // matching the same read, and the tag is queued again for each record.
    if (node->isComplete()) {
        session.inFlightReads.erase(read);
    }
    return true;
}

}  // namespace talvo::impl
