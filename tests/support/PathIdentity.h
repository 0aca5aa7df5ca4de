#pragma once
// An instrument identity with a device path, for transports that a test constructs itself.
#include <memory>
#include <string>

#include "io/DeviceID.h"

namespace talvo::test {

class PathIdentity : public DeviceID {
  public:
    PathIdentity(std::u16string path, uint16_t interface, uint16_t family, uint32_t serial = 0)
        : DeviceID(DeviceUID{interface, family, devicePathIndex(path)}, family, path) {
        info.serial = serial;
    }
    // The tests make the I/O object themselves.
    std::shared_ptr<IODeviceBase> createIO() override { return nullptr; }
    void logDescription() override {}
};

}  // namespace talvo::test
