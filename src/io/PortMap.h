#pragma once
// Host UDP ports of network instrument connections. Every connected instrument streams to a
// port of its own, which the map hands out from its first port on, skipping the ports reserved
// for other services, and hands out again once the connection holding it is gone. The TCP
// device list owns the map; its identities reach it through weak references.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace talvo {

// First port the TCP device list hands out.
constexpr uint16_t kFirstUdpPort = 8013;
// The port every connection uses when the map is gone.
constexpr uint16_t kFixedUdpPort = 8011;
// Ports of other services of this system (8017: the discovery responder).
constexpr std::array<uint16_t, 4> kReservedUdpPorts{8019, 8017, 8018, 8016};

// One port, shared by the map and the connection that uses it: while the connection lives its
// use count is at least 2.
struct UdpPort {
    explicit UdpPort(uint16_t number) : number(number) {}
    const uint16_t number;
};

class PortMap {
  public:
    explicit PortMap(uint16_t firstPort = kFirstUdpPort);

    PortMap(const PortMap&) = delete;
    PortMap& operator=(const PortMap&) = delete;

    // The first port no connection holds any more, else a new one; safe from any thread.
    std::shared_ptr<UdpPort> allocatePort();

    uint16_t nextPort() const;

  private:
    mutable std::mutex lock_;  // guards ports_ and nextPort_
    std::vector<std::shared_ptr<UdpPort>> ports_;
    uint16_t nextPort_;
};

}  // namespace talvo
