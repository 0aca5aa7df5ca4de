#pragma once
// The device listener keeps the server's picture of the instruments: every 2 seconds it
// refreshes the device lists of the enabled transports, turns what they found into one
// DeviceEntry per device key, connects newly found instruments by itself or by the configured
// serial, and hands the picture to the discovery responder. Between scans it serves the
// "/QV/DEVICES" nodes of the server pseudo-device, which owns it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/QVBase.h"
#include "foundation/QVBaseImpl.h"
#include "foundation/SteadyClock.h"
#include "io/AlertableSleep.h"
#include "io/DeviceDiscovery.h"
#include "io/DeviceEntry.h"
#include "io/DeviceList.h"
#include "io/DiscoveryResponder.h"

namespace talvo {

// The waits and ports of the listener, with the values the server uses.
struct DeviceListenerSettings {
    std::chrono::milliseconds stepPause{10};
    std::chrono::nanoseconds scanPeriod{std::chrono::seconds(2)};
    SteadyClock clock;  // empty: steadyNowNs
    // Replaces the step pause; empty: a wait that stop ends early.
    std::function<void(std::chrono::milliseconds)> sleep;
    uint16_t responderPort = kDiscoveryResponderPort;
    DiscoveryResponderSettings responder;
};

namespace impl {

class DeviceListenerImpl : public QVBaseImpl, public DeviceListenerAccess {
  public:
    // Starts the discovery responder when the discovery option is on.
    DeviceListenerImpl(ThreadExceptionRelay* relay, const ServerOptions* options,
                       ConnectRequestQueue* queue, std::string serialFilter,
                       const std::vector<std::shared_ptr<DeviceListBase>>& lists,
                       DeviceListenerSettings settings);
    ~DeviceListenerImpl() override;

    void pre() override {}
    // A pause, then a scan when one is due.
    void run() override;
    // Also ends a pause of the thread at once.
    void stop() override;

    DeviceNodeUpdate takeNodeUpdates() override;
    void setOpen(bool open) override;
    void clearConnectedInterface(const std::string& key) override;
    std::string getDeviceListJson() override;
    std::string getDeviceInfoString(const std::string& key, const std::string& name) override;
    int64_t getDeviceInfoInt(const std::string& key, const std::string& name) override;
    void setDeviceInfoInt(const std::string& key, const std::string& name, int64_t value) override;
    void setDeviceInfoString(const std::string& key, const std::string& name,
                             const std::string& value) override;

  private:
    void scan();
    // Queues a connect request for the key's identity on the interface, if the lists have one.
    void connectDevice(const std::string& key, uint64_t interfaceBit);
    // The key's entry, or null after the unknown-key warning; under mapLock_.
    DeviceEntry* entryOf(const std::string& key);

    const ServerOptions* const options_;
    ConnectRequestQueue* const queue_;
    DeviceListenerSettings settings_;
    DeviceList deviceList_;
    const std::string serialFilter_;
    std::mutex listLock_;  // guards list updates against readers on other threads
    std::mutex mapLock_;   // guards deviceMap_ and nodeUpdate_; taken before listLock_
    DeviceEntryMap deviceMap_;
    DeviceNodeUpdate nodeUpdate_;
    int64_t scanDeadline_ = 0;
    std::shared_ptr<DiscoveryResponder> responder_;
    AlertableSleep sleep_;
};

}  // namespace impl

class DeviceListener : public QVBase {
  public:
    DeviceListener(ThreadExceptionRelay* relay, const ServerOptions* options,
                   ConnectRequestQueue* queue, const std::string& serialFilter,
                   const std::vector<std::shared_ptr<DeviceListBase>>& lists,
                   DeviceListenerSettings settings = DeviceListenerSettings());
    ~DeviceListener() override;

    void pre() override { forwardPre(); }
    void run() override { forwardRun(); }

    // The node operations, callable from any thread while the listener lives.
    std::shared_ptr<DeviceListenerAccess> access() const;
};

}  // namespace talvo
