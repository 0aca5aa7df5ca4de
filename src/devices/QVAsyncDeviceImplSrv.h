#pragma once
// QVAsyncDeviceImplSrv: the server pseudo-device "ServerNodes" (key "QV"). Publishes the server's
// own state as the node tree under /QV/ (port, open switch, version, visible and connected
// instruments), answers requests for devices that are unknown or unusable, offers the
// "/QV/DEVICES" view of the instruments the device listener knows, and owns the device
// discovery: its pre-step makes the device lists and starts the listener as its child.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/QVAsyncDeviceImplBase.h"
#include "foundation/SteadyClock.h"
#include "foundation/WorkSignal.h"
#include "io/DeviceDiscovery.h"

namespace talvo {

class ConnectRequestQueue;
struct ServerOptions;

namespace impl {

class QVAsyncDeviceImplSrv : public QVAsyncDeviceImplBase {
  public:
    // Node addresses of the /QV/ tree.
    static constexpr uint32_t kPortAddress = 0xFE000000;
    static constexpr uint32_t kOpenAddress = 0xFE000004;
    static constexpr uint32_t kVisibleAddress = 0xFFFF0000;
    static constexpr uint32_t kConnectedAddress = 0xFFFF0004;
    static constexpr uint32_t kDiscoverAddress = 0xFFFF0040;
    // The device list nodes are refreshed this often.
    static constexpr int64_t kRefreshPeriodNs = 100'000'000;

    QVAsyncDeviceImplSrv(ThreadExceptionRelay* relay, const ServerOptions* options,
                         ConnectRequestQueue* requestQueue,
                         std::shared_ptr<DeviceDiscoveryFactory> discovery,
                         SteadyClock clock = steadyNowNs);
    ~QVAsyncDeviceImplSrv() override;

    void pre() override;
    // One pass, then a wait until a client hands the thread work or the next refresh is due.
    void run() override;
    void stop() override;

    std::string getKey() const override { return "QV"; }
    bool isConnected() const override { return true; }
    std::shared_ptr<SessionDataImpl> createSession() override;
    void subscribe(const std::string& path, SessionDataImpl& session) override;
    void writeRaw(const std::string&, const std::vector<uint32_t>&) override {}
    void requestRead(const std::string&, uint32_t) override {}
    void getAsync(const std::string& path, SessionDataImpl& session, uint32_t tag) override;
    void flushWrites() override {}
    std::string set(const std::string& path, const std::string& value, bool sync,
                    SessionDataImpl& session) override;
    double set(const std::string& path, double value, bool sync, SessionDataImpl& session) override;
    // No /QV/ node takes vectors: an unknown path does not exist, a known one refuses.
    void vectorWrite(const std::string& path, uint64_t totalElements, uint64_t blockOffset,
                     uint32_t blockElements, uint8_t vectorElementType,
                     const uint8_t* data) override;
    void sync(SessionDataImpl&) override {}
    std::shared_ptr<NodeBase> get(const std::string& path, SessionDataImpl& session) override;
    std::shared_ptr<NodeBase> getVirtualNode(const std::string& path) override;
    void serveSessionRequests() override;

    // Sets the server time stamp to the microseconds since construction; true when the clock
    // stands before the construction time. Safe on any thread.
    bool updateTimestamp();
    // Takes the listener's changed texts into VISIBLE and CONNECTED.
    void updateDeviceListNodes();
    // Sets "/QV/CONFIG/OPEN" to the mode the session listener really listens in, when a change
    // of mode could not be made; the discovery responder follows it as after a client's set.
    void showListeningMode(bool open);

    // The "/QV/DEVICES" view (upper-case paths): a fresh node for a view path, else false.
    bool getDevicesNode(const std::string& path, std::shared_ptr<NodeBase>& node);
    // A write of a device's CONNECT or INTERFACE entry handed to the listener, else false.
    bool setDeviceConnect(const std::string& path, int64_t value);
    bool setDeviceInterface(const std::string& path, const std::string& text);

    // The listener's operations; empty before the pre-step made it.
    std::shared_ptr<DeviceListenerAccess> deviceListener() const;

  protected:
    void wakeDeviceThread() override;

  private:
    // Wakes the thread from its wait at the end of a pass.
    void wake() { work_->notify(); }
    void registerNodes();
    // The node of an upper-case path; "The path P does not exist." for any path not in the tree.
    const std::shared_ptr<NodeBase>& serverNode(const std::string& path);
    void readApiConfig(std::string& serial, std::string& address) const;
    void makeDeviceLists(const std::vector<std::string>& staticAddresses,
                         std::vector<std::shared_ptr<DeviceListBase>>& lists);
    template <class Value>
    Value setValue(const std::string& path, const Value& value, bool sync,
                   SessionDataImpl& session);
    void onChangeOpen(NodeBase& node);
    void onChangeDiscover(NodeBase& node);

    const ServerOptions* const options_;
    ConnectRequestQueue* const requestQueue_;  // owned by the server core
    const std::shared_ptr<DeviceDiscoveryFactory> discovery_;
    const SteadyClock clock_;  // the origin and the pace of the server time stamp
    const int64_t startTime_;
    int64_t nextRefresh_ = 0;  // "ServerNodes" thread only
    // Shared with the sessions this thread serves, which may outlive it.
    const std::shared_ptr<WorkSignal> work_ = std::make_shared<WorkSignal>();

    mutable std::mutex listenerMutex_;  // guards deviceListener_
    std::shared_ptr<DeviceListenerAccess> deviceListener_;

    std::shared_ptr<NodeBase> portNode_;
    std::shared_ptr<NodeBase> openNode_;
    std::shared_ptr<NodeBase> visibleNode_;
    std::shared_ptr<NodeBase> connectedNode_;
    std::shared_ptr<NodeBase> discoverNode_;
};

}  // namespace impl
}  // namespace talvo
