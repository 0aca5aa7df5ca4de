#pragma once
// One socket with its own event loop and deadline timer. Nothing runs the loop in the
// background: the thread that waits for a transfer drives it (poll_one / run_one) from inside
// the buffers of IOBuffer_TCPIP.h.

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace talvo {

// A wait that lasts longer logs a time-out and goes on waiting.
constexpr std::chrono::milliseconds kTransferDeadline{10000};
// A wait that lasts longer gives the transfer up: it is cancelled and fails as timed out, so a
// peer that never reads or never answers cannot hold a thread for ever.
constexpr std::chrono::milliseconds kTransferGiveUp{60000};
// Sleep between polls once a wait has passed its deadline.
constexpr std::chrono::milliseconds kTimedOutPollStep{5};

// Time limits of every transfer wait on one handle; tests shorten them.
struct IOTimeouts {
    std::chrono::milliseconds deadline = kTransferDeadline;
    std::chrono::milliseconds giveUp = kTransferGiveUp;
    std::chrono::milliseconds pollStep = kTimedOutPollStep;
};

namespace impl {

// The parts every handle has; Socket is a TCP or UDP socket type of Boost.Asio.
template <typename Socket>
class SocketHandle {
  public:
    using socket_type = Socket;

    explicit SocketHandle(const IOTimeouts& timeouts)
        : socket_(io_), timer_(io_), timeouts_(timeouts) {}

    // Cancels the timer, shuts the socket down in both directions and closes it; handlers still
    // queued are destroyed with the event loop without running.
    ~SocketHandle() {
        timer_.cancel();
        boost::system::error_code ignored;
        if (socket_.is_open()) {
            socket_.shutdown(Socket::shutdown_both, ignored);
        }
        socket_.close(ignored);
    }

    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    boost::asio::io_context& ioService() { return io_; }
    Socket& socket() { return socket_; }
    boost::asio::steady_timer& timer() { return timer_; }

    const IOTimeouts& timeouts() const { return timeouts_; }
    void setTimeouts(const IOTimeouts& timeouts) { timeouts_ = timeouts; }

  private:
    boost::asio::io_context io_;
    Socket socket_;
    boost::asio::steady_timer timer_;
    IOTimeouts timeouts_;
};

}  // namespace impl

// One TCP connection: a client session or the control connection of a network instrument.
// Held by shared pointer by its users; the session listener accepts into a fresh handle.
class HandleTCPIP : public impl::SocketHandle<boost::asio::ip::tcp::socket> {
  public:
    explicit HandleTCPIP(const IOTimeouts& timeouts = IOTimeouts())
        : impl::SocketHandle<boost::asio::ip::tcp::socket>(timeouts) {}
};

}  // namespace talvo
