#pragma once
// qvAsyncSession: one connected client as the server core sees it: the client's session on every
// device, the requests it forwards to the core, and the collection of its sessions' ready data.
// Owned by the client's session thread; the core keeps only a weak pointer to it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/SessionDataImpl.h"
#include "nodes/NodeRegistry.h"

namespace talvo {

class NodeBase;
class qvAsyncServer;

class qvAsyncSession : public std::enable_shared_from_this<qvAsyncSession> {
  public:
    explicit qvAsyncSession(std::shared_ptr<qvAsyncServer> server);

    // The client's sessions on every device; once, at the end of the handshake.
    void createSessions();
    // A session on a device that finished connecting ("Server" thread). Taken into the list by
    // the client thread's next operation, so it never waits for a client's read.
    void addSession(std::shared_ptr<SessionDataImpl> session);

    // Client thread: forwarded to the server core with the session list.
    std::shared_ptr<NodeBase> get(const std::string& path);
    std::string listNodes(const std::string& path, uint64_t flags);
    std::string set(const std::string& path, const std::string& value, bool sync);
    double set(const std::string& path, double value, bool sync);
    void sync();
    void vectorWrite(const std::string& path, uint64_t totalElements, uint64_t blockOffset,
                     uint32_t blockElements, uint8_t vectorElementType, const uint8_t* data);
    // The session list as the core's other operations take it.
    const std::vector<std::shared_ptr<SessionDataImpl>>& sessions();

    // Client thread: one map of ready data per session, in list order. A session its device
    // released is dropped; a stopping device's session is skipped; a read that times out on one
    // device is logged and the other sessions are read all the same.
    void readAll(std::vector<NodeMap>& maps);

    const std::shared_ptr<qvAsyncServer>& server() const { return server_; }

  private:
    void takeAddedSessions();

    const std::shared_ptr<qvAsyncServer> server_;
    std::vector<std::shared_ptr<SessionDataImpl>> sessions_;  // client thread only
    std::mutex addedLock_;                                    // guards added_
    std::vector<std::shared_ptr<SessionDataImpl>> added_;
};

}  // namespace talvo
