#pragma once
// What the server pseudo-device needs of the device discovery: the device lists of the enabled
// interfaces, and the device listener thread with the operations behind "/QV/DEVICES". Both are
// made through one factory, so the lists and the listener can be filled in by their own
// subsystem while the server runs with what the factory gives.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvo {

class ConnectRequestQueue;
class DeviceListBase;
class QVBase;
class ThreadExceptionRelay;
struct ServerOptions;

// The pending changes of the listener's texts for "/QV/DEVICES/CONNECTED" and "VISIBLE".
struct DeviceNodeUpdate {
    bool connectedChanged = false;
    std::string connectedText;
    bool visibleChanged = false;
    std::string visibleText;
};

// The device listener's operations, callable from any thread.
class DeviceListenerAccess {
  public:
    virtual ~DeviceListenerAccess() = default;
    // The texts with their changed flags since the last call; clears both flags.
    virtual DeviceNodeUpdate takeNodeUpdates() = 0;
    // The server's open state, passed on to the discovery answers.
    virtual void setOpen(bool open) = 0;
    // The instrument of the key is no longer shown as connected.
    virtual void clearConnectedInterface(const std::string& key) = 0;
    // deviceListJson of every known instrument.
    virtual std::string getDeviceListJson() = 0;
    // "ID", "DEVTYPE", "INTERFACE", "INTERFACES", "OWNER", "STATUS"; an unknown key logs the
    // warning "Device " + key + " not in device list. This could happen if the device was
    // turned off." and gives an empty text; another name throws QVException.
    virtual std::string getDeviceInfoString(const std::string& key, const std::string& name) = 0;
    // "AVAILABLE", "CONNECT": 1 or 0; an unknown key: the warning and 0.
    virtual int64_t getDeviceInfoInt(const std::string& key, const std::string& name) = 0;
    // "CONNECT": 0 queues a disconnect request, any other value a connect request.
    virtual void setDeviceInfoInt(const std::string& key, const std::string& name,
                                  int64_t value) = 0;
    // "INTERFACE": selects the interface of the instrument by its text.
    virtual void setDeviceInfoString(const std::string& key, const std::string& name,
                                     const std::string& value) = 0;
};

// The device list kinds, in the order the pseudo-device makes them.
enum class DeviceListKind_enum { kestaUsb, vornUsb, tcp, pcie };

// A started listener: its thread (added as a child of the pseudo-device; may be empty when the
// listener has none) and its operations.
struct DeviceListenerHandle {
    std::shared_ptr<QVBase> thread;
    std::shared_ptr<DeviceListenerAccess> access;
};

class DeviceDiscoveryFactory {
  public:
    virtual ~DeviceDiscoveryFactory() = default;
    // One device list; throws QVException when its interface cannot be used.
    virtual std::shared_ptr<DeviceListBase> makeDeviceList(
        DeviceListKind_enum kind, const std::vector<std::string>& staticAddresses,
        uint16_t devicePort) = 0;
    virtual DeviceListenerHandle makeListener(
        ThreadExceptionRelay* relay, const ServerOptions* options, ConnectRequestQueue* queue,
        const std::string& serialFilter,
        const std::vector<std::shared_ptr<DeviceListBase>>& lists) = 0;
};

// The program's factory: the USB, network and PCIe device lists, and the device listener with
// its discovery responder.
std::shared_ptr<DeviceDiscoveryFactory> makeProgramDiscoveryFactory();

// The unknown-key warning of the listener's entry operations.
void logUnknownDeviceKey(const std::string& key);

}  // namespace talvo
