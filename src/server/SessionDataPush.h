#pragma once
// The data push of one client session: after the requests of a run step, it polls the data the
// devices gathered for the client, walks the node copies that came back and sends at most one
// node's record per step as a data message with reference 0, followed by the asynchronous
// replies that the record completes. A node that still has unsent samples makes the walk start
// over on the same copies before the next poll; nodes flagged NODEFLAG_SKIPONBACKLOG wait while
// an earlier node of the walk has leftovers.
//
// Walk order: the device maps from the last in the list to the first, within a map by ascending
// node address. Everything runs on the session's thread, which owns the node copies after the
// poll; nothing here is locked.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodes/NodeBase.h"
#include "nodes/NodeRegistry.h"

namespace talvo {

// Where a session's messages go: its connection, or a recorder in tests.
class SessionOutput {
  public:
    virtual ~SessionOutput() = default;
    // Queues a message; the payload is taken over and comes back empty.
    virtual void send(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) = 0;
    // Puts what was queued on the wire.
    virtual void flush() = 0;
};

// What the push needs of its session.
class SessionPushTarget : public SessionOutput {
  public:
    // Fills the maps with the data the devices gathered (may wait for the devices).
    virtual void readAll(std::vector<NodeMap>& maps) = 0;
    // The 1 ms pause between nodes whose data is all sent, and at the end of an idle walk.
    virtual void pause() = 0;
    // The server clock in microseconds, for asynchronous-reply time stamps.
    virtual uint64_t serverTimestamp() = 0;
};

class SessionDataPush {
  public:
    SessionDataPush(uint64_t bufferSize, bool protocolV4)
        : bufferSize_(bufferSize), protocolV4_(protocolV4) {}

    // One push step. `reply` is the session's answer buffer, empty between requests; it is
    // empty again when the step returns normally.
    void step(SessionPushTarget& target, std::vector<uint8_t>& reply);

    // The next step polls again and starts a new walk (after a sync has read the data).
    void requestPoll() { pollComplete_ = true; }

    std::vector<NodeMap>& outputMaps() { return outputMaps_; }
    bool moreData() const { return moreData_; }
    bool pollComplete() const { return pollComplete_; }
    void setProtocolV4(bool v4) { protocolV4_ = v4; }

  private:
    // Position of the walk: the map (counted from the end of the list) and the first address
    // still to visit in it.
    struct WalkPosition {
        std::size_t mapFromEnd = 0;
        uint32_t address = 0;
        bool pastAddressRange = false;  // every address of the current map was visited
    };

    bool skip(const NodeBase& node) const;
    // Sends the node's record and its replies; false when the visitor wrote nothing.
    bool push(NodeBase& node, SessionPushTarget& target, std::vector<uint8_t>& reply);

    uint64_t bufferSize_;
    bool protocolV4_;
    std::vector<NodeMap> outputMaps_;
    bool moreData_ = false;
    bool pollComplete_ = true;
    WalkPosition walk_;
    std::vector<AsyncReplyRecord> replies_;  // scratch, kept for its storage
};

}  // namespace talvo
