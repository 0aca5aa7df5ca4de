#pragma once
// A UDP port on 127.0.0.1 that nothing was bound to when asked for.
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace talvo::test {

inline uint16_t freeUdpPort() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

}  // namespace talvo::test
