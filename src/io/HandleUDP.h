#pragma once
// One UDP socket with its own event loop and deadline timer (the data stream of a network
// instrument); driven like HandleTCPIP by the thread that waits.

#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "io/HandleTCPIP.h"

namespace talvo {

class HandleUDP : public impl::SocketHandle<boost::asio::ip::udp::socket> {
  public:
    explicit HandleUDP(const IOTimeouts& timeouts = IOTimeouts())
        : impl::SocketHandle<boost::asio::ip::udp::socket>(timeouts) {}

    // From now on receives take only datagrams sent from `address`; others are dropped, and
    // the first one dropped is logged. Set before the first receive.
    void acceptOnlyFrom(const boost::asio::ip::address& address) { peer_ = address; }
    const std::optional<boost::asio::ip::address>& acceptedPeer() const { return peer_; }

    // Logs the first datagram dropped for coming from another host.
    void noteForeignSender(const boost::asio::ip::udp::endpoint& sender);

  private:
    std::optional<boost::asio::ip::address> peer_;
    bool foreignLogged_ = false;
};

}  // namespace talvo
