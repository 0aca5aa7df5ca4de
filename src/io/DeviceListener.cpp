/*
 * The listener thread's run step either sleeps until the next scan is due or scans. A scan probes
 * and updates the device lists, rebuilds the map from device key to DeviceEntry, hands each entry
 * to the discovery responder, starts automatic connects and records whether the visible key list
 * changed. Other threads reach the same object through access() to read and set per-key node
 * values under mapLock_; connects read the lists under listLock_, always after mapLock_ when both
 * are held. Node changes pile up in nodeUpdate_ until takeNodeUpdates hands them out and clears
 * the change flags.
 */
#include "io/DeviceListener.h"

#include <algorithm>
#include <chrono>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/ConnectRequestQueue.h"
#include "io/DeviceListJson.h"
#include "io/ReadBufferPool.h"
#include "io/ServerOptions.h"
#include "nodes/DeviceTexts.h"

namespace talvo {

namespace {

using boost::algorithm::iequals;

// Being [[noreturn]] lets the getters below end with this call instead of a return statement.
[[noreturn]] void throwIllegalNodeName() {
    QV_THROW(
        QVException("Illegal node name. This should never happen as the node name is tested "
                    "before."));
}

}  // namespace

namespace impl {

DeviceListenerImpl::DeviceListenerImpl(ThreadExceptionRelay* relay, const ServerOptions* options,
                                       ConnectRequestQueue* queue, std::string serialFilter,
                                       const std::vector<std::shared_ptr<DeviceListBase>>& lists,
                                       DeviceListenerSettings settings)
    : QVBaseImpl("DeviceListener", relay),
      options_(options),
      queue_(queue),
      settings_(std::move(settings)),
      serialFilter_(std::move(serialFilter)),
      sleep_(settings_.sleep) {
    // Both the constructor and run call the clock unconditionally, so an empty one is replaced
    // here.
    if (!settings_.clock) {
        settings_.clock = steadyNowNs;
    }
    // The deadline is the construction time, so the first run whose clock reading lies past it
    // scans instead of sleeping.
    scanDeadline_ = settings_.clock();  // the first step scans
    deviceList_.addLists(lists);
    // The responder is created even when discovery is off, because scan and the node setters call
    // it in every case; only starting and stopping depend on the option.
    responder_ = std::make_shared<DiscoveryResponder>(relay, settings_.responderPort, "dataserver",
                                                      options_->port, kDiscoveryApiVersion,
                                                      settings_.responder);
    if (options_->discovery) {
        responder_->start();
    }
}

// Mirrors the constructor: only a started responder is stopped.
DeviceListenerImpl::~DeviceListenerImpl() {
    if (options_->discovery) {
        responder_->stop();
    }
}

void DeviceListenerImpl::stop() {
    // Waking first makes a thread that is pausing in run return at once instead of waiting out its
    // pause.
    sleep_.wake();
    QVBaseImpl::stop();
}

void DeviceListenerImpl::run() {
    const int64_t now = settings_.clock();
    // Equal readings still count as not due, so a scan needs the clock to have moved past the
    // deadline.
    if (now <= scanDeadline_) {
        // Nothing but the scan is this thread's work: it sleeps until the scan is due.
        const auto untilScan = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(scanDeadline_ - now) + std::chrono::milliseconds(1) -
            std::chrono::nanoseconds(1));
        // The pause is at least stepPause: with 3 ms to the scan and the default 10 ms pause, the
        // thread sleeps 10 ms.
        sleep_.sleep(std::max(settings_.stepPause, untilScan));
        return;
    }
    // Set before probing: a probe longer than the period is followed at once by the next.
    scanDeadline_ = now + settings_.scanPeriod.count();
    scan();
}

void DeviceListenerImpl::scan() {
    const uint64_t interfaces = options_->interfaces;
    const uint64_t families = options_->familyMask;
    try {
        // Probing runs without the list lock; only the update that changes what readers see is
        // done under listLock_.
        deviceList_.probeLists(interfaces, families);
        std::lock_guard<std::mutex> lock(listLock_);
        deviceList_.updateLists(interfaces, families);
    } catch (const QVException&) {
        QV_LOG(error) << "DeviceList " << exceptionToString(boost::current_exception());
    } catch (...) {
        QV_LOG(error) << "DeviceList caught non-QV exception:\n"
                      << boost::current_exception_diagnostic_information();
    }

    // Only this thread changes the lists, so it reads them here without the list lock.
    const std::list<DeviceUID> uids = deviceList_.getDeviceUIDs();
    // Only decides whether the detected devices are listed in the debug log.
    bool newKey = false;
    {
        // Held across the rebuild, the connects and the swap, so node calls never see a half-built
        // map; connectDevice takes listLock_ inside it, keeping the mapLock_-then-listLock_ order.
        std::lock_guard<std::mutex> lock(mapLock_);
        DeviceEntryMap fresh;
        for (const DeviceUID& uid : uids) {
            const DeviceEntry entry(deviceList_.getDeviceNodeName(uid),
                                    deviceList_.getDeviceInfo(uid), *options_);
            // newKey stands after || so mergeScanEntry runs for every UID instead of being skipped
            // once a new key was seen.
            newKey = mergeScanEntry(fresh, deviceMap_, entry) || newKey;
            // The model follows the family the instrument reports: a network identity always
            // carries the Vorn family in its UID.
            responder_->addDevice(entry.key, entry.typeText(), interfaceText(uid.interface),
                                  entry.available, entry.owner, entry.status, entry.optionsText);
        }
        // Called once after all addDevice calls of this scan.
        responder_->commitDevices();
        for (const ConnectChoice& choice :
             applyConnectPolicy(fresh, serialFilter_, options_->autoConnect)) {
            connectDevice(choice.key, choice.interfaceBit);
        }
        // The change flag stays set until takeNodeUpdates clears it, so several scans between
        // takes leave only the latest text.
        const std::string visible = deviceKeyList(fresh);
        if (visible != deviceKeyList(deviceMap_)) {
            nodeUpdate_.visibleChanged = true;
            nodeUpdate_.visibleText = visible;
        }
        // Keys of the old map missing from the fresh one are withdrawn from the responder before
        // the swap discards them.
        for (const auto& old : deviceMap_) {
            if (fresh.count(old.first) == 0) {
                responder_->removeDevice(old.first);
            }
        }
        deviceMap_.swap(fresh);
    }
    if (newKey && !uids.empty()) {
        QV_LOG(debug) << "Detected devices:";
        for (const DeviceUID& uid : uids) {
            QV_LOG(debug) << "  - dev" << deviceList_.getDeviceSerial(uid)
                          << ": interface=" << uid.interface << ", type=" << uid.family
                          << ", available=" << (deviceList_.isDeviceFree(uid) ? 1 : 0)
                          << ", owner=" << deviceList_.getDeviceOwner(uid);
        }
    }
}

// Takes the first identity with the same interface bit and node name; when none matches, nothing
// is queued and the responder is left unchanged.
void DeviceListenerImpl::connectDevice(const std::string& key, uint64_t interfaceBit) {
    std::shared_ptr<DeviceID> device;
    {
        std::lock_guard<std::mutex> lock(listLock_);
        for (const DeviceUID& uid : deviceList_.getDeviceUIDs()) {
            if (uid.interface == interfaceBit && deviceList_.getDeviceNodeName(uid) == key) {
                device = deviceList_.getDeviceId(uid);
                break;
            }
        }
    }
    // The queue and the responder are called after listLock_ is released.
    if (device) {
        queue_->queueConnectRequest(device);
        responder_->setConnected(key, interfaceText(interfaceBit));
    }
}

DeviceNodeUpdate DeviceListenerImpl::takeNodeUpdates() {
    // Read before mapLock_ is taken, so the queue is never called with that lock held.
    const std::string connected = queue_->readConnectedText();
    std::lock_guard<std::mutex> lock(mapLock_);
    if (connected != nodeUpdate_.connectedText) {
        nodeUpdate_.connectedChanged = true;
        nodeUpdate_.connectedText = connected;
    }
    // Copying before clearing the flags makes each change reach one caller only; the texts keep
    // their last values.
    DeviceNodeUpdate taken = nodeUpdate_;
    nodeUpdate_.connectedChanged = false;
    nodeUpdate_.visibleChanged = false;
    return taken;
}

void DeviceListenerImpl::setOpen(bool open) {
    responder_->setOpen(open);
}

void DeviceListenerImpl::clearConnectedInterface(const std::string& key) {
    // An empty interface text marks the key as connected on no interface.
    responder_->setConnected(key, "");
}

std::string DeviceListenerImpl::getDeviceListJson() {
    // An ordered map, so the JSON lists devices sorted by key.
    std::map<std::string, DeviceListJsonEntry> entries;
    std::lock_guard<std::mutex> lock(mapLock_);
    for (const auto& item : deviceMap_) {
        const DeviceEntry& e = item.second;
        DeviceListJsonEntry& out = entries[item.first];
        out.available = e.available;
        out.interfaceName = e.interfaceName();
        out.interfaces = e.interfacesName();
        out.owner = e.owner;
        out.status = e.status;
        out.deviceType = e.typeText();
    }
    return deviceListJson(entries);
}

// Callers must hold mapLock_; the pointer is good only while they do, since a scan swaps the map.
DeviceEntry* DeviceListenerImpl::entryOf(const std::string& key) {
    const auto found = deviceMap_.find(key);
    if (found == deviceMap_.end()) {
        logUnknownDeviceKey(key);
        return nullptr;
    }
    return &found->second;
}

std::string DeviceListenerImpl::getDeviceInfoString(const std::string& key,
                                                    const std::string& name) {
    std::lock_guard<std::mutex> lock(mapLock_);
    // An unknown key returns before the name is checked, so it gives an empty string even for an
    // illegal name.
    const DeviceEntry* found = entryOf(key);
    if (found == nullptr) {
        return std::string();
    }
    const DeviceEntry& e = *found;
    // Names match case-insensitively: "devtype" and "DEVTYPE" select the same value.
    if (iequals(name, "ID")) {
        return key;
    }
    if (iequals(name, "DEVTYPE")) {
        return e.typeText();
    }
    if (iequals(name, "INTERFACE")) {
        return e.interfaceName();
    }
    if (iequals(name, "INTERFACES")) {
        return e.interfacesName();
    }
    if (iequals(name, "OWNER")) {
        return e.owner;
    }
    if (iequals(name, "STATUS")) {
        return e.status;
    }
    throwIllegalNodeName();
}

int64_t DeviceListenerImpl::getDeviceInfoInt(const std::string& key, const std::string& name) {
    std::lock_guard<std::mutex> lock(mapLock_);
    const DeviceEntry* found = entryOf(key);
    // An unknown key reads as 0 for any name.
    if (found == nullptr) {
        return 0;
    }
    if (iequals(name, "AVAILABLE")) {
        return found->available ? 1 : 0;
    }
    if (iequals(name, "CONNECT")) {
        return found->connect ? 1 : 0;
    }
    throwIllegalNodeName();
}

void DeviceListenerImpl::setDeviceInfoInt(const std::string& key, const std::string& name,
                                          int64_t value) {
    uint64_t interfaceBit = 0;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        DeviceEntry* found = entryOf(key);
        if (found == nullptr) {
            return;
        }
        if (!iequals(name, "CONNECT")) {
            throwIllegalNodeName();
        }
        // Any nonzero value counts as a connect; 0 only queues a disconnect and leaves the entry
        // unchanged.
        if (value == 0) {
            queue_->queueDisconnectRequest(key);
            return;
        }
        found->connect = true;
        interfaceBit = found->selectedInterface;
    }
    // Connects on the interface selected under the lock, with mapLock_ already released.
    connectDevice(key, interfaceBit);
}

void DeviceListenerImpl::setDeviceInfoString(const std::string& key, const std::string& name,
                                             const std::string& value) {
    std::lock_guard<std::mutex> lock(mapLock_);
    DeviceEntry* found = entryOf(key);
    if (found == nullptr) {
        return;
    }
    if (!iequals(name, "INTERFACE")) {
        throwIllegalNodeName();
    }
    const uint64_t bit = interfaceBitOfText(value);
    // A value whose bit the entry does not offer leaves the selection unchanged without an error.
    if ((bit & found->interfaceBits) != 0) {
        found->selectedInterface = bit;
    }
}

}  // namespace impl

DeviceListener::DeviceListener(ThreadExceptionRelay* relay, const ServerOptions* options,
                               ConnectRequestQueue* queue, const std::string& serialFilter,
                               const std::vector<std::shared_ptr<DeviceListBase>>& lists,
                               DeviceListenerSettings settings)
    : QVBase(std::make_shared<impl::DeviceListenerImpl>(relay, options, queue, serialFilter, lists,
                                                        std::move(settings))) {}

DeviceListener::~DeviceListener() = default;

std::shared_ptr<DeviceListenerAccess> DeviceListener::access() const {
    // The aliasing constructor shares ownership of the implementation while pointing at its
    // DeviceListenerAccess side, so holders keep the whole object alive.
    return std::shared_ptr<DeviceListenerAccess>(
        implementation(), static_cast<impl::DeviceListenerImpl*>(implementation().get()));
}

}  // namespace talvo
