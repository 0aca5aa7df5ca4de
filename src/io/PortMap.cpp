/*
 * Hands out UDP ports under one mutex. A port that only the map still holds is handed out again
 * before any new number is made, and new numbers climb from the first port past the reserved ones.
 */
#include "io/PortMap.h"

#include <algorithm>

#include "foundation/QVLogger.h"

namespace talvo {

PortMap::PortMap(uint16_t firstPort) : nextPort_(firstPort) {}

std::shared_ptr<UdpPort> PortMap::allocatePort() {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& port : ports_) {
        // A use count of 1 means only ports_ holds it, so its connection is gone. The scan reuses
        // the oldest such port first.
        if (port.use_count() == 1) {
            QV_LOG(debug) << "Using UDP port " << port->number << " (reused)";
            return port;
        }
    }
    // With the default first port, 8013 to 8015 come out in turn; at 8016 the loop steps past 8016
    // to 8019, so the next port is 8020.
    while (std::find(kReservedUdpPorts.begin(), kReservedUdpPorts.end(), nextPort_) !=
           kReservedUdpPorts.end()) {
        ++nextPort_;
    }
    auto port = std::make_shared<UdpPort>(nextPort_);
    ports_.push_back(port);
    ++nextPort_;
    QV_LOG(debug) << "Using UDP port " << port->number << " (newly allocated)";
    return port;
}

uint16_t PortMap::nextPort() const {
    std::lock_guard<std::mutex> guard(lock_);
    return nextPort_;
}

}  // namespace talvo
