#pragma once
// A device list whose instruments the test stages: update installs the staged identities, so a
// listener scan sees exactly what the test set; identities record nothing and make no I/O.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "io/DeviceList.h"

namespace talvo::test {

class FakeDeviceID : public DeviceID {
  public:
    FakeDeviceID(const DeviceUID& uid, const DeviceInfo& deviceInfo) : DeviceID(uid, uid.family) {
        info = deviceInfo;
    }
    std::shared_ptr<IODeviceBase> createIO() override { return nullptr; }
    void logDescription() override {}
};

class FakeDeviceList : public DeviceListBase {
  public:
    FakeDeviceList(uint16_t interfaceMask, uint16_t familyMask)
        : DeviceListBase(interfaceMask, familyMask) {}

    void probe() override {
        std::function<void()> fault;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fault = probeFault_;
        }
        if (fault) {
            fault();
        }
    }
    void update() override {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_ = staged_;
    }

    // Stages an instrument under the UID (interface and family bits of the list's masks).
    std::shared_ptr<FakeDeviceID> stage(uint16_t interfaceBit, uint16_t familyBit, uint32_t index,
                                        const DeviceInfo& info) {
        auto id = std::make_shared<FakeDeviceID>(DeviceUID{interfaceBit, familyBit, index}, info);
        std::lock_guard<std::mutex> lock(mutex_);
        staged_[id->uid] = id;
        return id;
    }
    void unstage(uint32_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = staged_.begin(); it != staged_.end();) {
            it = it->first.index == index ? staged_.erase(it) : std::next(it);
        }
    }
    // Runs (and may throw from) every probe.
    void setProbeFault(std::function<void()> fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        probeFault_ = std::move(fault);
    }

  private:
    std::mutex mutex_;  // guards staged_ and probeFault_
    std::map<DeviceUID, std::shared_ptr<DeviceID>> staged_;
    std::function<void()> probeFault_;
};

// The DeviceInfo of a free instrument of current firmware on the interface bits.
inline DeviceInfo freeInstrument(uint32_t serial, uint8_t interfaces, uint32_t family = 2) {
    DeviceInfo info(family);
    info.serial = serial;
    info.available = interfaces;
    info.fwRev = 38985;
    info.minServVer = 38985;
    info.host = "0.0.0.0";
    return info;
}

}  // namespace talvo::test
