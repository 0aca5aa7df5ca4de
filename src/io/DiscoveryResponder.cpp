/*
 * Implements the discovery responder on its own thread, stepped by QVBaseImpl.
 * DiscoveryDeviceTable keeps the listener's staged instruments beside a published copy and the
 * server entry, guarded by one mutex. On each step, run applies a pending open change by closing
 * the socket and retargeting the bind. connect binds the socket and arms an asynchronous receive,
 * and refreshAddresses joins the multicast group and publishes the addresses. handleReceive
 * answers each datagram through handleDiscoveryRequest under the table's lock and rearms the
 * receive, which keeps the loop going. DiscoveryResponder only forwards to the implementation.
 */
#include "io/DiscoveryResponder.h"

#include <algorithm>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include "foundation/QVLogger.h"
#include "io/AsyncList.h"
#include "io/ReadBufferPool.h"
#include "platform/ErrorCodes.h"

namespace talvo {

namespace {

namespace asio = boost::asio;

// A request is at most this long. Linux cuts a longer datagram silently, so one byte more is
// received and a full buffer counts as too large.
constexpr std::size_t kRequestBufferSize = 4096;

// Strips only leading and trailing line feeds; empty or all-line-feed text gives an empty string.
// Example: "\nA\nB\n\n" has first 1 and last 3, so substr(1, 3) gives "A\nB".
std::string trimLineFeeds(const std::string& text) {
    const std::size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of('\n') - first + 1);
}

}  // namespace

namespace impl {

// Until the first refreshAddresses the answers name only loopback, and the device list stays empty
// until the first commitDevices.
DiscoveryDeviceTable::DiscoveryDeviceTable(const std::string& serverType, uint16_t serverPort,
                                           int apiVersion) {
    server_.type = serverType;
    server_.addresses = {"127.0.0.1"};
    server_.port = serverPort;
    server_.apiVersion = static_cast<uint32_t>(apiVersion);
}

void DiscoveryDeviceTable::addDevice(const std::string& serial, const std::string& type,
                                     const std::string& interfaceName, bool available,
                                     const std::string& owner, const std::string& status,
                                     const std::string& options) {
    // The connected interface is read from the published list, so an instrument keeps it across
    // cycles; staged_ is touched without the lock, so addDevice and commitDevices must come from
    // one thread.
    std::string connected;
    {
        std::lock_guard<std::mutex> lock(lock_);
        const auto current = std::find_if(current_.begin(), current_.end(),
                                          [&](const auto& e) { return e.serial == serial; });
        if (current != current_.end()) {
            connected = current->connected;
        }
    }
    // Entries are keyed by serial; the type is set only when the entry is created.
    auto entry = std::find_if(staged_.begin(), staged_.end(),
                              [&](const auto& e) { return e.serial == serial; });
    if (entry == staged_.end()) {
        DiscoveryDeviceEntry added;
        added.serial = serial;
        added.type = type;
        entry = staged_.insert(staged_.end(), added);
    }
    entry->available = available;
    entry->owner = owner;
    entry->status = status;
    entry->options = trimLineFeeds(options);
    // An interface is appended only when new, so the list keeps first-seen order without
    // duplicates.
    if (std::find(entry->interfaces.begin(), entry->interfaces.end(), interfaceName) ==
        entry->interfaces.end()) {
        entry->interfaces.push_back(interfaceName);
    }
    entry->connected = connected;
}

void DiscoveryDeviceTable::commitDevices() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The swap publishes the staged list and leaves the old published list in staged_, which
        // is emptied outside the lock because no other thread reads it.
        staged_.swap(current_);
        server_.devices = current_;
    }
    staged_.clear();
}

void DiscoveryDeviceTable::setConnected(const std::string& serial,
                                        const std::string& interfaceName) {
    std::lock_guard<std::mutex> lock(lock_);
    // Only the first entry with the key changes; an unknown key changes nothing, but the server
    // entry is recopied anyway.
    for (DiscoveryDeviceEntry& entry : current_) {
        if (entry.serial == serial) {
            entry.connected = interfaceName;
            break;
        }
    }
    server_.devices = current_;
}

void DiscoveryDeviceTable::removeDevice(const std::string& serial) {
    std::lock_guard<std::mutex> lock(lock_);
    // Removes every published entry with the key; it returns with the next commit if the listener
    // stages it again.
    current_.erase(std::remove_if(current_.begin(), current_.end(),
                                  [&](const auto& e) { return e.serial == serial; }),
                   current_.end());
    server_.devices = current_;
}

void DiscoveryDeviceTable::publishAddresses(const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> lock(lock_);
    server_.addresses = addresses;
    server_.devices = current_;
}

void DiscoveryDeviceTable::withServer(
    const std::function<void(const DiscoveryServerEntry&)>& use) const {
    std::lock_guard<std::mutex> lock(lock_);
    // The callback runs while the lock is held, so it must not call back into the table; the mutex
    // is not recursive.
    use(server_);
}

DiscoveryServerEntry DiscoveryDeviceTable::serverEntry() const {
    std::lock_guard<std::mutex> lock(lock_);
    return server_;
}

// Member order matters here: settings_ is initialised before sleep_, which reads settings_.sleep,
// and io_ before socket_. The socket starts bound to loopback because open_ starts false.
DiscoveryResponderImpl::DiscoveryResponderImpl(ThreadExceptionRelay* relay, uint16_t port,
                                               const std::string& serverType, uint16_t serverPort,
                                               int apiVersion, DiscoveryResponderSettings settings)
    : QVBaseImpl("DiscoveryResponder", relay),
      table_(serverType, serverPort, apiVersion),
      port_(port),
      settings_(std::move(settings)),
      socket_(io_),
      listenEndpoint_(asio::ip::make_address_v4("127.0.0.1"), port),
      buffer_(kRequestBufferSize + 1),
      sleep_(settings_.sleep) {
    // Defaults are filled in here, so run and refreshAddresses call these functions without
    // checking them.
    if (!settings_.clock) {
        settings_.clock = steadyNowNs;
    }
    if (!settings_.localAddresses) {
        settings_.localAddresses = [] {
            return getLocalAddresses(kLocalAddressAllKinds, kLocalAddressIPv4);
        };
    }
}

// io_ is stopped before the socket closes, so no further handlers run from it; close errors are
// ignored.
DiscoveryResponderImpl::~DiscoveryResponderImpl() {
    io_.stop();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// Two waits can hold the thread: sleep_.wake ends a pause, and wake posts work so that run_one_for
// returns.
void DiscoveryResponderImpl::stop() {
    sleep_.wake();
    QVBaseImpl::stop();
    wake();
}

// open_ is stored before openChanged_, so the thread that sees the flag also reads the new value;
// the same value still forces a rebind.
void DiscoveryResponderImpl::setOpen(bool open) {
    QV_LOG(debug) << "Discovery responder set open " << (open ? 1 : 0);
    open_ = open;
    openChanged_ = true;
    wake();
}

void DiscoveryResponderImpl::run() {
    const int64_t now = settings_.clock();
    // exchange clears the flag in one step, so a setOpen that arrives during this step is kept for
    // the next one. Clearing joined_ and setting nextRefresh_ to now make the fresh socket rejoin
    // the group in this same step.
    if (openChanged_.exchange(false)) {
        QV_LOG(debug) << "Discovery responder notify open changed";
        boost::system::error_code ignored;
        socket_.close(ignored);
        listenEndpoint_ = asio::ip::udp::endpoint(
            open_ ? asio::ip::address_v4::any() : asio::ip::make_address_v4("127.0.0.1"), port_);
        QV_LOG(debug) << "Discovery responder set open reconnecting "
                      << udpEndpointText(listenEndpoint_);
        nextRefresh_ = now;
        joined_.clear();
    }
    // After a failed bind the step pauses for retryPause and ends; the next step tries again.
    if (!socket_.is_open()) {
        QV_LOG(debug) << "Socket closed, opening";
        connect();
        if (!socket_.is_open()) {
            QV_LOG(debug) << "Failed to open, sleeping";
            sleep_.sleep(settings_.retryPause);
            return;
        }
    }
    if (now >= nextRefresh_) {
        refreshAddresses(now);
    }
    // run_one_for and poll leave io_ stopped once out of work, so it must be restarted before each
    // use.
    io_.restart();
    if (settings_.sleep) {
        // Stepped by a test: what is ready, then the recorded pause.
        io_.poll();
        sleep_.sleep(settings_.stepPause);
        return;
    }
    // Sleeps until a request arrives, the open mode changes, the thread is told to stop (both
    // post a wake) or the refresh is due; then answers what else has come.
    const int64_t untilRefresh =
        std::clamp<int64_t>(nextRefresh_ - settings_.clock(), 0, settings_.refreshPeriod.count());
    const std::size_t ran = io_.run_one_for(std::chrono::nanoseconds(untilRefresh));
    io_.poll();
    if (ran == 0 && io_.stopped()) {
        // Nothing to wait for (no receive outstanding): the step pause keeps this from spinning.
        io_.restart();
        sleep_.sleep(settings_.stepPause);
    }
}

// The empty handler has one effect: it makes a waiting run_one_for return.
void DiscoveryResponderImpl::wake() {
    boost::asio::post(io_, [] {});
}

// Each stage runs only if the previous one succeeded; any failure closes the socket so that run
// sees it closed and retries.
void DiscoveryResponderImpl::connect() {
    QV_LOG(debug) << "Discovery responder connect called";
    if (socket_.is_open()) {
        QV_LOG(warning) << "Socket already connected";
        return;
    }
    boost::system::error_code error;
    socket_.open(asio::ip::udp::v4(), error);
    if (!error) {
        socket_.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        socket_.bind(listenEndpoint_, error);
    }
    if (error) {
        QV_LOG(debug) << "Discovery responder open/bind on " << udpEndpointText(listenEndpoint_)
                      << " failed: " << error.message();
        boost::system::error_code ignored;
        socket_.close(ignored);
        return;
    }
    QV_LOG(debug) << "Discovery responder listening on " << udpEndpointText(listenEndpoint_);
    startReceive();
}

void DiscoveryResponderImpl::startReceive() {
    // The buffer holds one byte more than a request may have, and sender_ receives the source
    // endpoint that the answer goes back to.
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& error, std::size_t size) {
                                   handleReceive(error, size);
                               });
}

// Only addresses missing from joined_ are joined. An address whose join failed is still published
// and recorded, so it is not retried until a reopen clears joined_. While closed, only loopback is
// published and no group is joined.
void DiscoveryResponderImpl::refreshAddresses(int64_t now) {
    std::vector<std::string> addresses;
    if (open_) {
        for (const LocalAddress& local : settings_.localAddresses()) {
            if (std::find(joined_.begin(), joined_.end(), local.text) == joined_.end()) {
                QV_LOG(debug) << "Joining multicast group " << kDiscoveryMulticastGroup << " on "
                              << local.text;
                boost::system::error_code error;
                const auto group = asio::ip::make_address_v4(kDiscoveryMulticastGroup);
                const auto address = asio::ip::make_address_v4(local.text, error);
                if (!error) {
                    socket_.set_option(asio::ip::multicast::join_group(group, address), error);
                }
                if (error) {
                    QV_LOG(warning) << "Failed to join multicast group on " << local.text << ": "
                                    << error.message();
                }
            }
            addresses.push_back(local.text);
        }
    } else {
        addresses.push_back("127.0.0.1");
    }
    joined_ = addresses;
    table_.publishAddresses(addresses);
    nextRefresh_ = now + settings_.refreshPeriod.count();
}

void DiscoveryResponderImpl::handleReceive(const boost::system::error_code& received,
                                           std::size_t size) {
    boost::system::error_code error = received;
    // A datagram that fills all 4097 bytes counts as a message_size error, is logged and dropped,
    // and the receive is rearmed.
    if (!error && size > kRequestBufferSize) {
        error = asio::error::message_size;
    }
    if (error) {
        const int number = platform::windowsErrorNumber(error);
        QV_LOG(debug) << "handleReceive called with an error: " << number << " '" << error.message()
                      << "'";
        // Operation aborted means the socket was closed or cancelled, so the receive loop ends
        // here; every other error rearms it.
        if (number == platform::winerror::kOperationAborted) {
            QV_LOG(debug) << "cancel request, do not restart the async receive on error: "
                          << number;
            return;
        }
    } else if (size == 0) {
        QV_LOG(debug) << "Empty discovery message recieved";
    } else {
        const std::string datagram(buffer_.data(), size);
        // Parsing and the synchronous send run under the table's lock, so the entry cannot change
        // mid-answer; the listener's table calls wait meanwhile.
        table_.withServer([&](const DiscoveryServerEntry& server) {
            const DiscoveryReply reply = handleDiscoveryRequest(datagram, server);
            if (!reply.answer) {
                return;
            }
            boost::system::error_code sendError;
            socket_.send_to(asio::buffer(reply.text), sender_, 0, sendError);
            if (sendError) {
                QV_LOG(debug) << "Error sending multicast response to " << udpEndpointText(sender_)
                              << ": " << sendError.message();
            } else if (reply.filtered) {
                QV_LOG(debug) << "Multicast response sent";
            }
        });
    }
    // If rearming throws, the socket is closed, so the next step's connect opens a fresh one.
    try {
        startReceive();
    } catch (const boost::system::system_error& e) {
        QV_LOG(debug) << "Discovery responder async_receive_from failed: " << e.what();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
}

}  // namespace impl

namespace {

// Builds the implementation before the base, so the impl_ reference can be taken from
// implementation() afterwards.
std::shared_ptr<impl::QVBaseImpl> makeResponderImpl(ThreadExceptionRelay* relay, uint16_t port,
                                                    const std::string& serverType,
                                                    uint16_t serverPort, int apiVersion,
                                                    DiscoveryResponderSettings settings) {
    return std::make_shared<impl::DiscoveryResponderImpl>(relay, port, serverType, serverPort,
                                                          apiVersion, std::move(settings));
}

}  // namespace

// The static_cast holds because implementation() returns the object made by makeResponderImpl.
DiscoveryResponder::DiscoveryResponder(ThreadExceptionRelay* relay, uint16_t port,
                                       const std::string& serverType, uint16_t serverPort,
                                       int apiVersion, DiscoveryResponderSettings settings)
    : QVBase(
          makeResponderImpl(relay, port, serverType, serverPort, apiVersion, std::move(settings))),
      impl_(static_cast<impl::DiscoveryResponderImpl&>(*implementation())) {}

DiscoveryResponder::~DiscoveryResponder() = default;

// These forwards reach the table, which locks for itself, so the listener can call them while the
// responder thread answers.
void DiscoveryResponder::addDevice(const std::string& serial, const std::string& type,
                                   const std::string& interfaceName, bool available,
                                   const std::string& owner, const std::string& status,
                                   const std::string& options) {
    impl_.table().addDevice(serial, type, interfaceName, available, owner, status, options);
}

void DiscoveryResponder::commitDevices() {
    impl_.table().commitDevices();
}

void DiscoveryResponder::setConnected(const std::string& serial, const std::string& interfaceName) {
    impl_.table().setConnected(serial, interfaceName);
}

void DiscoveryResponder::removeDevice(const std::string& serial) {
    impl_.table().removeDevice(serial);
}

void DiscoveryResponder::setOpen(bool open) {
    impl_.setOpen(open);
}

}  // namespace talvo
