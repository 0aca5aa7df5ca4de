#pragma once
// One client connection's "SessionSocket" worker: its pre-step runs the handshake (greeting,
// the client's reply line, the version message, the client's sessions on every device); its run
// step answers every request that has arrived, then pushes subscribed data. A lost connection or
// a failure that escapes the request handlers ends the session; the server thread prunes it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QVBase.h"
#include "foundation/QVBaseImpl.h"
#include "io/HandleTCPIP.h"
#include "server/DeviceConnectProcedure.h"
#include "server/IOSessionRaw.h"
#include "server/SessionDataPush.h"
#include "server/SessionDispatch.h"
#include "server/SessionRequestQueue.h"

namespace talvo {

class ThreadExceptionRelay;

// The server core as one client uses it: the client's session object, the server core called
// with the client's session list, and the pseudo-device's device nodes.
class SessionClient : public SessionCoreAccess, public DeviceConnectAccess {
  public:
    // Gives the client its session on every device; the last step of the handshake.
    virtual void createSessions() = 0;
    // Ends a device connect wait under way at its next pause, which then raises a QVIOException,
    // so that a stopped session does not wait out the connect's 20 s and 15 s. Any thread.
    virtual void interrupt() = 0;
};

// What the session tells a client first: the greeting line and the version message's record.
struct SessionGreeting {
    std::string text;  // the whole line, CR LF included
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t revision = 0;
};

namespace impl {

class qvAsyncSessionSocketImpl : public QVBaseImpl, private SessionPushTarget {
  public:
    qvAsyncSessionSocketImpl(std::string name, ThreadExceptionRelay* relay,
                             std::shared_ptr<SessionClient> client,
                             const std::weak_ptr<HandleTCPIP>& connection, uint64_t bufferSize,
                             SessionGreeting greeting);
    ~qvAsyncSessionSocketImpl() override;

    // The handshake.
    void pre() override;
    // Requests, then one push step.
    void run() override;
    // Also ends a wait of the session thread on its connection at once.
    void stop() override;

    bool protocolV4() const { return protocolV4_; }

  private:
    // Where the push sends and what it polls.
    void readAll(std::vector<NodeMap>& maps) override;
    void send(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) override;
    void flush() override;
    void pause() override;
    uint64_t serverTimestamp() override;

    void step();

    std::shared_ptr<SessionClient> client_;
    IOSessionRawFacade io_;
    uint64_t bufferSize_;
    SessionGreeting greeting_;
    SessionRequestQueue requests_;
    std::vector<uint8_t> reply_;
    bool protocolV4_ = false;
    SessionDataPush push_;
    SessionDispatcher dispatcher_;
};

}  // namespace impl

class qvAsyncSessionSocket : public QVBase {
  public:
    qvAsyncSessionSocket(std::string name, ThreadExceptionRelay* relay,
                         std::shared_ptr<SessionClient> client,
                         const std::weak_ptr<HandleTCPIP>& connection, uint64_t bufferSize,
                         SessionGreeting greeting);

    void pre() override { forwardPre(); }
    void run() override { forwardRun(); }
};

}  // namespace talvo
