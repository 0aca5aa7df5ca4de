#pragma once
// Device lists: one per enabled transport, each finding the instruments it can reach and keeping
// one DeviceID per instrument in DeviceUID order; DeviceList joins them behind one facade that
// answers every question per DeviceUID. The device listener owns the DeviceList and drives it on
// its thread: probe without its list lock, update and the look-ups under it.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/DeviceID.h"

namespace talvo {

// Base of every transport's list: the device map and the interface and family bits it serves.
class DeviceListBase {
  public:
    DeviceListBase(uint16_t interfaceMask, uint16_t familyMask);
    virtual ~DeviceListBase();

    DeviceListBase(const DeviceListBase&) = delete;
    DeviceListBase& operator=(const DeviceListBase&) = delete;

    // The slow part of a search, run without the list lock; nothing by default.
    virtual void probe();
    // Makes the device map current; run under the list lock.
    virtual void update() = 0;
    // The map's entry; throws QVIOException "Device UID not known." for a missing UID.
    virtual std::shared_ptr<DeviceID> getDeviceId(const DeviceUID& uid) const;

    // The map's keys in map order.
    std::list<DeviceUID> getDeviceUIDs() const;
    uint16_t getInterfaceMask() const { return interfaceMask_; }
    uint16_t getFamilyMask() const { return familyMask_; }

  protected:
    std::map<DeviceUID, std::shared_ptr<DeviceID>> devices_;

  private:
    const uint16_t interfaceMask_;
    const uint16_t familyMask_;
};

namespace impl {

// The lists of all enabled transports in the order they were added; fixed once addLists ran.
class DeviceListImpl {
  public:
    void addLists(const std::vector<std::shared_ptr<DeviceListBase>>& lists);
    void probeLists(uint64_t interfaceFlags, uint64_t familyFlags);
    void updateLists(uint64_t interfaceFlags, uint64_t familyFlags);

    std::list<DeviceUID> getDeviceUIDs() const;
    std::shared_ptr<DeviceID> getDeviceId(const DeviceUID& uid) const;
    // Valid while the owning list keeps the identity (until its next update).
    DeviceInfo& getDeviceInfo(const DeviceUID& uid) const;
    std::string getDeviceOwner(const DeviceUID& uid) const;
    uint32_t getDeviceSerial(const DeviceUID& uid) const;
    std::string getDeviceNodeName(const DeviceUID& uid) const;
    bool isDeviceFree(const DeviceUID& uid) const;

  private:
    // The list whose masks match the UID and that holds it; throws QVIOException
    // "Invalid device UID: <uid>" when none does.
    DeviceListBase& getDeviceListInterface(const DeviceUID& uid) const;
    // The lists whose masks share a bit with both flag words, in order.
    std::vector<DeviceListBase*> selected(uint64_t interfaceFlags, uint64_t familyFlags) const;

    std::vector<std::shared_ptr<DeviceListBase>> lists_;
};

}  // namespace impl

// Facade over the joined lists; every operation forwards to the implementation.
class DeviceList {
  public:
    DeviceList();

    void addLists(const std::vector<std::shared_ptr<DeviceListBase>>& lists);
    void probeLists(uint64_t interfaceFlags, uint64_t familyFlags);
    void updateLists(uint64_t interfaceFlags, uint64_t familyFlags);

    std::list<DeviceUID> getDeviceUIDs() const;
    std::shared_ptr<DeviceID> getDeviceId(const DeviceUID& uid) const;
    DeviceInfo& getDeviceInfo(const DeviceUID& uid) const;
    std::string getDeviceOwner(const DeviceUID& uid) const;
    uint32_t getDeviceSerial(const DeviceUID& uid) const;
    // The device key: "DEV" + serial.
    std::string getDeviceNodeName(const DeviceUID& uid) const;
    // Nobody holds the instrument (its active bits are 0).
    bool isDeviceFree(const DeviceUID& uid) const;
    // The UID's own fields, without a look-up.
    uint16_t getInterface(const DeviceUID& uid) const { return uid.interface; }
    uint16_t getFamily(const DeviceUID& uid) const { return uid.family; }

  private:
    std::shared_ptr<impl::DeviceListImpl> impl_;
};

}  // namespace talvo
