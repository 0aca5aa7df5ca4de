#pragma once
// How one decoded record of an instrument reaches a node map: register data spread over the
// nodes at consecutive addresses, and replies matched to the requests of a client session.
#include <cstdint>

#include "nodes/NodeRegistry.h"
#include "nodes/Seq.h"

namespace talvo {
struct GlobalState;
struct TimeStampGatingState;
class SessionDataImpl;
}  // namespace talvo

namespace talvo::impl {

// Address bit 0 with a non-zero block id: the record answers a referenced request.
inline bool isReply(const Seq_t& record) {
    return (record.address & kSeqAddressAnswer) != 0 && record.id != 0;
}

// Feeds the record to the node at its address, then the rest of it to the node at the address
// after the bytes taken, and so on. Ends at the record's end, at an address without node and at
// a node that takes nothing (or claims more than is left). The device side (the
// implementation's own nodes) clears each node's pending samples first and runs the change
// callback of each node that is complete afterwards; a session's map gets neither.
void appendRegisterBlock(NodeMap& nodes, const Seq_t& record, GlobalState& state,
                         TimeStampGatingState& gating, bool deviceSide);

// Matches a record to a session's requests: its waiting single-value request (a reply of a sync
// re-arms all of the session's gates with the reply's time stamp and drops the stream samples
// the session holds up to it) or one of its asynchronous
// reads in flight, whose node then goes into the session's collecting map. Returns true when the
// record answered one of them.
bool matchSessionReply(SessionDataImpl& session, const Seq_t& record, GlobalState& state);

}  // namespace talvo::impl
