#pragma once
// One UDP socket with its own event loop and deadline timer (the data stream of a network
// instrument); driven like HandleTCPIP by the thread that waits.

#include <cstdint>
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

    // Counts a datagram dropped for coming from another host, and logs the first.
    void noteForeignSender(const boost::asio::ip::udp::endpoint& sender);
    // Datagrams dropped for coming from another host so far.
    uint64_t foreignDropped() const { return foreignDropped_; }

  private:
    std::optional<boost::asio::ip::address> peer_;
    uint64_t foreignDropped_ = 0;
};

}  // namespace talvo
