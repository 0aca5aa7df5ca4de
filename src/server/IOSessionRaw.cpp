#include "server/IOSessionRaw.h"

#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>

#include "foundation/QVException.h"

namespace talvo {

namespace impl {

namespace {

void closeSocket(HandleTCPIP& connection) {
    boost::system::error_code ignored;
    auto& socket = connection.socket();
    if (socket.is_open()) {
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
}

}  // namespace

IOSessionRawImpl::IOSessionRawImpl(std::shared_ptr<HandleTCPIP> connection)
    : connection_(std::move(connection)),
      filling_(std::make_unique<GatherBuffer>(connection_)),
      sending_(std::make_unique<GatherBuffer>(connection_)),
      pool_(connection_),
      lineBuffer_(kMaxHandshakeLineLength) {}

IOSessionRawImpl::~IOSessionRawImpl() {
    closeConnection();
    // The closed socket completes every transfer still in flight with an error; run those
    // completions now, while the memory they refer to still exists.
    auto& io = connection_->ioService();
    const auto limit = std::chrono::steady_clock::now() + connection_->timeouts().giveUp;
    auto sendsFinished = [this] {
        return filling_->writeBuffer().isFinished() && sending_->writeBuffer().isFinished();
    };
    while (!sendsFinished() && std::chrono::steady_clock::now() < limit) {
        try {
            io.restart();
            io.poll();
        } catch (...) {
            break;
        }
        if (!sendsFinished()) {
            std::this_thread::sleep_for(connection_->timeouts().pollStep);
        }
    }
}

void IOSessionRawImpl::read(SessionRequestQueue& queue) {
    if (engine_.failed()) {
        failProtocol();
    }
    if (readFailure_) {
        boost::rethrow_exception(readFailure_);
    }
    pool_.release(queue, engine_.temporaryBuffers());
    const std::size_t queued = queue.size();

    if (!leftover_.empty()) {
        // The bytes behind the handshake line came first: decode them from a temporary
        // buffer before anything the socket delivers later.
        TemporaryBuffers& temporaries = engine_.temporaryBuffers();
        const uint16_t index = temporaries.swapIn(leftover_);
        leftover_.clear();
        const std::vector<uint8_t>& bytes = temporaries.slot(index);
        const StateEngineRD_SessionRaw::Result result =
            engine_.process(bytes.data(), bytes.size(), index, queue);
        if (!result.keepBuffer) {
            temporaries.release(index);
        }
        if (result.protocolError) {
            failProtocol();
        }
    }

    pool_.refill();
    boost::exception_ptr failure;
    if (!pool_.process(engine_, queue, failure)) {
        failProtocol();
    }
    if (failure) {
        if (queue.size() == queued) {
            boost::rethrow_exception(failure);
        }
        readFailure_ = failure;
    }
}

std::string IOSessionRawImpl::readLine() {
    struct LineWait {
        bool done = false;
        bool timedOut = false;
        boost::system::error_code ec;
        std::size_t length = 0;
    };
    auto wait = std::make_shared<LineWait>();
    HandleTCPIP* handle = connection_.get();
    auto& io = handle->ioService();

    boost::asio::async_read_until(handle->socket(), lineBuffer_, '\n',
                                  [wait](const boost::system::error_code& ec, std::size_t length) {
                                      wait->done = true;
                                      wait->ec = ec;
                                      wait->length = length;
                                  });
    // A client that never sends its line must not hold the session thread for ever.
    handle->timer().expires_after(handle->timeouts().giveUp);
    handle->timer().async_wait([wait, handle](const boost::system::error_code& ec) {
        if (!ec && !wait->done) {
            wait->timedOut = true;
            boost::system::error_code ignored;
            handle->socket().cancel(ignored);
        }
    });
    io.restart();
    while (!wait->done) {
        if (io.run_one() == 0) {
            io.restart();
        }
    }
    handle->timer().cancel();

    // The failure may be handed to another thread and logged there: it carries its reason.
    if (wait->timedOut) {
        failReadLine(boost::asio::error::timed_out);
    }
    if (wait->ec) {
        failReadLine(wait->ec);
    }
    const auto data = lineBuffer_.data();
    const auto begin = boost::asio::buffers_begin(data);
    std::string line(begin, begin + static_cast<std::ptrdiff_t>(wait->length - 1));
    lineBuffer_.consume(wait->length);
    const auto rest = lineBuffer_.data();
    leftover_.insert(leftover_.end(), boost::asio::buffers_begin(rest),
                     boost::asio::buffers_end(rest));
    lineBuffer_.consume(lineBuffer_.size());
    return line;
}

void IOSessionRawImpl::failReadLine(const boost::system::error_code& ec) {
    QV_THROW(QVIOException("read_until: " + ec.message()));
}

void IOSessionRawImpl::send(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) {
    if (filling_->isFull()) {
        flush();
    }
    filling_->transfer(type, reference, payload);
}

void IOSessionRawImpl::sendRaw(const uint8_t* bytes, std::size_t length) {
    if (filling_->isFull()) {
        flush();
    }
    filling_->transferRaw(bytes, length);
}

void IOSessionRawImpl::flush() {
    if (filling_->entryCount() == 0) {
        return;
    }
    sending_->waitWrite();
    sending_->reset();
    std::swap(filling_, sending_);
    sending_->startWrite();
}

void IOSessionRawImpl::interrupt() {
    // The socket belongs to the session thread: the close runs there, as an event of the loop.
    // A weak reference: the handler lives in the connection's own event loop.
    boost::asio::post(connection_->ioService(), [weak = std::weak_ptr<HandleTCPIP>(connection_)] {
        if (std::shared_ptr<HandleTCPIP> connection = weak.lock()) {
            closeSocket(*connection);
        }
    });
}

void IOSessionRawImpl::pause(std::chrono::milliseconds limit) {
    auto& io = connection_->ioService();
    const auto end = std::chrono::steady_clock::now() + limit;
    io.restart();
    // Only bytes from the client (a request, or the end of the connection, which an interrupt
    // brings about) cut the pause short. The completions of the session's own sends run but do
    // not: so the data gathered meanwhile leaves in one batch, not one small send per wake.
    while (!pool_.readArrived()) {
        if (io.run_one_until(end) == 0) {
            // Nothing ran: the time is up, or the connection has nothing outstanding to wait for.
            std::this_thread::sleep_until(end);
            return;
        }
    }
}

void IOSessionRawImpl::failProtocol() {
    // The stream is out of step: nothing more from this client may run as a request.
    closeConnection();
    QV_THROW(QVIOException(engine_.failure()));
}

void IOSessionRawImpl::closeConnection() {
    closeSocket(*connection_);
}

}  // namespace impl

namespace {

std::shared_ptr<HandleTCPIP> lockConnection(const std::weak_ptr<HandleTCPIP>& connection) {
    std::shared_ptr<HandleTCPIP> locked = connection.lock();
    if (!locked) {
        QV_THROW(QVIOInternalException("The client connection is gone."));
    }
    return locked;
}

}  // namespace

IOSessionRawFacade::IOSessionRawFacade(const std::weak_ptr<HandleTCPIP>& connection)
    : impl_(std::make_shared<impl::IOSessionRawImpl>(lockConnection(connection))) {}

}  // namespace talvo
