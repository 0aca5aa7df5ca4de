/*
 * Implements the waiting side of the timed socket transfers: receives and sends whose handlers
 * fill a shared EventHandleTCPIP, collected by driving the handle's own event loop on the waiting
 * thread. A buffer resets the event and starts the operation, and waitAsync reaches waitTransfer.
 * waitTransfer polls once, arms the deadline timer tagged with the event's generation, and runs
 * the loop in pollStep slices until completion or deadline. It then keeps polling until the
 * give-up limit, where it cancels and marks the transfer timed out. checkReadResult and
 * checkWriteResult map the stored platform error number onto exceptions.
 */
#include "io/IOBuffer_TCPIP.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/HandleUDP.h"
#include "platform/ErrorCodes.h"

namespace talvo {

// Bumping the generation makes a deadline handler armed for the previous transfer a no-op in
// onTimeout; finished is cleared last, with release, after the results are zeroed.
void EventHandleTCPIP::reset() {
    bytesTransferred.store(0, std::memory_order_relaxed);
    error.store(0, std::memory_order_relaxed);
    timedOut.store(false, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_relaxed);
    finished.store(false, std::memory_order_release);
}

// Count and error are stored before finished with release, so a waiter that loads finished with
// acquire sees both; a cancelled operation arrives here with operation_aborted and is recorded as
// its platform number.
void EventHandleTCPIP::onComplete(const boost::system::error_code& ec, std::size_t bytes) {
    bytesTransferred.store(bytes, std::memory_order_relaxed);
    error.store(platform::windowsErrorNumber(ec), std::memory_order_relaxed);
    finished.store(true, std::memory_order_release);
}

// Only sets timedOut: it neither cancels the socket nor completes the event, so waitTransfer
// leaves its timed loop and falls into give-up polling.
void EventHandleTCPIP::onTimeout(const boost::system::error_code& ec, uint32_t forGeneration) {
    // A deadline cancelled, superseded or armed for an earlier transfer changes nothing.
    if (ec == boost::asio::error::operation_aborted ||
        forGeneration != generation.load(std::memory_order_relaxed)) {
        return;
    }
    timedOut.store(true, std::memory_order_relaxed);
    if (!finished.load(std::memory_order_acquire)) {
        QV_LOG(warning) << "Timeout is over but transfer is not marked as finished!";
    }
}

void HandleUDP::noteForeignSender(const boost::asio::ip::udp::endpoint& sender) {
    // The post-increment makes only the first dropped datagram log; peer_ is dereferenced, so
    // acceptOnlyFrom must have set an address.
    if (foreignDropped_++ == 0) {
        QV_LOG(warning) << "Dropped a datagram from " << sender.address().to_string() << ":"
                        << sender.port() << ", which is not the instrument " << peer_->to_string()
                        << ".";
    }
}

namespace impl {

namespace {

using Clock = std::chrono::steady_clock;

// A view of the caller's buffer list, so the send does not copy the list.
struct BufferListView {
    // async_write walks this range again on each partial write, so the pointed-to array must stay
    // valid until the send completes.
    const boost::asio::mutable_buffer* first;
    std::size_t count;
    const boost::asio::mutable_buffer* begin() const { return first; }
    const boost::asio::mutable_buffer* end() const { return first + count; }
};

const char* directionText(TransferDirection direction) {
    return direction == TransferDirection::read ? "read" : "write";
}

template <typename Handle>
void cancelTransfers(Handle& handle) {
    boost::system::error_code ignored;
    // Pending operations then complete with operation_aborted through their own handlers, which is
    // what ends the poll loop below.
    handle.socket().cancel(ignored);
}

// Runs ready handlers one at a time until the event has finished, cancelling the socket's
// transfers once `limit` has passed since `start`. Returns whether it had to cancel.
template <typename Handle>
bool pollUntilFinished(Handle& handle, EventHandleTCPIP& event, Clock::time_point start,
                       std::chrono::milliseconds limit) {
    auto& io = handle.ioService();
    bool cancelled = false;
    while (!event.finished.load(std::memory_order_acquire)) {
        // A loop that ran out of work stays stopped, and poll_one would return at once without
        // running anything, so each poll restarts it.
        io.restart();
        const std::size_t ran = io.poll_one();
        if (event.finished.load(std::memory_order_acquire)) {
            break;
        }
        // limit counts from start, which waitTransfer sets at the beginning of its wait, so with
        // the default limits the give-up falls 60 s after the wait began, not after the deadline.
        if (!cancelled && Clock::now() - start >= limit) {
            cancelTransfers(handle);
            cancelled = true;
            // Skipping the sleep lets the aborted completion run at once.
            continue;  // the cancelled transfer completes at the next poll
        }
        // Another transfer's completion ran first: ours may be next in line, no need to wait.
        if (ran == 0) {
            std::this_thread::sleep_for(handle.timeouts().pollStep);
        }
    }
    // true even if the transfer completed on its own in the same poll that followed the cancel.
    return cancelled;
}

}  // namespace

template <typename Handle>
void waitTransfer(Handle& handle, const std::shared_ptr<EventHandleTCPIP>& eventPtr,
                  bool& timeoutLogged, TransferDirection direction) {
    EventHandleTCPIP& event = *eventPtr;
    auto& io = handle.ioService();
    const IOTimeouts& limits = handle.timeouts();

    // A first poll lets a transfer that has already completed finish without arming the timer at
    // all.
    io.restart();
    io.poll_one();

    bool armed = false;
    if (!event.finished.load(std::memory_order_acquire)) {
        const Clock::time_point start = Clock::now();
        armed = true;
        handle.timer().expires_after(limits.deadline);
        const uint32_t generation = event.generation.load(std::memory_order_relaxed);
        // The lambda holds the event by shared pointer, so a timer firing after the buffer is gone
        // still has a live record.
        handle.timer().async_wait([eventPtr, generation](const boost::system::error_code& ec) {
            eventPtr->onTimeout(ec, generation);
        });
        // With deadline 10000 ms and giveUp 60000 ms this is start + 60 s; it ends the slice loop
        // even if the deadline handler never sets timedOut.
        const auto hardStop = start + std::max(limits.deadline, limits.giveUp);
        while (!event.finished.load(std::memory_order_acquire) &&
               !event.timedOut.load(std::memory_order_relaxed)) {
            io.restart();
            // Waits in steps: another thread driving the same loop may run our completion,
            // and a wait blocked on the loop would not notice until the next handler came.
            if (io.run_one_for(limits.pollStep) == 0) {
                if (Clock::now() >= hardStop) {
                    break;
                }
                // A loop with no work left returns from run_one_for immediately; the sleep keeps
                // the wait from spinning until another thread posts work.
                if (io.stopped()) {
                    std::this_thread::sleep_for(limits.pollStep);
                }
            }
        }
        if (!event.finished.load(std::memory_order_acquire)) {
            // timeoutLogged belongs to the buffer, so only the first wait that passes the deadline
            // logs, not every later one.
            if (!timeoutLogged) {
                QV_LOG(error) << "Timeout during TCP " << directionText(direction) << ".";
                timeoutLogged = true;
            }
            if (pollUntilFinished(handle, event, start, limits.giveUp)) {
                // Given up: the transfer fails as timed out, whatever the cancel reported.
                event.error.store(platform::winerror::kSemaphoreTimeout, std::memory_order_relaxed);
            }
        }
    }

    // After the deadline fired there is no timer to cancel; the recovery line is logged only by a
    // wait that finished on its first poll.
    if (!event.timedOut.load(std::memory_order_relaxed)) {
        if (armed) {
            handle.timer().cancel();
        } else if (timeoutLogged) {
            QV_LOG(error) << "Recovered from timeout during TCP " << directionText(direction)
                          << ".";
            timeoutLogged = false;
        }
    }
}

template <typename Handle>
void drainTransfer(Handle& handle, EventHandleTCPIP& event) {
    // No timer is armed; the give-up limit counts from now, so a destructor wait ends after at
    // most giveUp plus the cancelled completion.
    pollUntilFinished(handle, event, Clock::now(), handle.timeouts().giveUp);
}

// The templates are defined in this file, so only these HandleTCPIP instances can be linked.
template void waitTransfer<HandleTCPIP>(HandleTCPIP&, const std::shared_ptr<EventHandleTCPIP>&,
                                        bool&, TransferDirection);
template void drainTransfer<HandleTCPIP>(HandleTCPIP&, EventHandleTCPIP&);

void startReceive(HandleTCPIP& handle, uint8_t* data, std::size_t size,
                  const std::shared_ptr<EventHandleTCPIP>& event) {
    // async_receive completes with whatever arrived, up to size bytes; its operation memory comes
    // from the event's transferMemory, and the lambda keeps the event alive.
    handle.socket().async_receive(
        boost::asio::buffer(data, size), 0,
        bindHandlerMemory(event->transferMemory,
                          [event](const boost::system::error_code& ec, std::size_t bytes) {
                              event->onComplete(ec, bytes);
                          }));
}

void startSend(HandleTCPIP& handle, const boost::asio::mutable_buffer* first, std::size_t count,
               const std::shared_ptr<EventHandleTCPIP>& event) {
    // async_write completes only after every byte of every buffer was sent or an error occurred;
    // bytes is the total sent.
    boost::asio::async_write(
        handle.socket(), BufferListView{first, count},
        bindHandlerMemory(event->transferMemory,
                          [event](const boost::system::error_code& ec, std::size_t bytes) {
                              event->onComplete(ec, bytes);
                          }));
}

void checkReadResult(int64_t error) {
    if (error == 0) {
        return;
    }
    // End of stream and reset become a connection reset; anything else, time-out included, becomes
    // an internal error.
    if (error == platform::winerror::kEndOfStream ||
        error == platform::winerror::kConnectionReset) {
        QV_THROW(QVIOConnectionResetException("Remote error " + std::to_string(error) +
                                              " during waitAsync() of read."));
    }
    QV_THROW(QVIOInternalException("Read error " + std::to_string(error) + " during waitAsync()."));
}

void checkWriteResult(int64_t error) {
    if (error == 0) {
        return;
    }
    // For a write, the give-up time-out stored by waitTransfer is also reported as a connection
    // reset, like end of stream.
    if (error == platform::winerror::kConnectionReset) {
        QV_THROW(QVIOConnectionResetException("Connection reset by peer."));
    }
    if (error == platform::winerror::kEndOfStream ||
        error == platform::winerror::kSemaphoreTimeout) {
        QV_THROW(QVIOConnectionResetException("Remote error " + std::to_string(error) +
                                              " during waitAsync() of read."));
    }
    QV_THROW(
        QVIOInternalException("Write error " + std::to_string(error) + " during waitAsync()."));
}

void throwTransferPending() {
    QV_THROW(QVIOException("Transfer is still pending!"));
}

void throwTooLarge() {
    QV_THROW(QVIOException("Requested a too large data package."));
}

void throwNoHandle() {
    QV_THROW(QVIOInternalException("No connection attached to the buffer."));
}

}  // namespace impl

}  // namespace talvo

namespace talvo {

// The instances the server uses.
template class ReadBuffer_TCPIP<ProtocolVorn, HardwareTCPIP>;
// Explicit instantiation compiles every member of these four classes here, so a change to any
// member is checked for each protocol.
template class ReadBuffer_TCPIP<ProtocolSessionRaw, HardwareTCPIP>;
template class WriteBuffer_TCPIP<ProtocolVorn, HardwareTCPIP>;
template class WriteBuffer_TCPIP<ProtocolSessionRaw, HardwareTCPIP>;

}  // namespace talvo
