#pragma once
// One UDP socket with its own event loop and deadline timer (the data stream of a network
// instrument); driven like HandleTCPIP by the thread that waits.

#include <boost/asio/ip/udp.hpp>

#include "io/HandleTCPIP.h"

namespace talvo {

class HandleUDP : public impl::SocketHandle<boost::asio::ip::udp::socket> {
  public:
    explicit HandleUDP(const IOTimeouts& timeouts = IOTimeouts())
        : impl::SocketHandle<boost::asio::ip::udp::socket>(timeouts) {}
};

}  // namespace talvo
