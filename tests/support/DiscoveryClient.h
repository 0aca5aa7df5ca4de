#pragma once
// A UDP peer for discovery tests: a client that sends JSON discovery requests to a responder and
// reads its answers, or a stand-in instrument that answers the discovery client's requests with
// whatever datagrams a test makes. Every wait is bounded.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include "support/FreeUdpPort.h"

namespace talvo::test {

struct Datagram {
    std::vector<uint8_t> bytes;
    boost::asio::ip::udp::endpoint sender;

    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

class DiscoveryClient {
  public:
    // Bound to the address with a free port (or the port given).
    explicit DiscoveryClient(const std::string& address = "127.0.0.1", uint16_t port = 0)
        : socket_(io_) {
        socket_.open(boost::asio::ip::udp::v4());
        socket_.set_option(boost::asio::socket_base::reuse_address(true));
        socket_.bind({boost::asio::ip::make_address(address), port});
    }

    uint16_t port() const { return socket_.local_endpoint().port(); }

    void sendTo(const std::string& address, uint16_t port, const std::vector<uint8_t>& bytes) {
        socket_.send_to(boost::asio::buffer(bytes), {boost::asio::ip::make_address(address), port});
    }
    void sendTo(const boost::asio::ip::udp::endpoint& to, const std::vector<uint8_t>& bytes) {
        socket_.send_to(boost::asio::buffer(bytes), to);
    }
    void sendText(const std::string& address, uint16_t port, const std::string& text) {
        sendTo(address, port, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // The next datagram, or nothing when none comes within the time-out.
    std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd entry{socket_.native_handle(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        Datagram datagram;
        datagram.bytes.resize(65536);
        const std::size_t size =
            socket_.receive_from(boost::asio::buffer(datagram.bytes), datagram.sender);
        datagram.bytes.resize(size);
        return datagram;
    }

    // Sends a request and waits for its answer text.
    std::optional<std::string> ask(const std::string& address, uint16_t port,
                                   const std::string& request,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        sendText(address, port, request);
        const auto answer = receive(timeout);
        return answer ? std::optional<std::string>(answer->text()) : std::nullopt;
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
};

// A discovery request with the given id (and device filter, as a JSON array text).
inline std::string discoveryRequestText(const std::string& id, const std::string& devices = "[]") {
    return "{\"request\": \"qv-discovery-request\", \"version\": \"3\", \"id\": \"" + id +
           "\", \"devices\": " + devices + "}";
}

}  // namespace talvo::test
