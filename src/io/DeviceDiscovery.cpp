/*
 * Supplies the program's DeviceDiscoveryFactory. It maps each device list kind to its concrete
 * list class and starts a DeviceListener, returning the listener's thread object and its
 * operations together in one handle. It also holds the shared warning for unknown device keys.
 */
#include "io/DeviceDiscovery.h"

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/DeviceList_KestaUSB.h"
#include "io/DeviceList_PCIE.h"
#include "io/DeviceList_TCP.h"
#include "io/DeviceList_VornUSB.h"
#include "io/DeviceListener.h"

namespace talvo {

void logUnknownDeviceKey(const std::string& key) {
    QV_LOG(warning) << "Device " << key
                    << " not in device list. This could happen if the device was turned off.";
}

namespace {

class ProgramDiscoveryFactory : public DeviceDiscoveryFactory {
  public:
    std::shared_ptr<DeviceListBase> makeDeviceList(DeviceListKind_enum kind,
                                                   const std::vector<std::string>& staticAddresses,
                                                   uint16_t devicePort) override {
        // The switch has no default, so a value outside the four enumerators reaches the throw
        // below. Only the TCP list receives the static addresses and device port.
        switch (kind) {
            case DeviceListKind_enum::kestaUsb:
                return std::make_shared<DeviceList_KestaUSB>();
            case DeviceListKind_enum::vornUsb:
                return std::make_shared<DeviceList_VornUSB>();
            case DeviceListKind_enum::tcp:
                return std::make_shared<DeviceList_TCP>(staticAddresses, devicePort);
            case DeviceListKind_enum::pcie:
                return std::make_shared<DeviceList_PCIE>();
        }
        QV_THROW(QVException("Unknown device list kind."));
    }
    DeviceListenerHandle makeListener(
        ThreadExceptionRelay* relay, const ServerOptions* options, ConnectRequestQueue* queue,
        const std::string& serialFilter,
        const std::vector<std::shared_ptr<DeviceListBase>>& lists) override {
        auto listener =
            std::make_shared<DeviceListener>(relay, options, queue, serialFilter, lists);
        DeviceListenerHandle handle;
        // access is read before the move, because listener is empty afterwards. Both members of
        // the handle then refer to the same listener.
        handle.access = listener->access();
        handle.thread = std::move(listener);
        return handle;
    }
};

}  // namespace

std::shared_ptr<DeviceDiscoveryFactory> makeProgramDiscoveryFactory() {
    return std::make_shared<ProgramDiscoveryFactory>();
}

}  // namespace talvo
