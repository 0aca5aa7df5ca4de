#pragma once
// qvAsyncDevice: the facade of one device thread, an instrument or the server pseudo-device, as
// the server core holds it. Every operation runs the implementation's operation on the
// caller's thread, keeping the implementation alive for the call.
#include <cstdint>
#include <memory>
#include <string>

#include "devices/QVAsyncDeviceImplBase.h"
#include "foundation/QVBase.h"
#include "io/DeviceDiscovery.h"

namespace talvo {

class ConnectRequestQueue;
class DeviceID;
class NodeBase;
class SessionDataImpl;
class ThreadExceptionRelay;
struct ServerOptions;

class qvAsyncDevice : public QVBase {
  public:
    // Over a ready-made implementation (the device kinds' constructors pass theirs on).
    explicit qvAsyncDevice(std::shared_ptr<impl::QVAsyncDeviceImplBase> implementation);
    // The server pseudo-device "ServerNodes"; its device lists and listener come from the
    // discovery factory. The options and the queue must outlive it.
    qvAsyncDevice(
        ThreadExceptionRelay* relay, const ServerOptions* options,
        ConnectRequestQueue* requestQueue,
        std::shared_ptr<DeviceDiscoveryFactory> discovery = makeProgramDiscoveryFactory());
    // The instrument "Device" of the identity, on the platform model createDevice chooses.
    qvAsyncDevice(ThreadExceptionRelay* relay, const ServerOptions& options,
                  std::shared_ptr<DeviceID> id);

    void pre() override { forwardPre(); }
    void run() override { forwardRun(); }

    std::string listNodes(const std::string& path, uint32_t flags) const;
    std::string getKey() const;
    bool isConnected() const;
    std::shared_ptr<SessionDataImpl> createSession() const;
    void subscribe(const std::string& path, SessionDataImpl& session) const;
    void unsubscribe(const std::string& path, SessionDataImpl& session) const;
    void getAsync(const std::string& path, SessionDataImpl& session, uint32_t tag) const;
    std::string setString(const std::string& path, const std::string& value, bool sync,
                          SessionDataImpl& session) const;
    double setDouble(const std::string& path, double value, bool sync,
                     SessionDataImpl& session) const;
    void vectorWrite(const std::string& path, uint64_t totalElements, uint64_t blockOffset,
                     uint32_t blockElements, uint8_t vectorElementType, const uint8_t* data) const;
    void sync(SessionDataImpl& session) const;
    std::shared_ptr<NodeBase> get(const std::string& path, SessionDataImpl& session) const;
    std::shared_ptr<NodeBase> getVirtualNode(const std::string& path) const;

    // The implementation, for the server core's bookkeeping (its sessions, its kind).
    std::shared_ptr<impl::QVAsyncDeviceImplBase> deviceImplementation() const;
};

}  // namespace talvo
