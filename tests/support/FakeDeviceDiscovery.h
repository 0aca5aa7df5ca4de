/*
 * The listener's answers come from `entries` and `connectFlags`, which the test fills, and each
 * setter call is appended to a record vector. The factory's makeDeviceList records its arguments
 * and then always throws, so the server never gets a device list from it. makeListener hands out
 * the one shared listener and records the serial filter. Each object locks its own mutex in every
 * call, so a test reading the records while server threads call in should take that mutex as well.
 */
#pragma once
// A device listener and discovery factory for tests of the server pseudo-device and the server
// core: instruments and texts set by the test, every call the server makes recorded.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QVException.h"
#include "io/DeviceDiscovery.h"
#include "io/DeviceListJson.h"

namespace talvo::test {

class FakeDeviceListener : public DeviceListenerAccess {
  public:
    // Returns the pending update and clears both change flags, so each change is reported once;
    // visibleText is kept, so a later take gives the same text with visibleChanged false.
    DeviceNodeUpdate takeNodeUpdates() override {
        std::lock_guard<std::mutex> lock(mutex);
        DeviceNodeUpdate taken = update;
        update.connectedChanged = false;
        update.visibleChanged = false;
        return taken;
    }
    void setOpen(bool open) override {
        std::lock_guard<std::mutex> lock(mutex);
        openCalls.push_back(open);
    }
    void clearConnectedInterface(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex);
        cleared.push_back(key);
    }
    std::string getDeviceListJson() override {
        std::lock_guard<std::mutex> lock(mutex);
        return deviceListJson(entries);
    }
    std::string getDeviceInfoString(const std::string& key, const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto entry = entries.find(key);
        // An unknown key is logged and answered with an empty string, not an exception; only a
        // known key with a name outside the six below throws.
        if (entry == entries.end()) {
            logUnknownDeviceKey(key);
            return std::string();
        }
        const DeviceListJsonEntry& e = entry->second;
        if (name == "ID") {
            // "ID" answers with the key itself, not with a field of the entry.
            return key;
        }
        if (name == "DEVTYPE") {
            return e.deviceType;
        }
        if (name == "INTERFACE") {
            return e.interfaceName;
        }
        if (name == "INTERFACES") {
            return e.interfaces;
        }
        if (name == "OWNER") {
            return e.owner;
        }
        if (name == "STATUS") {
            return e.status;
        }
        QV_THROW(QVException("Illegal device list node name: " + name));
    }
    int64_t getDeviceInfoInt(const std::string& key, const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto entry = entries.find(key);
        if (entry == entries.end()) {
            logUnknownDeviceKey(key);
            return 0;
        }
        if (name == "AVAILABLE") {
            return entry->second.available ? 1 : 0;
        }
        if (name == "CONNECT") {
            // Reads 1 only when the test put the key into connectFlags; setDeviceInfoInt never
            // changes that set, so writing CONNECT does not change what is read back.
            return connectFlags.count(key) != 0 ? 1 : 0;
        }
        QV_THROW(QVException("Illegal device list node name: " + name));
    }
    void setDeviceInfoInt(const std::string& key, const std::string& name, int64_t value) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded as "key/name" before the key is checked, so writes to unknown keys are recorded
        // as well as logged.
        intWrites.emplace_back(key + "/" + name, value);
        if (entries.find(key) == entries.end()) {
            logUnknownDeviceKey(key);
        }
    }
    void setDeviceInfoString(const std::string& key, const std::string& name,
                             const std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        stringWrites.emplace_back(key + "/" + name, value);
        if (entries.find(key) == entries.end()) {
            logUnknownDeviceKey(key);
        }
    }

    // Test-side: arms a visible-text change for the next takeNodeUpdates.
    void setVisible(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        update.visibleChanged = true;
        update.visibleText = text;
    }

    std::mutex mutex;  // guards everything below
    std::map<std::string, DeviceListJsonEntry> entries;
    std::set<std::string> connectFlags;
    DeviceNodeUpdate update;
    std::vector<bool> openCalls;
    std::vector<std::string> cleared;
    std::vector<std::pair<std::string, int64_t>> intWrites;
    std::vector<std::pair<std::string, std::string>> stringWrites;
};

class FakeDiscoveryFactory : public DeviceDiscoveryFactory {
  public:
    std::shared_ptr<DeviceListBase> makeDeviceList(DeviceListKind_enum kind,
                                                   const std::vector<std::string>& addresses,
                                                   uint16_t devicePort) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Each call adds its kind, while addresses and port keep only the latest call's values.
        requestedLists.push_back(kind);
        staticAddresses = addresses;
        port = devicePort;
        // Always throws, so every list the server asks for fails after its request is recorded.
        QV_THROW(QVException("No such interface here."));
    }
    DeviceListenerHandle makeListener(
        ThreadExceptionRelay*, const ServerOptions*, ConnectRequestQueue*,
        const std::string& filter, const std::vector<std::shared_ptr<DeviceListBase>>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        serialFilter = filter;
        DeviceListenerHandle handle;
        // Only the access member is set; every call is served by the same listener object.
        handle.access = listener;
        return handle;
    }

    std::mutex mutex;  // guards the records below
    std::shared_ptr<FakeDeviceListener> listener = std::make_shared<FakeDeviceListener>();
    std::vector<DeviceListKind_enum> requestedLists;
    std::vector<std::string> staticAddresses;
    uint16_t port = 0;
    std::string serialFilter;
};

}  // namespace talvo::test
