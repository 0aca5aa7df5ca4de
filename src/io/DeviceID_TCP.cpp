/*
 * Builds the identity of a network instrument: a UID index from the address text and port, an
 * IOVorn_TCP I/O object that points back at the identity weakly, and a UDP port taken from the
 * list's shared port map, or a fixed fallback once the map is gone.
 */
#include "io/DeviceID_TCP.h"

#include "foundation/QVLogger.h"
#include "io/IOVorn_TCP.h"
#include "nodes/DeviceTexts.h"

namespace talvo {

namespace {
constexpr uint64_t kGolden = 0x9E3779B9u;

// One hash_combine step on a 64-bit seed. tcpDeviceIndex applies it over the characters and then
// once more to fold that hash and the port into a fresh zero seed.
void hashCombine(uint64_t& seed, uint64_t value) {
    seed ^= value + kGolden + (seed << 6) + (seed >> 2);
}
}  // namespace

// The same address text and port always give the same index, so a rediscovered instrument keeps
// its UID. For an empty address, h stays 0 and only 0 and the port are combined.
uint32_t tcpDeviceIndex(const std::string& addressText, uint16_t port) {
    uint64_t h = 0;
    for (const char c : addressText) {
        // Each character as a signed char widened to 64 bits.
        hashCombine(h, static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c))));
    }
    uint64_t s = 0;
    hashCombine(s, h);
    hashCombine(s, port);
    return static_cast<uint32_t>(s);
}

// The UID is fixed to the 1GbE bit and the Vorn family whatever the instrument later reports.
// info.deviceType also starts as Vorn.
DeviceID_TCP::DeviceID_TCP(const boost::asio::ip::address& address, uint16_t port,
                           std::weak_ptr<PortMap> portMap)
    : DeviceID(DeviceUID{static_cast<uint16_t>(kInterface1GbE), kFamilyVorn,
                         tcpDeviceIndex(address.to_string(), port)},
               kFamilyVorn),
      address_(address),
      port_(port),
      portMap_(std::move(portMap)) {}

// shared_from_this needs this identity to be owned by a shared_ptr already. The weak pointer means
// the I/O object does not extend the identity's lifetime.
std::shared_ptr<IODeviceBase> DeviceID_TCP::createIO() {
    return std::make_shared<IOVorn_TCP>(std::weak_ptr<DeviceID>(shared_from_this()));
}

std::shared_ptr<UdpPort> DeviceID_TCP::assignUdpPort() {
    // lock() yields null once the port map has been destroyed, which leads to the fixed port
    // below.
    if (const auto map = portMap_.lock()) {
        return map->allocatePort();
    }
    QV_LOG(warning) << "Used fixed UDP port assignment for port " << kFixedUdpPort << ".";
    return std::make_shared<UdpPort>(kFixedUdpPort);
}

}  // namespace talvo
