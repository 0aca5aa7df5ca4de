#pragma once
// The device list of instruments on the local network. Without a static address its probe
// multicasts the discovery request from every local IPv4 address (or once from the default
// interface when there is none) and makes a DeviceID_TCP of every answer; with a static address
// it asks that address alone, and a loopback address gives a canned identity without traffic.
// probe runs without the listener's list lock and may take seconds; update only swaps the
// probe's result in.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/AsyncList.h"
#include "io/DeviceID_TCP.h"
#include "io/DeviceList.h"
#include "io/LocalAddresses.h"
#include "io/PortMap.h"

namespace talvo {

// The ports and waits of network discovery, with the values the server uses.
struct NetworkDiscoverySettings {
    uint16_t requestPort = kDiscoveryRequestPort;
    DiscoveryRoundLimits round;
    // Pause of a probe of a loopback static address, which sends nothing.
    std::chrono::milliseconds loopbackPause{2000};
    // The local addresses to send from; empty: getLocalAddresses(all kinds, IPv4).
    std::function<std::vector<LocalAddress>()> localAddresses;
    // Sleeps the listener thread; empty: a plain sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
};

class DeviceList_TCP : public DeviceListBase {
  public:
    DeviceList_TCP(std::vector<std::string> staticAddresses, uint16_t devicePort,
                   NetworkDiscoverySettings settings = NetworkDiscoverySettings());

    void probe() override;
    void update() override;

  private:
    using DeviceMap = std::map<DeviceUID, std::shared_ptr<DeviceID>>;

    // The identities of one round's answers into `map`; a key already there is kept.
    void insertAnswers(const std::vector<std::shared_ptr<AsyncListDevice>>& answers,
                       DeviceMap& map);
    void probeStatic(const std::string& text);

    const std::vector<std::string> staticAddresses_;
    const uint16_t devicePort_;
    NetworkDiscoverySettings settings_;
    const std::shared_ptr<PortMap> portMap_;
    Interface_DeviceList defaultInterface_;
    DeviceMap probeMap_;
};

}  // namespace talvo
