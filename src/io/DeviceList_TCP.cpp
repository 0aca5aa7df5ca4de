/*
 * Discovers networked Vorn instruments and turns each answer into a DeviceID_TCP keyed by its uid.
 * probe rebuilds probeMap_ from scratch. Without static addresses it multicasts from each local
 * IPv4 address, or once from the default interface; otherwise it asks each static address through
 * probeStatic. update then swaps probeMap_ into devices_. All identities share one PortMap
 * starting at kFirstUdpPort.
 */
#include "io/DeviceList_TCP.h"

#include <thread>

#include <boost/exception/diagnostic_information.hpp>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/DeviceTexts.h"

namespace talvo {

namespace {

namespace asio = boost::asio;

// The firmware and server revisions a loopback identity reports.
constexpr uint32_t kLoopbackFirmwareRevision = 38985;
constexpr uint32_t kLoopbackMinServerRevision = 24000;

}  // namespace

DeviceList_TCP::DeviceList_TCP(std::vector<std::string> staticAddresses, uint16_t devicePort,
                               NetworkDiscoverySettings settings)
    : DeviceListBase(static_cast<uint16_t>(kInterface1GbE | kInterface10GbE), kFamilyVorn),
      staticAddresses_(std::move(staticAddresses)),
      devicePort_(devicePort),
      settings_(std::move(settings)),
      portMap_(std::make_shared<PortMap>(kFirstUdpPort)),
      defaultInterface_(devicePort, settings_.requestPort, settings_.round) {
    // Empty hooks in the settings are filled here, so probe can call localAddresses and sleep
    // without checking them.
    if (!settings_.localAddresses) {
        settings_.localAddresses = [] {
            return getLocalAddresses(kLocalAddressAllKinds, kLocalAddressIPv4);
        };
    }
    if (!settings_.sleep) {
        settings_.sleep = [](std::chrono::milliseconds pause) {
            std::this_thread::sleep_for(pause);
        };
    }
}

void DeviceList_TCP::insertAnswers(const std::vector<std::shared_ptr<AsyncListDevice>>& answers,
                                   DeviceMap& map) {
    for (const auto& answer : answers) {
        auto id = std::make_shared<DeviceID_TCP>(answer->address, answer->devicePort, portMap_);
        id->info = answer->info;
        // emplace leaves an existing uid in place, so when several local addresses hear the same
        // instrument, the first answer is kept.
        map.emplace(id->uid, id);
    }
}

void DeviceList_TCP::probe() {
    probeMap_.clear();
    if (staticAddresses_.empty()) {
        const std::vector<LocalAddress> addresses = settings_.localAddresses();
        if (addresses.empty()) {
            // With no local address found, a single multicast goes out through the default
            // interface.
            insertAnswers(defaultInterface_.probeMulticast(), probeMap_);
            return;
        }
        for (const LocalAddress& address : addresses) {
            // A client per address, so every round's answers are new to it.
            Interface_DeviceList client(address.text, devicePort_, settings_.requestPort,
                                        settings_.round);
            insertAnswers(client.probeMulticast(), probeMap_);
        }
        return;
    }
    for (const std::string& text : staticAddresses_) {
        // A failure at one static address is logged, and the remaining addresses are still probed.
        try {
            probeStatic(text);
        } catch (const QVException& e) {
            QV_LOG(error) << "Device static IP probe " << e.what();
            QV_LOG(status) << "Is device turned on? Check network connectivity to the device "
                              "(firewall?). "
                           << "Device expected on IP " << text;
        } catch (...) {
            QV_LOG(error) << "Non-QV exception during device probing on static address:\n"
                          << boost::current_exception_diagnostic_information();
        }
    }
}

void DeviceList_TCP::probeStatic(const std::string& text) {
    const asio::ip::address address = asio::ip::make_address(text);
    if (!address.is_loopback()) {
        insertAnswers(defaultInterface_.probeAddress(address), probeMap_);
        return;
    }
    // A simulated instrument on this host: nothing to ask.
    auto id = std::make_shared<DeviceID_TCP>(address, devicePort_, portMap_);
    DeviceInfo& info = id->info;
    info.available = static_cast<uint8_t>(kInterface1GbE);
    info.fwRev = kLoopbackFirmwareRevision;
    info.deviceType = kFamilyVorn;
    info.minServVer = kLoopbackMinServerRevision;
    probeMap_.emplace(id->uid, id);
    // The loopback probe still waits loopbackPause, two seconds by default, before returning.
    settings_.sleep(settings_.loopbackPause);
}

void DeviceList_TCP::update() {
    // After the swap, probeMap_ holds the previous list until the next probe clears it.
    devices_.swap(probeMap_);
}

}  // namespace talvo
