#include "io/PathDeviceList.h"

#include "foundation/QVLogger.h"

namespace talvo::impl {

void updatePathDevices(std::map<DeviceUID, std::shared_ptr<DeviceID>>& devices,
                       const std::vector<std::u16string>& paths, const PathListUpdate& update) {
    std::map<DeviceUID, std::shared_ptr<DeviceID>> fresh;
    for (const auto& path : paths) {
        std::shared_ptr<DeviceID> id = update.makeIdentity(path);
        fresh[id->uid] = id;
    }
    std::vector<DeviceUID> removal;
    for (auto& [uid, entry] : fresh) {
        auto current = devices.find(uid);
        if (current == devices.end()) {
            QV_LOG(debug) << "Device was just plugged in.";
            if (!update.identify(*entry, true)) {
                removal.push_back(uid);
            }
            continue;
        }
        const long uses = current->second.use_count();
        if (uses == 1) {
            update.logUnused(*current->second, uses);
            if (!update.identify(*entry, false)) {
                removal.push_back(uid);
            }
            continue;
        }
        if (update.logUsed) {
            update.logUsed(*current->second, uses);
        }
        entry = current->second;
        if (!entry->isValid()) {
            QV_LOG(warning) << "The device DEV" << entry->getSerial()
                            << " was marked invalid. Will remove it from the detected devices.";
            removal.push_back(uid);
        }
    }
    for (const auto& uid : removal) {
        fresh.erase(uid);
    }
    if (fresh.size() != devices.size()) {
        QV_LOG(debug) << "Device list change ...";
        for (auto& entry : devices) {
            entry.second->logDescription();
        }
        QV_LOG(debug) << "... updated to ...";
        for (auto& entry : fresh) {
            entry.second->logDescription();
        }
    }
    devices.swap(fresh);
}

}  // namespace talvo::impl
