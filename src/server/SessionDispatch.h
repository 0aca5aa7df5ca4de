#pragma once
// Answers the decoded requests of one client session (layouts in SessionMessages.h): a request
// in, its answer messages out, apart from the socket. Every failure of the server core becomes an
// error answer or an asynchronous-reply record; only a failure of the session's own output
// (a lost connection) leaves a handler.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodes/NodeBase.h"
#include "nodes/NodeRegistry.h"
#include "server/DeviceConnectProcedure.h"
#include "server/SessionDataPush.h"
#include "server/SessionRequestQueue.h"

namespace talvo {

// What the request handlers need of the server core, for one client: the operations of the
// client's session object and those of the server core called with the client's session list.
class SessionCoreAccess {
  public:
    virtual ~SessionCoreAccess() = default;
    virtual std::string listNodes(const std::string& path, uint64_t flags) = 0;
    // The node's current value; QVNotFoundException when the path does not exist.
    virtual std::shared_ptr<NodeBase> get(const std::string& path) = 0;
    // Puts the node's value into the client's data stream, tagged (0: no reply record).
    virtual void getAsync(const std::string& path, uint32_t tag) = 0;
    virtual void set(const std::string& path, double value, bool sync) = 0;
    virtual void set(const std::string& path, const std::string& text, bool sync) = 0;
    virtual void subscribe(const std::string& path) = 0;
    virtual void unsubscribe(const std::string& path) = 0;
    virtual void sync() = 0;
    virtual void vectorWrite(const std::string& path, uint64_t totalElements, uint64_t blockOffset,
                             uint32_t blockElements, uint8_t vectorElementType,
                             const uint8_t* elements) = 0;
    virtual void readAll(std::vector<NodeMap>& maps) = 0;
    virtual uint64_t serverTimestamp() = 0;
};

class SessionDispatcher {
  public:
    SessionDispatcher(SessionCoreAccess& core, DeviceConnectAccess& devices, SessionDataPush& push,
                      uint64_t bufferSize, bool protocolV4)
        : core_(core),
          devices_(devices),
          push_(push),
          bufferSize_(bufferSize),
          protocolV4_(protocolV4) {}

    // Answers one request into `out`, building each body in `reply` (empty before and after).
    // Returns false for an unknown type, which is logged and not answered.
    bool handle(const SessionRawSeqRD_t& request, SessionOutput& out, std::vector<uint8_t>& reply);

    void setProtocolV4(bool v4) { protocolV4_ = v4; }
    // The node that the last get returned.
    const std::shared_ptr<NodeBase>& lastNode() const { return lastNode_; }

  private:
    void listNodes(const SessionRawSeqRD_t& request, SessionOutput& out,
                   std::vector<uint8_t>& reply);
    void get(const SessionRawSeqRD_t& request, SessionOutput& out, std::vector<uint8_t>& reply);
    void getQueued(const SessionRawSeqRD_t& request, SessionOutput& out,
                   std::vector<uint8_t>& reply);
    void set(const SessionRawSeqRD_t& request, SessionOutput& out, std::vector<uint8_t>& reply);
    void subscription(const SessionRawSeqRD_t& request, SessionOutput& out,
                      std::vector<uint8_t>& reply);
    void subscriptionAsync(const SessionRawSeqRD_t& request, SessionOutput& out,
                           std::vector<uint8_t>& reply);
    void getAsync(const SessionRawSeqRD_t& request, SessionOutput& out,
                  std::vector<uint8_t>& reply);
    void deviceConnection(const SessionRawSeqRD_t& request, SessionOutput& out,
                          std::vector<uint8_t>& reply);
    void sync(const SessionRawSeqRD_t& request, SessionOutput& out, std::vector<uint8_t>& reply);
    void vectorWrite(const SessionRawSeqRD_t& request, SessionOutput& out,
                     std::vector<uint8_t>& reply);

    void sendError(const SessionRawSeqRD_t& request, SessionOutput& out,
                   std::vector<uint8_t>& reply, uint16_t code);
    void sendAsyncReply(SessionOutput& out, std::vector<uint8_t>& reply, uint16_t command,
                        uint16_t result, uint32_t tag);

    SessionCoreAccess& core_;
    DeviceConnectAccess& devices_;
    SessionDataPush& push_;
    uint64_t bufferSize_;
    bool protocolV4_;
    std::shared_ptr<NodeBase> lastNode_;
};

}  // namespace talvo
