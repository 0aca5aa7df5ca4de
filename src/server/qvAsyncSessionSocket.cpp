/*
 * Runs one client connection on its own worker: pre() performs the handshake once, then each run()
 * drains the arrived requests through the dispatcher and advances the data push. The push and the
 * dispatcher share reply_ as a scratch buffer. pre() sets the protocol flag on both from the
 * client's reply line. A failure inside a step ends only this session by stopping the worker.
 */
#include "server/qvAsyncSessionSocket.h"

#include <chrono>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "server/SessionHandshake.h"
#include "server/SessionMessages.h"

namespace talvo {

namespace impl {

// push_ and dispatcher_ read bufferSize_ and client_, which holds because both are declared after
// them; both start with protocol V4 off until pre() learns it.
qvAsyncSessionSocketImpl::qvAsyncSessionSocketImpl(std::string name, ThreadExceptionRelay* relay,
                                                   std::shared_ptr<SessionClient> client,
                                                   const std::weak_ptr<HandleTCPIP>& connection,
                                                   uint64_t bufferSize, SessionGreeting greeting)
    : QVBaseImpl(std::move(name), relay),
      client_(std::move(client)),
      io_(connection),
      bufferSize_(bufferSize),
      greeting_(std::move(greeting)),
      push_(bufferSize_, false),
      dispatcher_(*client_, *client_, push_, bufferSize_, false) {}

qvAsyncSessionSocketImpl::~qvAsyncSessionSocketImpl() = default;

void qvAsyncSessionSocketImpl::pre() {
    io_.sendRaw(reinterpret_cast<const uint8_t*>(greeting_.text.data()), greeting_.text.size());
    // Flushed so the client has the greeting before this thread blocks in readLine.
    io_.flush();

    const std::string line = io_.readLine();
    QV_LOG(debug) << handshakeReplyLogText(line);
    const HandshakeVerdict verdict = checkHandshakeLine(line);
    if (!verdict.accepted) {
        // A rejected reply line ends pre() with a QVIOException before any session is created.
        QV_THROW(QVIOException(verdict.text));
    }
    QV_LOG(status) << verdict.text;
    // Set on the push and the dispatcher before any request is handled, so both encode alike.
    protocolV4_ = verdict.protocolV4;
    push_.setProtocolV4(protocolV4_);
    dispatcher_.setProtocolV4(protocolV4_);

    appendServerVersion(reply_, greeting_.major, greeting_.minor, greeting_.revision);
    io_.send(BINMSGTYPE_SERVER_VERSION, 0, reply_);
    io_.flush();
    // reply_ is reused as the scratch buffer, so it is emptied before the first request is
    // answered.
    reply_.clear();

    // Sessions are created only after the version message has gone out, and the priority is raised
    // only once the handshake succeeded.
    client_->createSessions();
    setThreadPriority(priorityTimeCritical);
}

void qvAsyncSessionSocketImpl::run() {
    try {
        step();
    } catch (const QVIOConnectionResetException& e) {
        QV_LOG(debug) << "Diagnostic information:\n" << boost::diagnostic_information(e);
        QV_LOG(status) << "Connection was closed by peer. Will close the session.";
        // QVBaseImpl::stop rather than this class's stop, so neither the client nor the connection
        // is interrupted from inside the step.
        QVBaseImpl::stop();
    } catch (const QVException&) {
        QV_LOG(warning) << "Session " << exceptionToString(boost::current_exception())
                        << "\nWill close the session.";
        QVBaseImpl::stop();
    } catch (const std::exception& e) {
        QV_LOG(warning) << "Session error '" << e.what() << "'. Will close the session.";
        QVBaseImpl::stop();
    }
}

void qvAsyncSessionSocketImpl::step() {
    io_.read(requests_);
    for (SessionRawSeqRD_t& request : requests_) {
        if (request.isProcessed()) {
            continue;
        }
        // Marked before handling, so a request whose handler throws is not tried again on a later
        // step.
        request.markProcessed();
        // Each answer leaves at once; an unknown type is answered by nothing.
        if (dispatcher_.handle(request, *this, reply_)) {
            io_.flush();
        }
        // Cleared whether or not an answer went out, so a request left unanswered leaves no bytes
        // for the next one.
        reply_.clear();
    }
    push_.step(*this, reply_);
}

void qvAsyncSessionSocketImpl::stop() {
    QVBaseImpl::stop();
    // Base stop first; then both interrupts, so a step blocked in a device connect or on the
    // socket wakes and sees the stop.
    client_->interrupt();
    io_.interrupt();
}

void qvAsyncSessionSocketImpl::readAll(std::vector<NodeMap>& maps) {
    client_->readAll(maps);
}

void qvAsyncSessionSocketImpl::send(uint16_t type, uint16_t reference,
                                    std::vector<uint8_t>& payload) {
    io_.send(type, reference, payload);
}

void qvAsyncSessionSocketImpl::flush() {
    io_.flush();
}

void qvAsyncSessionSocketImpl::pause() {
    io_.pause(std::chrono::milliseconds(1));
}

uint64_t qvAsyncSessionSocketImpl::serverTimestamp() {
    return client_->serverTimestamp();
}

}  // namespace impl

qvAsyncSessionSocket::qvAsyncSessionSocket(std::string name, ThreadExceptionRelay* relay,
                                           std::shared_ptr<SessionClient> client,
                                           const std::weak_ptr<HandleTCPIP>& connection,
                                           uint64_t bufferSize, SessionGreeting greeting)
    : QVBase(std::make_shared<impl::qvAsyncSessionSocketImpl>(
          std::move(name), relay, std::move(client), connection, bufferSize, std::move(greeting))) {
}

}  // namespace talvo
