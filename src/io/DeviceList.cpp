/*
 * Implements the shared base of the transport lists and the joined facade. The base answers from
 * its own devices_ map, which each transport's update fills. DeviceListImpl keeps the added lists
 * and routes by masks: probe and update reach the lists whose interface and family masks both
 * share a bit with the flags, and each per-UID question first finds the list holding the UID, then
 * reads its DeviceID. DeviceList forwards every call to one shared implementation.
 */
#include "io/DeviceList.h"

#include "foundation/QVException.h"

namespace talvo {

DeviceListBase::DeviceListBase(uint16_t interfaceMask, uint16_t familyMask)
    : interfaceMask_(interfaceMask), familyMask_(familyMask) {}

// Clearing drops only this list's references. Identities still held elsewhere, such as the connect
// queue or a device thread, survive through their shared pointers.
DeviceListBase::~DeviceListBase() {
    devices_.clear();
}

// Transports with no slow search step inherit this empty probe.
void DeviceListBase::probe() {}

// Uses find rather than operator[], so a lookup never inserts a missing UID.
std::shared_ptr<DeviceID> DeviceListBase::getDeviceId(const DeviceUID& uid) const {
    const auto found = devices_.find(uid);
    if (found == devices_.end()) {
        QV_THROW(QVIOException("Device UID not known."));
    }
    return found->second;
}

std::list<DeviceUID> DeviceListBase::getDeviceUIDs() const {
    std::list<DeviceUID> uids;
    for (const auto& entry : devices_) {
        uids.push_back(entry.first);
    }
    return uids;
}

namespace impl {

// Appends, so calling it twice keeps both batches in call order.
void DeviceListImpl::addLists(const std::vector<std::shared_ptr<DeviceListBase>>& lists) {
    lists_.insert(lists_.end(), lists.begin(), lists.end());
}

// Both masks must overlap. For example, a list with interface mask 1 and family mask 6 is selected
// by flags (1, 4) but not by (2, 4) or (1, 1).
std::vector<DeviceListBase*> DeviceListImpl::selected(uint64_t interfaceFlags,
                                                      uint64_t familyFlags) const {
    std::vector<DeviceListBase*> result;
    for (const auto& list : lists_) {
        if ((list->getInterfaceMask() & interfaceFlags) != 0 &&
            (list->getFamilyMask() & familyFlags) != 0) {
            result.push_back(list.get());
        }
    }
    return result;
}

// Lists are probed one after another in add order, and an exception from one list skips the lists
// after it.
void DeviceListImpl::probeLists(uint64_t interfaceFlags, uint64_t familyFlags) {
    for (DeviceListBase* list : selected(interfaceFlags, familyFlags)) {
        list->probe();
    }
}

void DeviceListImpl::updateLists(uint64_t interfaceFlags, uint64_t familyFlags) {
    for (DeviceListBase* list : selected(interfaceFlags, familyFlags)) {
        list->update();
    }
}

// Concatenates the keys list by list. Splice moves the temporary's nodes, and the result is sorted
// within each list but not across lists.
std::list<DeviceUID> DeviceListImpl::getDeviceUIDs() const {
    std::list<DeviceUID> uids;
    for (const auto& list : lists_) {
        uids.splice(uids.end(), list->getDeviceUIDs());
    }
    return uids;
}

// The UID's own single interface and family bits serve as the flags, so only lists whose masks
// contain them are searched; a network UID {2, 2} needs both masks to have bit 2. Each held key is
// then compared in turn, and the first matching list in add order wins.
DeviceListBase& DeviceListImpl::getDeviceListInterface(const DeviceUID& uid) const {
    for (const auto& list : selected(uid.interface, uid.family)) {
        for (const DeviceUID& held : list->getDeviceUIDs()) {
            if (held == uid) {
                return *list;
            }
        }
    }
    QV_THROW(QVIOException("Invalid device UID: " + uid.toString()));
}

// Two look-ups, the owning list and then its map, and either one can throw.
std::shared_ptr<DeviceID> DeviceListImpl::getDeviceId(const DeviceUID& uid) const {
    return getDeviceListInterface(uid).getDeviceId(uid);
}

// The reference points into the DeviceID itself. The temporary shared_ptr is released on return,
// so only the owning list keeps that object alive.
DeviceInfo& DeviceListImpl::getDeviceInfo(const DeviceUID& uid) const {
    return getDeviceId(uid)->info;
}

std::string DeviceListImpl::getDeviceOwner(const DeviceUID& uid) const {
    return getDeviceId(uid)->getOwner();
}

uint32_t DeviceListImpl::getDeviceSerial(const DeviceUID& uid) const {
    return getDeviceId(uid)->getSerial();
}

// The key depends on the serial, not the UID, so two UIDs reporting serial 12 both give "DEV12".
std::string DeviceListImpl::getDeviceNodeName(const DeviceUID& uid) const {
    return deviceKey(getDeviceSerial(uid));
}

// Free depends only on active being 0, whatever the available bits say.
bool DeviceListImpl::isDeviceFree(const DeviceUID& uid) const {
    return getDeviceId(uid)->info.active == 0;
}

}  // namespace impl

// The implementation is created once here, and copies of a DeviceList share it through the
// shared_ptr.
DeviceList::DeviceList() : impl_(std::make_shared<impl::DeviceListImpl>()) {}

void DeviceList::addLists(const std::vector<std::shared_ptr<DeviceListBase>>& lists) {
    impl_->addLists(lists);
}
void DeviceList::probeLists(uint64_t interfaceFlags, uint64_t familyFlags) {
    impl_->probeLists(interfaceFlags, familyFlags);
}
void DeviceList::updateLists(uint64_t interfaceFlags, uint64_t familyFlags) {
    impl_->updateLists(interfaceFlags, familyFlags);
}
std::list<DeviceUID> DeviceList::getDeviceUIDs() const {
    return impl_->getDeviceUIDs();
}
std::shared_ptr<DeviceID> DeviceList::getDeviceId(const DeviceUID& uid) const {
    return impl_->getDeviceId(uid);
}
DeviceInfo& DeviceList::getDeviceInfo(const DeviceUID& uid) const {
    return impl_->getDeviceInfo(uid);
}
std::string DeviceList::getDeviceOwner(const DeviceUID& uid) const {
    return impl_->getDeviceOwner(uid);
}
uint32_t DeviceList::getDeviceSerial(const DeviceUID& uid) const {
    return impl_->getDeviceSerial(uid);
}
std::string DeviceList::getDeviceNodeName(const DeviceUID& uid) const {
    return impl_->getDeviceNodeName(uid);
}
bool DeviceList::isDeviceFree(const DeviceUID& uid) const {
    return impl_->isDeviceFree(uid);
}

}  // namespace talvo
