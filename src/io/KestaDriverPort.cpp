/*
 * Supplies a driver port for a platform without the Kesta driver. Its device snapshot reports "no
 * more items" for every index and opens nothing. defaultKestaDriverPort builds one port on its
 * first call and returns that same shared instance from then on.
 */
#include "io/KestaDriverPort.h"

namespace talvo {

namespace {

// Linux has no Kesta driver: no interface is ever present.
class AbsentKestaDevices : public KestaDeviceSet {
  public:
    int interfacePath(uint32_t, std::u16string&) override {
        return platform::winerror::kNoMoreItems;
    }
    std::unique_ptr<KestaDriverFile> open(uint32_t) override { return nullptr; }
};

class AbsentKestaDriverPort : public KestaDriverPort {
  public:
    std::unique_ptr<KestaDeviceSet> presentInterfaces() override {
        return std::make_unique<AbsentKestaDevices>();
    }
};

}  // namespace

std::shared_ptr<KestaDriverPort> defaultKestaDriverPort() {
    // A function-local static is initialised once, even when first calls race, so every caller
    // shares this one port.
    static const std::shared_ptr<KestaDriverPort> port = std::make_shared<AbsentKestaDriverPort>();
    return port;
}

}  // namespace talvo
