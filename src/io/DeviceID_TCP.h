#pragma once
// Identity of an instrument on the network: its address and TCP port, and a weak reference to
// the TCP device list's UDP port map. Its key is always {interface 2, family 2,
// tcpDeviceIndex(address text, port)}, whatever interface and family the instrument reports.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "io/DeviceID.h"
#include "io/PortMap.h"

namespace talvo {

// Instrument TCP port of network instruments.
constexpr uint16_t kDeviceTcpPort = 8010;

// Index of a network instrument's DeviceUID: Boost's hash_range of the address text, combined
// into a zero seed, then combined with the port (64-bit arithmetic, low 32 bits).
uint32_t tcpDeviceIndex(const std::string& addressText, uint16_t port);

class DeviceID_TCP : public DeviceID {
  public:
    DeviceID_TCP(const boost::asio::ip::address& address, uint16_t port,
                 std::weak_ptr<PortMap> portMap);

    // A new network I/O object (IOVorn_TCP) for this instrument.
    std::shared_ptr<IODeviceBase> createIO() override;
    // Network identities describe themselves with nothing.
    void logDescription() override {}

    // A host UDP port for a new connection: from the map while it exists, else the fixed 8011
    // (logged at warning).
    std::shared_ptr<UdpPort> assignUdpPort();

    const boost::asio::ip::address& address() const { return address_; }
    uint16_t port() const { return port_; }

  private:
    const boost::asio::ip::address address_;
    const uint16_t port_;
    const std::weak_ptr<PortMap> portMap_;
};

}  // namespace talvo
