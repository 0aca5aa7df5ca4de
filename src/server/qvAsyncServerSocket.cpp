#include "server/qvAsyncServerSocket.h"

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "devices/QVAsyncDeviceImplSrv.h"
#include "devices/qvAsyncDevice.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/ServerOptions.h"
#include "nodes/NodeBase.h"
#include "server/ServerSessionClient.h"
#include "server/qvAsyncServer.h"

namespace talvo {

SessionThreadFactory programSessionThreads() {
    return [](ThreadExceptionRelay* relay, const std::weak_ptr<qvAsyncServer>& server,
              const std::shared_ptr<HandleTCPIP>& connection,
              uint64_t bufferSize) -> std::shared_ptr<QVBase> {
        std::shared_ptr<qvAsyncServer> core = server.lock();
        if (!core) {
            QV_THROW(QVInternalException("The server core is gone; no session can start."));
        }
        return makeSessionSocket(std::move(core), relay, connection, bufferSize);
    };
}

ServerCoreFactory programServerCore() {
    return [](const ServerOptions* options) { return std::make_shared<qvAsyncServer>(options); };
}

ListenerFactory programListener() {
    return [](uint16_t port, bool open, const IOTimeouts& timeouts) {
        return std::make_unique<SessionListener>(port, open, timeouts);
    };
}

namespace impl {

namespace {

// The longest that a step spends logging session failures: when many sessions end at once,
// the rest of their failures follow in the next steps.
constexpr std::chrono::nanoseconds kFailureReportTime = std::chrono::milliseconds(20);

std::string peerOf(HandleTCPIP& connection) {
    boost::system::error_code error;
    const auto endpoint = connection.socket().remote_endpoint(error);
    if (error) {
        return "unknown peer";
    }
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

qvAsyncServerSocketImpl::qvAsyncServerSocketImpl(std::string name, ThreadExceptionRelay* relay,
                                                 const ServerOptions* options,
                                                 ServerSocketSetup setup)
    : QVBaseImpl(std::move(name), relay),
      options_(options),
      setup_(std::move(setup)),
      listener_(setup_.listener(options->port, options->openOverride, setup_.timeouts)) {}

qvAsyncServerSocketImpl::~qvAsyncServerSocketImpl() {
    listener_->close();
}

std::shared_ptr<qvAsyncServer> qvAsyncServerSocketImpl::server() const {
    std::lock_guard<std::mutex> guard(coreLock_);
    return server_;
}

void qvAsyncServerSocketImpl::pre() {
    {
        // Under the lock that shutdown takes after stopping this thread: either shutdown sees
        // the core made here, or the core is never made.
        std::lock_guard<std::mutex> guard(coreLock_);
        if (isAlive()) {
            server_ = setup_.core(options_);
            pseudoDevice_ = server_->findDevice("QV", true);
        }
    }
    setThreadPriority(priorityLowest);
}

void qvAsyncServerSocketImpl::run() {
    {
        std::lock_guard<std::mutex> step(stepLock_);
        const std::shared_ptr<qvAsyncServer> core = server();
        if (!isAlive() || !core) {
            return;
        }
        core->updateDevices();
        followOpenRequest();
        try {
            listener_->startAccept();
            startSessions(listener_->takeAccepted());
        } catch (const std::bad_alloc&) {
            // Connections taken from the listener and not handed on are closed; those still in
            // the listener go on in the next step.
            QV_LOG(error) << "Server: out of memory while accepting clients.";
        }
        // After accepting: clients never wait for the failures of sessions that ended.
        reportSessionFailures(setup_.now, setup_.now() + kFailureReportTime.count());
    }
    pause();
}

void qvAsyncServerSocketImpl::disposeChildren(std::vector<std::shared_ptr<QVBase>> finished) {
    reaper_.take(std::move(finished));
}

void qvAsyncServerSocketImpl::stop() {
    QVBaseImpl::stop();
    {
        std::lock_guard<std::mutex> guard(pauseLock_);
        stopping_ = true;
    }
    pauseEnd_.notify_all();
}

void qvAsyncServerSocketImpl::pause() {
    std::unique_lock<std::mutex> guard(pauseLock_);
    pauseEnd_.wait_for(guard, setup_.stepPause, [this] { return stopping_; });
}

void qvAsyncServerSocketImpl::reportSessionFailures(const SteadyClock& clock, int64_t until) {
    // The relay holds one failure at a time and every other failed session waits to post its
    // own: many clients that connect and drop at once would otherwise end one per step. A
    // poster that was waiting posts a moment after the take before; that moment is waited for.
    boost::exception_ptr failure;
    int64_t now = clock();
    while (now < until && sessionRelay.take(failure, std::chrono::nanoseconds(until - now))) {
        reportSessionFailure(failure);
        now = clock();
    }
}

void qvAsyncServerSocketImpl::reportSessionFailure(const boost::exception_ptr& failure) {
    try {
        boost::rethrow_exception(failure);
    } catch (const QVException&) {
        QV_LOG(error) << "Session Thread " << exceptionToString(failure);
    } catch (...) {
        QV_LOG(error) << "Session thread caught non-QV exception:\n"
                      << boost::current_exception_diagnostic_information();
    }
}

void qvAsyncServerSocketImpl::followOpenRequest() {
    const bool requested = openRequested();
    listener_->setOpen(requested);
    const bool listening = listener_->isOpen();
    if (listening == requested) {
        return;
    }
    // The re-bind failed: what clients read and the discovery answers say must not claim it.
    if (auto nodes = std::dynamic_pointer_cast<impl::QVAsyncDeviceImplSrv>(
            pseudoDevice()->deviceImplementation())) {
        nodes->showListeningMode(listening);
        // The node asks for the mode the listener is in: a client asking again is a new try.
        listener_->setOpen(listening);
    }
}

std::shared_ptr<qvAsyncDevice> qvAsyncServerSocketImpl::pseudoDevice() const {
    std::lock_guard<std::mutex> guard(coreLock_);
    return pseudoDevice_;
}

bool qvAsyncServerSocketImpl::openRequested() const {
    // Anything but exactly 0 is open; NaN compares unequal to 0 and so counts as open.
    return pseudoDevice()->getVirtualNode("/qv/config/open")->getDouble() != 0.0;
}

void qvAsyncServerSocketImpl::startSessions(SessionListener::Connections connections) {
    for (const std::shared_ptr<HandleTCPIP>& connection : connections) {
        startSession(connection);
    }
}

void qvAsyncServerSocketImpl::startSession(const std::shared_ptr<HandleTCPIP>& connection) {
    const std::string peer = peerOf(*connection);
    try {
        std::shared_ptr<QVBase> session =
            setup_.sessions(&sessionRelay, server(), connection, options_->bufferSize);
        {
            // A session that does not start leaves an entry that has expired already.
            std::lock_guard<std::mutex> guard(sessionsLock_);
            sessions_.erase(
                std::remove_if(sessions_.begin(), sessions_.end(),
                               [](const SessionEntry& entry) { return entry.session.expired(); }),
                sessions_.end());
            sessions_.push_back({session, peer});
        }
        addChild(std::move(session));
    } catch (const std::exception& e) {
        // Out of threads, memory or descriptors: this client goes without, the others are
        // served on.
        QV_LOG(error) << "Server: could not start the session of " << peer << ": " << e.what()
                      << ". The connection was closed.";
        boost::system::error_code ignored;
        connection->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        connection->socket().close(ignored);
    }
}

bool qvAsyncServerSocketImpl::waitUntil(const std::function<bool()>& done,
                                        std::chrono::milliseconds step) {
    const auto limit = std::chrono::steady_clock::now() + setup_.shutdownWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= limit) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

std::string qvAsyncServerSocketImpl::runningSessions() {
    std::string running;
    std::lock_guard<std::mutex> guard(sessionsLock_);
    for (const SessionEntry& entry : sessions_) {
        const std::shared_ptr<QVBase> session = entry.session.lock();
        if (session && !session->isFinished()) {
            running += (running.empty() ? "" : ", ") + std::string("session of ") + entry.peer;
        }
    }
    return running;
}

std::string qvAsyncServerSocketImpl::runningDevices(const std::shared_ptr<qvAsyncServer>& core) {
    std::string running;
    for (const std::string& key : core->deviceKeys()) {
        const std::shared_ptr<qvAsyncDevice> device = core->findDevice(key, false);
        if (device && !device->isFinished()) {
            running += (running.empty() ? "" : ", ") + key;
        }
    }
    // What is left is a device still being connected or given up.
    return running.empty() ? "a device being connected" : running;
}

bool qvAsyncServerSocketImpl::shutdown() {
    if (outlived_) {
        return false;  // an earlier shutdown already waited its limit out
    }
    try {
        listener_->close();
        stop();
        {
            // A step that was under way has ended and no other begins: the core's bookkeeping
            // is no longer used by this thread, and a session it started is stopped too.
            std::lock_guard<std::mutex> step(stepLock_);
        }
        stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::shared_ptr<qvAsyncServer> core = server();
        if (core) {
            core->stop();
        }
        // A session that failed meanwhile ends once its failure has been taken: the failures
        // that the steps had not reported yet are logged here, in turn.
        const int64_t deadline =
            steadyNowNs() + std::chrono::nanoseconds(setup_.shutdownWaitLimit).count();
        const auto finished = [this, deadline] {
            std::lock_guard<std::mutex> step(stepLock_);
            reportSessionFailures(steadyNowNs, deadline);
            return isFinished();
        };
        if (!waitUntil(finished, std::chrono::milliseconds(1000))) {
            const std::string sessions = runningSessions();
            QV_LOG(error) << "Server shutdown: still running after "
                          << setup_.shutdownWaitLimit.count()
                          << " ms: " << (sessions.empty() ? name() + " thread" : sessions) << ".";
            outlived_ = true;
            return false;
        }
        // The ended sessions go now, and with them their connections and their hold on the core.
        pruneChildren();
        if (!reaper_.waitIdle(setup_.shutdownWaitLimit)) {
            QV_LOG(error) << "Server shutdown: session teardown still running after "
                          << setup_.shutdownWaitLimit.count() << " ms.";
            outlived_ = true;
            return false;
        }
        if (core) {
            if (!waitUntil([&core] { return core->childrenFinished(); },
                           std::chrono::milliseconds(100))) {
                QV_LOG(error) << "Server shutdown: device threads still running after "
                              << setup_.shutdownWaitLimit.count() << " ms: " << runningDevices(core)
                              << ".";
                outlived_ = true;
                return false;
            }
        }
        std::lock_guard<std::mutex> guard(coreLock_);
        server_.reset();
    } catch (...) {
        QV_LOG(error) << "Unexpected exception during server termination: "
                      << boost::current_exception_diagnostic_information();
    }
    return true;
}

}  // namespace impl

qvAsyncServerSocket::qvAsyncServerSocket(std::string name, ThreadExceptionRelay* relay,
                                         const ServerOptions* options, ServerSocketSetup setup)
    : QVBase(std::make_shared<impl::qvAsyncServerSocketImpl>(std::move(name), relay, options,
                                                             std::move(setup))) {}

bool qvAsyncServerSocket::shutdown() {
    return socketImplementation().shutdown();
}

uint16_t qvAsyncServerSocket::port() const {
    return socketImplementation().port();
}

impl::qvAsyncServerSocketImpl& qvAsyncServerSocket::socketImplementation() const {
    return static_cast<impl::qvAsyncServerSocketImpl&>(*implementation());
}

}  // namespace talvo
