#pragma once
// A connected TCP pair on 127.0.0.1 (ephemeral port): the server side is a HandleTCPIP as the
// session listener makes it, the client side a plain blocking socket that the test drives. The
// client can close, reset, stop reading and send bytes in separate segments.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "io/HandleTCPIP.h"

namespace talvo::test {

class LoopbackPair {
  public:
    explicit LoopbackPair(const IOTimeouts& timeouts = IOTimeouts())
        : server(std::make_shared<HandleTCPIP>(timeouts)), client_(clientIo_) {
        using boost::asio::ip::tcp;
        boost::asio::io_context acceptIo;
        tcp::acceptor acceptor(acceptIo, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(server->socket());
        server->socket().set_option(tcp::no_delay(true));
        client_.set_option(tcp::no_delay(true));
    }

    std::shared_ptr<HandleTCPIP> server;

    boost::asio::ip::tcp::socket& client() { return client_; }

    void send(const void* bytes, std::size_t length) {
        boost::asio::write(client_, boost::asio::buffer(bytes, length));
    }
    void send(const std::vector<uint8_t>& bytes) { send(bytes.data(), bytes.size()); }
    void send(const std::string& text) { send(text.data(), text.size()); }

    // Reads until `length` bytes have come or `timeout` has passed; returns what came.
    std::vector<uint8_t> receive(std::size_t length, std::chrono::milliseconds timeout) {
        std::vector<uint8_t> bytes;
        const auto stop = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < length) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                stop - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readable(left)) {
                break;
            }
            uint8_t chunk[65536];
            boost::system::error_code ec;
            const std::size_t want = std::min(sizeof(chunk), length - bytes.size());
            const std::size_t got = client_.read_some(boost::asio::buffer(chunk, want), ec);
            if (ec) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

    // Whether the server closed: the client reads end of stream (or a reset) within `timeout`.
    bool seesClose(std::chrono::milliseconds timeout) {
        const auto stop = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < stop) {
            if (!readable(std::chrono::milliseconds(10))) {
                continue;
            }
            uint8_t chunk[4096];
            boost::system::error_code ec;
            client_.read_some(boost::asio::buffer(chunk), ec);
            if (ec) {
                return true;
            }
        }
        return false;
    }

    // Orderly close: the server reads end of stream.
    void closeClient() {
        boost::system::error_code ignored;
        client_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        client_.close(ignored);
    }

    // Close with linger 0: the server's socket is reset.
    void resetClient() {
        client_.set_option(boost::asio::socket_base::linger(true, 0));
        boost::system::error_code ignored;
        client_.close(ignored);
    }

    // Small socket buffers, so that a peer that does not read blocks the sender soon.
    void shrinkBuffers(int bytes) {
        client_.set_option(boost::asio::socket_base::receive_buffer_size(bytes));
        server->socket().set_option(boost::asio::socket_base::send_buffer_size(bytes));
    }

  private:
    bool readable(std::chrono::milliseconds timeout) {
        pollfd entry{client_.native_handle(), POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
    }

    boost::asio::io_context clientIo_;
    boost::asio::ip::tcp::socket client_;
};

// Runs ready handlers of a handle's event loop until `done` holds or `timeout` passes.
inline bool pollUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto stop = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= stop) {
            return false;
        }
        io.restart();
        io.poll();
        if (!done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

}  // namespace talvo::test
