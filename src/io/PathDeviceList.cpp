/*
 * Keeps a map of path-addressed devices in step with a fresh list of device paths.
 * updatePathDevices rebuilds the map from the paths and probes new or unused devices through the
 * PathListUpdate callbacks. It keeps the identities that are still held elsewhere, then swaps the
 * result in. probeInstrument is an open, read, close probe whose error logging is throttled by a
 * repetition counter shared across calls.
 */
#include "io/PathDeviceList.h"

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo::impl {

bool probeInstrument(uint32_t& errorRepetitions, bool plugged, const std::function<void()>& open,
                     const std::function<void()>& read, const std::function<void()>& close) {
    // The snapshot taken before any increment decides logging. Only repetitions whose low 8 bits
    // are zero (0, 256, 512, …) are reported, and every failure adds one.
    const uint32_t repetition = errorRepetitions;
    const bool report = (repetition & 0xFF) == 0;
    try {
        // Only QVIOInternalException is caught here; other exceptions propagate. close is not
        // called when open fails.
        open();
    } catch (const QVIOInternalException& e) {
        if (report) {
            QV_LOG(error) << "Could not open the device "
                          << "(Error repetition " << repetition << "). " << e.what();
        }
        ++errorRepetitions;
        return false;
    }
    bool identified = true;
    try {
        // Any QVException is caught, and close still runs afterwards.
        read();
    } catch (const QVException& e) {
        // A failed transfer, and equally an instrument refusing a request: the instrument is
        // closed and left out like any failed probe, and the other instruments are still listed.
        if (report) {
            QV_LOG(error) << "Could not access control pipe of the device. The device will be "
                             "disabled. "
                          << (plugged ? "Please disconnect the USB cable or powercycle the device "
                                      : "It will be restarted during the next update if possible ")
                          << "(Error repetition " << repetition << "). " << e.what();
        }
        ++errorRepetitions;
        identified = false;
    }
    close();
    return identified;
}

void updatePathDevices(std::map<DeviceUID, std::shared_ptr<DeviceID>>& devices,
                       const std::vector<std::u16string>& paths, const PathListUpdate& update) {
    std::map<DeviceUID, std::shared_ptr<DeviceID>> fresh;
    for (const auto& path : paths) {
        // Paths that yield the same uid collapse, and the last one wins.
        std::shared_ptr<DeviceID> id = update.makeIdentity(path);
        fresh[id->uid] = id;
    }
    std::vector<DeviceUID> removal;
    for (auto& [uid, entry] : fresh) {
        auto current = devices.find(uid);
        if (current == devices.end()) {
            QV_LOG(debug) << "Device was just plugged in.";
            // A device seen for the first time is probed as plugged; if the probe fails, it is
            // left out.
            if (!update.identify(*entry, true)) {
                removal.push_back(uid);
            }
            continue;
        }
        const long uses = current->second.use_count();
        // A use count of 1 means only this map holds the device. Its fresh identity is then
        // re-probed, not plugged, and replaces the old one.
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
        // The device is still held elsewhere, so the existing object is kept and its holders share
        // it with the map. The fresh identity is discarded.
        entry = current->second;
        if (!entry->isValid()) {
            QV_LOG(warning) << "The device DEV" << entry->getSerial()
                            << " was marked invalid. Will remove it from the detected devices.";
            removal.push_back(uid);
        }
    }
    // Removal waits until the loop ends, so erasing never disturbs the iteration over fresh.
    for (const auto& uid : removal) {
        fresh.erase(uid);
    }
    // Changes are logged only when the count differs. Swapping one device for another leaves the
    // sizes equal and is not logged.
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
    // Devices whose paths are gone are dropped here, because fresh holds only entries built from
    // the current paths.
    devices.swap(fresh);
}

}  // namespace talvo::impl
