#pragma once
// The session listener driven as the "Server" thread drives it, a listener whose accepts fail
// as the test says, and plain client sockets of the test that connect to it.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "server/SessionListener.h"

namespace talvo::test {

// A client socket of the test.
struct ListenerClient {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};

    boost::system::error_code connect(const boost::asio::ip::address_v4& address, uint16_t port) {
        boost::system::error_code error;
        socket.connect(boost::asio::ip::tcp::endpoint(address, port), error);
        return error;
    }
    uint16_t localPort() const { return socket.local_endpoint().port(); }
    // Whether the server closed the connection within the time-out.
    bool seesClose(std::chrono::milliseconds timeout) {
        pollfd entry{socket.native_handle(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        char byte = 0;
        return ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
    }
};

// A listener whose first accepts complete with `errors`, in order, in place of their real
// results: the errors that the kernel gives only under load or on other platforms. Each such
// accept's connection is dropped as a failed accept's would be.
class FailingAcceptsListener : public SessionListener {
  public:
    FailingAcceptsListener(uint16_t port, bool open, std::vector<boost::system::error_code> errors,
                           const IOTimeouts& timeouts = IOTimeouts())
        : SessionListener(port, open, timeouts), errors_(std::move(errors)) {}

  protected:
    // On the thread that takes the accepted connections, one at a time.
    void onAccept(const boost::system::error_code& result,
                  boost::asio::ip::tcp::socket peer) override {
        const boost::system::error_code error = next_ < errors_.size() ? errors_[next_++] : result;
        SessionListener::onAccept(error, std::move(peer));
    }

  private:
    const std::vector<boost::system::error_code> errors_;
    std::size_t next_ = 0;
};

// One step of the "Server" thread's listening: arm the accept, then collect.
inline SessionListener::Connections step(SessionListener& listener) {
    listener.startAccept();
    return listener.takeAccepted();
}

// Steps (bounded) until `count` connections have been accepted.
inline SessionListener::Connections acceptSome(SessionListener& listener, std::size_t count) {
    SessionListener::Connections all;
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (all.size() < count && std::chrono::steady_clock::now() < stop) {
        for (auto& connection : step(listener)) {
            all.push_back(connection);
        }
        if (all.size() < count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return all;
}

inline uint16_t peerPort(const std::shared_ptr<HandleTCPIP>& connection) {
    return connection->socket().remote_endpoint().port();
}

}  // namespace talvo::test
