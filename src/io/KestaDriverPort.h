#pragma once
// The driver of Kesta instruments as this server reaches it: the device files of its device
// interface, opened for overlapped I/O, with bulk reads and writes and the driver's control
// requests (IOCTLs). The driver exists only on Windows; on Linux the port lists nothing and opens
// nothing (defaultKestaDriverPort), and the tests drive the Kesta transport over a fake driver.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/DeviceInterfaceSet.h"
#include "io/UsbBackend.h"

namespace talvo {

// Device interface GUID of the Kesta driver {0DE7710B-B317-47D1-A33C-25C3FBB5044C}.
constexpr UsbGuid kKestaInterfaceGuid{
    0x0DE7710B, 0xB317, 0x47D1, {0xA3, 0x3C, 0x25, 0xC3, 0xFB, 0xB5, 0x04, 0x4C}};

// One opened device file of the driver. Every transfer starts like its Windows call: 0 when it
// completed at once (count set), 997 when it runs on (collected through the event), else the
// Windows error of a transfer that did not start.
class KestaDriverFile : public OverlappedFile {
  public:
    // ReadFile of `size` bytes into `data`, valid until the event has completed.
    virtual int readFile(uint8_t* data, uint32_t size,
                         const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) = 0;
    // WriteFile of `size` bytes from `data`, valid until the event has completed.
    virtual int writeFile(const uint8_t* data, uint32_t size,
                          const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) = 0;
    // DeviceIoControl with `code`; input and output must stay valid until the event completed.
    virtual int deviceIoControl(uint32_t code, const uint8_t* input, uint32_t inputSize,
                                uint8_t* output, uint32_t outputSize,
                                const std::shared_ptr<OverlappedEvent>& event,
                                uint32_t& returned) = 0;
};

// One snapshot of the driver's present device interfaces.
using KestaDeviceSet = DeviceInterfaceSet<KestaDriverFile>;

// Entry to the driver.
class KestaDriverPort {
  public:
    virtual ~KestaDriverPort() = default;
    // A snapshot of the present device interfaces of the driver's interface GUID. Throws
    // QVIOInternalException when no snapshot can be made.
    virtual std::unique_ptr<KestaDeviceSet> presentInterfaces() = 0;
};

// The driver port of this platform: on Linux no driver exists, so it lists nothing, and opening
// an instrument fails as for one that is not present.
std::shared_ptr<KestaDriverPort> defaultKestaDriverPort();

}  // namespace talvo
