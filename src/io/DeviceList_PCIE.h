#pragma once
// The device list of Pell instruments (Drumel platform) on PCIe. Each update asks the PCIe
// driver for the present instruments and keys each by a hash of its device path; an instrument
// that nobody uses is opened briefly through its own IODXL_PCIE and asked for its feature list,
// whose tags become the DeviceInfo the device listener publishes. An identity in use is kept
// as it is. This system has no PCIe driver: its port lists nothing, so every update ends empty.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/DeviceID.h"
#include "io/DeviceList.h"
#include "io/Interface_DXLPCIE.h"

namespace talvo {

// Bytes of the feature list a Pell instrument answers with (a read of 800 words at address 0).
constexpr std::size_t kPcieFeatureListBytes = 3200;
// Feature-list bytes that end the gathering.
constexpr std::size_t kPcieFeatureListMinimumBytes = 200;
// Polls in a row that deliver nothing before the instrument counts as silent.
constexpr uint32_t kPcieFeatureListEmptyPolls = 5;
// Polls of one identification at most, whatever arrives: an instrument that streams other
// blocks, or keeps cutting its feature list short, cannot hold the listener.
constexpr uint32_t kPcieFeatureListMaximumPolls = 100;

// The DeviceInfo of a Pell feature list of `length` bytes: DEV_TYPE, DEVICEID, INTERFAC
// (available bits 0-7, active bits 16-23), FW_VER and VERSION (revision bits 0-30, factory bit
// 31), SERV_VER, DEV_SFC (one word, or two words low then high), each 0 when missing; flLength
// is the received length in words. Throws QVIOInternalException for a length that is not whole
// words.
DeviceInfo pcieDeviceInfo(const uint8_t* featureList, std::size_t length);

// Identity of a Pell instrument on PCIe: {interface 8, family 4, devicePathIndex(path)}.
class DeviceID_DXLPCIE : public DeviceID {
  public:
    explicit DeviceID_DXLPCIE(const std::u16string& path,
                              std::shared_ptr<PcieDriverPort> port = defaultPcieDriverPort());

    // A new IODXL_PCIE for this instrument (which opens it; on this system that throws).
    // Throws bad_weak_ptr for an identity that no shared pointer owns.
    std::shared_ptr<IODeviceBase> createIO() override;
    // Debug line "Device serial <serial>, version <information level>".
    void logDescription() override;

  private:
    std::shared_ptr<PcieDriverPort> port_;
};

class DeviceList_PCIE : public DeviceListBase {
  public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // Interface mask 8 (PCIe), family mask 4 (Pell). Without a PCIe driver (this system) a
    // warning says that no PCIe instrument will be listed. `sleep` is the wait between the
    // polls of an identification.
    explicit DeviceList_PCIE(std::shared_ptr<PcieDriverPort> port = defaultPcieDriverPort(),
                             Sleep sleep = {});

    void update() override;
    // Reads the instrument's feature list through a new I/O object of the identity: a read of
    // 800 words at address 0, then polls every 10 ms until 200 bytes of address-0 blocks have
    // arrived, five polls in a row bring nothing, or the poll limit is reached. Throws
    // QVIOException "Error reading feature list" when nothing was gathered, and what opening,
    // polling and parsing throw.
    DeviceInfo getDeviceInfo(const std::shared_ptr<DeviceID>& id);

  private:
    bool identify(const std::shared_ptr<DeviceID>& id);

    std::shared_ptr<PcieDriverPort> port_;
    std::shared_ptr<Interface_DXLPCIE> pcieInterface_;
    Sleep sleep_;
};

}  // namespace talvo
