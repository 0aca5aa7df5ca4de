#pragma once
// The byte layer of one client connection: reads the handshake line, cuts the incoming stream
// into messages, and sends framed messages in batches through two alternating gather buffers
// (one filling while the other is on the wire). Everything runs on the session's own thread,
// which alone drives the connection's event loop; nothing here is locked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/streambuf.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "io/HandleTCPIP.h"
#include "server/GatherBufferSessionRaw.h"
#include "server/SessionFraming.h"
#include "server/SessionReadPool.h"
#include "server/SessionRequestQueue.h"

namespace talvo {

// Longest handshake line (and bytes read behind it) accepted before the line is refused.
constexpr std::size_t kMaxHandshakeLineLength = 0x10000;

namespace impl {

class IOSessionRawImpl {
  public:
    explicit IOSessionRawImpl(std::shared_ptr<HandleTCPIP> connection);
    // Shuts the socket down in both directions and closes it, lets the cancelled transfers
    // finish, then releases the buffers and the connection.
    ~IOSessionRawImpl();

    IOSessionRawImpl(const IOSessionRawImpl&) = delete;
    IOSessionRawImpl& operator=(const IOSessionRawImpl&) = delete;

    void read(SessionRequestQueue& queue);
    std::string readLine();
    void send(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload);
    void sendRaw(const uint8_t* bytes, std::size_t length);
    void flush();
    void interrupt();
    void pause(std::chrono::milliseconds limit);

    const SessionReadPool& pool() const { return pool_; }
    const StateEngineRD_SessionRaw& engine() const { return engine_; }

  private:
    using GatherBuffer = GatherBufferSessionRaw<TCPIPSessionRaw>;

    [[noreturn]] void failProtocol();
    [[noreturn]] static void failReadLine(const boost::system::error_code& ec);
    void closeConnection();

    std::shared_ptr<HandleTCPIP> connection_;
    // Declared before the pool: the pool's teardown may still run their cancelled sends.
    std::unique_ptr<GatherBuffer> filling_;
    std::unique_ptr<GatherBuffer> sending_;
    SessionReadPool pool_;
    StateEngineRD_SessionRaw engine_;
    boost::asio::streambuf lineBuffer_;
    // Bytes that arrived behind the handshake line; decoded first by the first read.
    std::vector<uint8_t> leftover_;
    // A read failure found while collecting; raised by the next read, after the messages that
    // arrived before it have been handed out.
    boost::exception_ptr readFailure_;
};

}  // namespace impl

// A client connection's byte layer as the session thread uses it; holds the implementation by
// shared pointer and only forwards.
class IOSessionRawFacade {
  public:
    // Locks the connection once and keeps it.
    explicit IOSessionRawFacade(const std::weak_ptr<HandleTCPIP>& connection);

    // Never waits. Releases what the consumer has marked processed, keeps the reads queued and
    // appends every message that has arrived to the queue. Raises QVIOConnectionResetException
    // when the client closed or reset the connection, and a QVIOException when it broke the
    // protocol (its connection is then shut down).
    void read(SessionRequestQueue& queue) { impl_->read(queue); }

    // Waits (bounded) for a whole line and returns it without the newline; a carriage return
    // before it stays. Bytes behind the line are kept for read. A socket error or time-out
    // raises a QVIOException "read_until: " + the reason.
    std::string readLine() { return impl_->readLine(); }

    // Queues one framed message; the payload is taken over and comes back empty.
    void send(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) {
        impl_->send(type, reference, payload);
    }
    // Queues bytes without a frame.
    void sendRaw(const uint8_t* bytes, std::size_t length) { impl_->sendRaw(bytes, length); }
    // Puts what was queued on the wire.
    void flush() { impl_->flush(); }
    // Ends every wait on this connection (a handshake line that never comes, a send to a client
    // that does not read) by closing it from the connection's own event loop, which the waits
    // run. Safe to call from any thread.
    void interrupt() { impl_->interrupt(); }
    // The session loop's alertable sleep: waits up to `limit`, and ends as soon as bytes from
    // the client have arrived (or the connection ended, or was interrupted), so a request that
    // arrives during the pause is served at once. Completions of its own sends run meanwhile
    // without ending it.
    void pause(std::chrono::milliseconds limit) { impl_->pause(limit); }

    const impl::IOSessionRawImpl& implementation() const { return *impl_; }

  private:
    std::shared_ptr<impl::IOSessionRawImpl> impl_;
};

}  // namespace talvo
