#pragma once
// The device list of Kesta instruments on USB, through their vendor driver. Each update
// enumerates the driver's instruments; every instrument that no connection uses is opened and
// identified by control requests (versions, registers 32 and 40) and closed again; one that
// cannot be opened or read is left out. On Linux the driver port lists nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/DeviceID.h"
#include "io/DeviceList.h"
#include "io/IOKesta_USB.h"
#include "io/Interface_USBUMDF.h"

namespace talvo {

// Identity of a Kesta instrument on USB: {interface 1, family 1, devicePathIndex(path)}. Its
// identification lives in its own fields; the DeviceInfo keeps its defaults.
class DeviceID_KestaUSB : public DeviceID {
  public:
    DeviceID_KestaUSB(const std::u16string& path, std::shared_ptr<KestaDriverPort> port);

    // A new IOKesta_USB for this instrument (which runs its start-up sequence).
    std::shared_ptr<IODeviceBase> createIO() override;
    // Debug line "Device P/N <part number>, S/N <serial>".
    void logDescription() override;
    uint32_t getSerial() const override { return serial; }

    uint32_t partNumber = 0;
    uint32_t serial = 0;
    // Version reply bytes 4, 5, 2, 3, lowest first.
    uint32_t versionWord = 0;
    uint32_t register40 = 0;

  private:
    std::shared_ptr<KestaDriverPort> port_;
};

class DeviceList_KestaUSB : public DeviceListBase {
  public:
    // First time-out value while an instrument is identified.
    static constexpr uint32_t kProbeTimeoutMs = 500;

    // Interface mask 1 (USB), family mask 1 (Kesta).
    explicit DeviceList_KestaUSB(std::shared_ptr<KestaDriverPort> port = defaultKestaDriverPort());

    void update() override;

    // Reads of the instrument open on the list's interface; a refusal throws
    // QVIOInternalException.
    Version getVersions();
    void readRegister(uint8_t address, std::vector<uint8_t>& out);
    // Register 32: (part number, serial).
    std::pair<uint32_t, uint32_t> readSerialRegister();
    std::vector<uint8_t> readRegister40();

  private:
    bool identify(DeviceID_KestaUSB& id, bool plugged);

    std::shared_ptr<KestaDriverPort> port_;
    std::shared_ptr<Interface_USBUMDF> usbInterface_;
    uint32_t errorRepetitions_ = 0;
};

}  // namespace talvo
