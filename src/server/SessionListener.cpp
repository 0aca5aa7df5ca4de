#include "server/SessionListener.h"

#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/QVLogger.h"

namespace talvo {

namespace {

using boost::asio::ip::tcp;

boost::asio::ip::address_v4 listenAddress(bool open) {
    return open ? boost::asio::ip::address_v4::any() : boost::asio::ip::address_v4::loopback();
}

}  // namespace

SessionListener::SessionListener(uint16_t port, bool open, const IOTimeouts& timeouts,
                                 AcceptFilter filter)
    : timeouts_(timeouts),
      filter_(std::move(filter)),
      port_(port),
      next_(std::make_shared<HandleTCPIP>(timeouts)),
      open_(open),
      requestedOpen_(open) {
    std::lock_guard<std::mutex> guard(lock_);
    openLocked();
}

SessionListener::~SessionListener() {
    close();
}

void SessionListener::open() {
    std::lock_guard<std::mutex> guard(lock_);
    openLocked();
}

void SessionListener::openLocked() {
    const tcp::endpoint endpoint(listenAddress(open_), port_);
    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(boost::asio::socket_base::max_listen_connections);
    // A port chosen by the system stays ours across re-binds.
    port_ = acceptor->local_endpoint().port();
    acceptor_ = std::move(acceptor);
}

void SessionListener::setOpen(bool open) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_ || open == requestedOpen_) {
        return;
    }
    requestedOpen_ = open;
    if (open == open_) {
        return;  // back to the mode that a failed re-bind kept
    }
    // The accept outstanding on the old acceptor completes with an error at the next poll.
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    const bool previous = open_;
    open_ = open;
    try {
        openLocked();
    } catch (const boost::system::system_error& error) {
        QV_LOG(error) << "AsyncListen: Could not listen on " << listenAddress(open).to_string()
                      << ":" << port_ << ", " << error.what() << ". Listening on "
                      << listenAddress(previous).to_string() << ":" << port_ << " again.";
        open_ = previous;
        openLocked();
    }
}

void SessionListener::startAccept() {
    std::lock_guard<std::mutex> guard(lock_);
    startAcceptLocked();
}

void SessionListener::startAcceptLocked() {
    if (closed_ || acceptPending_ || !acceptor_ || !acceptor_->is_open()) {
        return;
    }
    // The handler keeps the connection alive for as long as the accept may write into it.
    auto next = next_;
    acceptor_->async_accept(next->socket(), [this, next](const boost::system::error_code& error) {
        onAccept(filter_ ? filter_(error) : error);
    });
    acceptPending_ = true;
}

SessionListener::Connections SessionListener::takeAccepted() {
    io_.restart();
    io_.poll();
    std::lock_guard<std::mutex> guard(lock_);
    Connections taken;
    taken.swap(accepted_);
    return taken;
}

void SessionListener::close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    if (acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
}

void SessionListener::onAccept(const boost::system::error_code& error) {
    std::lock_guard<std::mutex> guard(lock_);
    acceptPending_ = false;
    if (!error) {
        QV_LOG(debug) << "AsyncListen: Got an accept.";
        accepted_.push_back(next_);
        next_ = std::make_shared<HandleTCPIP>(timeouts_);
        startAcceptLocked();
        return;
    }
    if (next_->socket().is_open()) {
        // Accepted, but reported failed: that connection is dropped.
        next_ = std::make_shared<HandleTCPIP>(timeouts_);
    }
    if (error == boost::asio::error::timed_out) {
        QV_LOG(status) << "AsyncListen: Timeout";
    } else if (error == boost::asio::error::already_connected) {
        QV_LOG(status) << "AsyncListen: Already connected";
    } else {
        QV_LOG(warning) << "AsyncListen: " << error.message() << ", " << error.category().name();
    }
}

bool SessionListener::isOpen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return open_;
}

}  // namespace talvo
