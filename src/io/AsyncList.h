#pragma once
// The discovery client of one local interface: sends the 32-byte discovery request (see
// DeviceWire.h) to the instruments' request port, usually at the multicast group, and collects
// the answers of one round (see DiscoveryAnswer.h for their layout). A round ends after a
// silence (3 s), after the 1000th answer, or when the platform reports a receive time-out.
// Driven synchronously by the calling thread through its own event loop; no handler runs on any
// other thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io/DeviceID.h"

namespace talvo {

// Where instruments listen for the discovery request.
constexpr uint16_t kDiscoveryRequestPort = 8012;
constexpr const char* kDiscoveryMulticastGroup = "239.253.1.1";

// "address:port", as log lines name a datagram's peer.
std::string udpEndpointText(const boost::asio::ip::udp::endpoint& endpoint);

// The waits and bounds of one round.
struct DiscoveryRoundLimits {
    std::chrono::milliseconds silence{3000};  // no answer for this long ends a round
    std::size_t maxAnswers = 1000;
};

// One answering instrument.
struct AsyncListDevice {
    boost::asio::ip::address address;  // the sender of the answer
    uint16_t devicePort = 0;           // the client's instrument TCP port, not the sender's
    DeviceInfo info;
};

class AsyncList : public std::enable_shared_from_this<AsyncList> {
  public:
    // interfaceAddress: the local address to send from and to carry the multicast (the
    // unspecified address: any, the platform's default interface).
    AsyncList(const boost::asio::ip::address_v4& interfaceAddress, uint16_t devicePort,
              uint16_t requestPort, DiscoveryRoundLimits limits = DiscoveryRoundLimits());
    ~AsyncList();
    AsyncList(const AsyncList&) = delete;
    AsyncList& operator=(const AsyncList&) = delete;

    // Sends the request as one datagram; a failure throws boost::system::system_error
    // ("set_option" for the multicast interface, "send_to" for the send).
    void sendRequest(const boost::asio::ip::address& address);
    // One round: the answers ordered by sender address. A second answer from one sender
    // replaces the first.
    std::vector<std::shared_ptr<AsyncListDevice>> collectAnswers();

  private:
    using DeviceMap = std::map<boost::asio::ip::address, std::shared_ptr<AsyncListDevice>>;

    void openSocket();
    void startReceive();
    void handleAnswer(const boost::system::error_code& error, std::size_t size);

    boost::asio::io_context io_;
    const uint16_t devicePort_;
    const uint16_t requestPort_;
    const DiscoveryRoundLimits limits_;
    const boost::asio::ip::address_v4 interfaceAddress_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint sender_;
    DeviceMap lastRound_;
    DeviceMap currentRound_;
    std::vector<uint8_t> buffer_;
    bool timedOut_ = false;
    bool answerReceived_ = false;
    boost::asio::steady_timer timer_;
};

// The discovery client of one interface as the TCP device list uses it.
class Interface_DeviceList {
  public:
    // No interface address: the platform's default interface.
    Interface_DeviceList(uint16_t devicePort, uint16_t requestPort, DiscoveryRoundLimits limits);
    // A local IPv4 address in dotted decimal; a text that does not parse throws
    // boost::system::system_error.
    Interface_DeviceList(const std::string& interfaceAddress, uint16_t devicePort,
                         uint16_t requestPort, DiscoveryRoundLimits limits);

    // One request to the address, then its round.
    std::vector<std::shared_ptr<AsyncListDevice>> probeAddress(
        const boost::asio::ip::address& address);
    // probeAddress of the multicast group.
    std::vector<std::shared_ptr<AsyncListDevice>> probeMulticast();

  private:
    std::shared_ptr<AsyncList> list_;
};

}  // namespace talvo
