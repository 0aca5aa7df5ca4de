#include "server/SessionListener.h"

#include <unistd.h>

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

// The system ran short of what a new connection needs: descriptors or memory.
bool shortOfResources(const boost::system::error_code& error) {
    return error == boost::asio::error::no_descriptors ||
           error == boost::system::errc::too_many_files_open_in_system ||
           error == boost::asio::error::no_buffer_space || error == boost::asio::error::no_memory;
}

std::string peerText(const tcp::socket& socket) {
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) {
        return "an unknown peer";
    }
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

SessionListener::SessionListener(uint16_t port, bool open, const IOTimeouts& timeouts)
    : timeouts_(timeouts), port_(port), open_(open), requestedOpen_(open) {
    std::lock_guard<std::mutex> guard(lock_);
    openLocked();
}

SessionListener::~SessionListener() {
    close();
}

void SessionListener::openLocked() {
    const tcp::endpoint endpoint(listenAddress(open_), port_);
    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(boost::asio::socket_base::max_listen_connections);
    // A connection refused for want of descriptors is taken with a plain accept, which must not
    // wait when the client has gone meanwhile.
    acceptor->non_blocking(true);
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
    // Taken again as soon as a descriptor is free, when a refusal could not restore it.
    spare_.restore();
    // The socket is made on the listener's loop; takeOn moves it into a loop of its own.
    acceptor_->async_accept([this](const boost::system::error_code& error, tcp::socket peer) {
        onAccept(error, std::move(peer));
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

void SessionListener::onAccept(const boost::system::error_code& error, tcp::socket peer) {
    std::lock_guard<std::mutex> guard(lock_);
    acceptPending_ = false;
    if (!error) {
        QV_LOG(debug) << "AsyncListen: Got an accept.";
        std::shared_ptr<HandleTCPIP> connection = takeOn(peer);
        if (connection) {
            accepted_.push_back(std::move(connection));
            startAcceptLocked();
        }
        // Else nothing more is accepted in this step: the next one tries again.
        return;
    }
    // A connection accepted but reported failed is dropped: `peer` closes it.
    if (shortOfResources(error)) {
        refuse(error, peer);
    } else if (error == boost::asio::error::timed_out) {
        QV_LOG(status) << "AsyncListen: Timeout";
    } else if (error == boost::asio::error::already_connected) {
        QV_LOG(status) << "AsyncListen: Already connected";
    } else {
        QV_LOG(warning) << "AsyncListen: " << error.message() << ", " << error.category().name();
    }
}

std::shared_ptr<HandleTCPIP> SessionListener::takeOn(tcp::socket& peer) {
    const std::string from = peerText(peer);
    try {
        auto connection = std::make_shared<HandleTCPIP>(timeouts_);
        const tcp::socket::native_handle_type native = peer.release();
        boost::system::error_code error;
        connection->socket().assign(tcp::v4(), native, error);
        if (error) {
            ::close(native);
            throw boost::system::system_error(error);
        }
        return connection;
    } catch (const std::exception& e) {
        QV_LOG(error) << "AsyncListen: Could not take on the connection from " << from << ": "
                      << e.what() << ". The connection was closed.";
    }
    return nullptr;
}

void SessionListener::refuse(const boost::system::error_code& error, tcp::socket& peer) {
    boost::system::error_code ignored;
    if (!peer.is_open()) {
        spare_.release();
        acceptor_->accept(peer, ignored);
    }
    const bool taken = peer.is_open();
    const std::string from = peerText(peer);
    peer.close(ignored);
    // The descriptor the connection held is free again: the spare is there for the next
    // exhaustion. Should another thread have taken it meanwhile, the next step tries again.
    spare_.restore();
    QV_LOG(error) << "AsyncListen: " << error.message() << ", " << error.category().name() << "."
                  << (taken ? " The connection from " + from + " was closed." : std::string());
}

bool SessionListener::isOpen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return open_;
}

}  // namespace talvo
