#pragma once
// The TCP listener of client sessions: an acceptor with its own event loop, polled by the
// "Server" thread once per step. It listens on 127.0.0.1 while the server is closed and on every
// IPv4 address while it is open, and hands each accepted connection over as a fresh HandleTCPIP.
// A connection that cannot be taken on for want of descriptors or memory is closed with one
// error line, and accepting pauses until the next step.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "io/HandleTCPIP.h"
#include "platform/Descriptors.h"

namespace talvo {

class SessionListener {
  public:
    using Connections = std::vector<std::shared_ptr<HandleTCPIP>>;

    // Listens at once (open); a port that cannot be bound throws boost::system::system_error.
    // Port 0 takes a free port, which is then kept for every later re-bind. Accepted connections
    // get the transfer limits `timeouts`.
    SessionListener(uint16_t port, bool open, const IOTimeouts& timeouts = IOTimeouts());
    virtual ~SessionListener();

    SessionListener(const SessionListener&) = delete;
    SessionListener& operator=(const SessionListener&) = delete;

    // Follows the server's open state. A change re-binds in the new mode; when that fails the
    // error is logged, the listener binds again in the mode it had, and tries the new mode only
    // after the state has changed once more. Nothing happens after close.
    void setOpen(bool open);

    // Starts an asynchronous accept unless one is outstanding.
    void startAccept();

    // Runs completed accepts (on the calling thread) and returns the connections accepted since
    // the last call, in the order they were accepted. Every connection waiting in the backlog
    // is taken in one call: each completed accept starts the next at once.
    Connections takeAccepted();

    // Stops listening for good; safe from another thread than the one polling.
    void close();

    uint16_t port() const { return port_; }
    bool isOpen() const;

  protected:
    // Completion of an accept; `peer` is the accepted socket, on the listener's own loop. A test
    // double hands on the errors that the kernel gives only under load or on other platforms.
    virtual void onAccept(const boost::system::error_code& result,
                          boost::asio::ip::tcp::socket peer);

  private:
    // Binds a new acceptor to 0.0.0.0 (open) or 127.0.0.1 and the port, and listens; throws
    // boost::system::system_error on failure.
    void openLocked();
    void startAcceptLocked();
    // The accepted socket moved into a connection of its own; empty (and the socket closed)
    // when that could not be set up.
    std::shared_ptr<HandleTCPIP> takeOn(boost::asio::ip::tcp::socket& peer);
    // Closes the connection of an accept that failed for want of descriptors or memory, with
    // one error line. When no socket was made the client would wait in the backlog: the spare
    // descriptor lets one waiting connection be taken, only to be closed. The spare is taken
    // again once the connection is closed, for the next time descriptors run out.
    void refuse(const boost::system::error_code& error, boost::asio::ip::tcp::socket& peer);

    boost::asio::io_context io_;
    IOTimeouts timeouts_;
    uint16_t port_;

    mutable std::mutex lock_;  // guards everything below
    bool open_;                // the mode the acceptor listens in
    bool requestedOpen_;       // the mode asked for last
    bool acceptPending_ = false;
    bool closed_ = false;
    Connections accepted_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    platform::SpareDescriptor spare_;
};

}  // namespace talvo
