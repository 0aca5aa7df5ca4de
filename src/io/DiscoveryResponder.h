#pragma once
// The discovery responder lets clients find the server: it listens on UDP port 8017 (127.0.0.1
// while the server is closed; every IPv4 interface, joined to the multicast group, while it is
// open), hands every datagram to the request handling of DiscoveryMessages.h and answers the
// accepted ones. The device listener owns it, refills its instrument table every cycle and
// passes the server's open flag on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "foundation/QVBase.h"
#include "foundation/QVBaseImpl.h"
#include "foundation/SteadyClock.h"
#include "io/AlertableSleep.h"
#include "io/DiscoveryMessages.h"
#include "io/LocalAddresses.h"

namespace talvo {

class ThreadExceptionRelay;

// Where discovery requests arrive.
constexpr uint16_t kDiscoveryResponderPort = 8017;
// The server's API version in the answers.
constexpr int kDiscoveryApiVersion = 5;

// The waits of the responder thread, with the values the server uses.
struct DiscoveryResponderSettings {
    // The pause of a step with no receive outstanding, and of every step when `sleep` is
    // given; otherwise a step waits for a request (stop and setOpen end the wait).
    std::chrono::milliseconds stepPause{50};
    std::chrono::milliseconds retryPause{5000};  // after a failed bind
    std::chrono::nanoseconds refreshPeriod{std::chrono::seconds(30)};
    SteadyClock clock;  // empty: steadyNowNs
    // Replaces the step's pauses (retry and step pause) and steps the responder by polling;
    // empty: waits that stop ends early.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The addresses to join the group on; empty: getLocalAddresses(all kinds, IPv4).
    std::function<std::vector<LocalAddress>()> localAddresses;
};

namespace impl {

// The instruments the answers carry and the server entry around them. The listener stages its
// instruments during one cycle and publishes them with commitDevices; the connected interface of
// an instrument lives in the published list and is carried into every new cycle.
class DiscoveryDeviceTable {
  public:
    DiscoveryDeviceTable(const std::string& serverType, uint16_t serverPort, int apiVersion);

    // Stages one instrument: a second call of the same key in a cycle adds its interface and
    // takes its availability, owner, status and options, but keeps the first type.
    void addDevice(const std::string& serial, const std::string& type,
                   const std::string& interfaceName, bool available, const std::string& owner,
                   const std::string& status, const std::string& options);
    void commitDevices();
    void setConnected(const std::string& serial, const std::string& interfaceName);
    void removeDevice(const std::string& serial);
    void publishAddresses(const std::vector<std::string>& addresses);

    // Runs `use` with the server entry under the table's lock.
    void withServer(const std::function<void(const DiscoveryServerEntry&)>& use) const;
    DiscoveryServerEntry serverEntry() const;

  private:
    mutable std::mutex lock_;  // guards current_ and server_
    std::vector<DiscoveryDeviceEntry> current_;
    DiscoveryServerEntry server_;
    std::vector<DiscoveryDeviceEntry> staged_;  // the listener thread's alone
};

class DiscoveryResponderImpl : public QVBaseImpl {
  public:
    DiscoveryResponderImpl(ThreadExceptionRelay* relay, uint16_t port,
                           const std::string& serverType, uint16_t serverPort, int apiVersion,
                           DiscoveryResponderSettings settings);
    ~DiscoveryResponderImpl() override;

    void pre() override {}
    // Applies an open change, (re)opens the socket, refreshes the group memberships when due,
    // and handles a received request.
    void run() override;
    // Also ends a pause of the thread at once.
    void stop() override;

    void setOpen(bool open);
    DiscoveryDeviceTable& table() { return table_; }

  private:
    // Ends the wait of the current step (from any thread).
    void wake();
    void connect();
    void startReceive();
    void refreshAddresses(int64_t now);
    void handleReceive(const boost::system::error_code& error, std::size_t size);

    DiscoveryDeviceTable table_;
    std::atomic<bool> open_{false};
    std::atomic<bool> openChanged_{false};
    const uint16_t port_;
    DiscoveryResponderSettings settings_;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint listenEndpoint_;
    boost::asio::ip::udp::endpoint sender_;
    std::vector<char> buffer_;
    std::vector<std::string> joined_;
    int64_t nextRefresh_ = 0;
    AlertableSleep sleep_;
};

}  // namespace impl

class DiscoveryResponder : public QVBase {
  public:
    DiscoveryResponder(ThreadExceptionRelay* relay, uint16_t port, const std::string& serverType,
                       uint16_t serverPort, int apiVersion,
                       DiscoveryResponderSettings settings = DiscoveryResponderSettings());
    ~DiscoveryResponder() override;

    void pre() override { forwardPre(); }
    void run() override { forwardRun(); }

    void addDevice(const std::string& serial, const std::string& type,
                   const std::string& interfaceName, bool available, const std::string& owner,
                   const std::string& status, const std::string& options);
    void commitDevices();
    void setConnected(const std::string& serial, const std::string& interfaceName);
    void removeDevice(const std::string& serial);
    // Applied by the responder thread in its next step, also when the value is unchanged.
    void setOpen(bool open);

  private:
    impl::DiscoveryResponderImpl& impl_;
};

}  // namespace talvo
