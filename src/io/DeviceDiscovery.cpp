#include "io/DeviceDiscovery.h"

#include <map>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/DeviceListJson.h"

namespace talvo {

void logUnknownDeviceKey(const std::string& key) {
    QV_LOG(warning) << "Device " << key
                    << " not in device list. This could happen if the device was turned off.";
}

namespace {

const char* listName(DeviceListKind_enum kind) {
    switch (kind) {
        case DeviceListKind_enum::kestaUsb:
            return "Kesta USB";
        case DeviceListKind_enum::vornUsb:
            return "Vorn USB";
        case DeviceListKind_enum::tcp:
            return "TCP/IP";
        case DeviceListKind_enum::pcie:
            return "PCIe";
    }
    return "unknown";
}

// A listener that knows no instrument: every key is unknown.
class EmptyDeviceListener : public DeviceListenerAccess {
  public:
    DeviceNodeUpdate takeNodeUpdates() override { return DeviceNodeUpdate(); }
    void setOpen(bool) override {}
    void clearConnectedInterface(const std::string&) override {}
    std::string getDeviceListJson() override {
        return deviceListJson(std::map<std::string, DeviceListJsonEntry>());
    }
    std::string getDeviceInfoString(const std::string& key, const std::string& name) override {
        checkName(name, {"ID", "DEVTYPE", "INTERFACE", "INTERFACES", "OWNER", "STATUS"});
        logUnknownDeviceKey(key);
        return std::string();
    }
    int64_t getDeviceInfoInt(const std::string& key, const std::string& name) override {
        checkName(name, {"AVAILABLE", "CONNECT"});
        logUnknownDeviceKey(key);
        return 0;
    }
    void setDeviceInfoInt(const std::string& key, const std::string& name, int64_t) override {
        checkName(name, {"CONNECT"});
        logUnknownDeviceKey(key);
    }
    void setDeviceInfoString(const std::string& key, const std::string& name,
                             const std::string&) override {
        checkName(name, {"INTERFACE"});
        logUnknownDeviceKey(key);
    }

  private:
    static void checkName(const std::string& name, std::initializer_list<const char*> names) {
        for (const char* known : names) {
            if (name == known) {
                return;
            }
        }
        QV_THROW(QVException("Illegal device list node name: " + name));
    }
};

class ProgramDiscoveryFactory : public DeviceDiscoveryFactory {
  public:
    std::shared_ptr<DeviceListBase> makeDeviceList(DeviceListKind_enum kind,
                                                   const std::vector<std::string>&,
                                                   uint16_t) override {
        QV_THROW(QVException(std::string("The ") + listName(kind) +
                             " device list is not part of this build."));
    }
    DeviceListenerHandle makeListener(
        ThreadExceptionRelay*, const ServerOptions*, ConnectRequestQueue*, const std::string&,
        const std::vector<std::shared_ptr<DeviceListBase>>&) override {
        DeviceListenerHandle handle;
        handle.access = std::make_shared<EmptyDeviceListener>();
        return handle;
    }
};

}  // namespace

std::shared_ptr<DeviceDiscoveryFactory> makeProgramDiscoveryFactory() {
    return std::make_shared<ProgramDiscoveryFactory>();
}

}  // namespace talvo
