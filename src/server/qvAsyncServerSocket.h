#pragma once
// The "Server" thread: owns the server core and the session listener, runs the device connect
// bookkeeping, keeps the listener in the mode /QV/CONFIG/OPEN asks for, turns every accepted
// connection into a client session thread, and carries the orderly shutdown of the server.
// Owned by the entry point.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/exception_ptr.hpp>

#include "foundation/QVBase.h"
#include "foundation/QVBaseImpl.h"
#include "foundation/SteadyClock.h"
#include "foundation/ThreadExceptionRelay.h"
#include "io/HandleTCPIP.h"
#include "server/SessionListener.h"
#include "server/SessionReaper.h"

namespace talvo {

class qvAsyncDevice;
class qvAsyncServer;
struct ServerOptions;

// Makes the session thread of one accepted connection, not started; a failure that escapes its
// steps goes to `relay`.
using SessionThreadFactory = std::function<std::shared_ptr<QVBase>(
    ThreadExceptionRelay* relay, const std::weak_ptr<qvAsyncServer>& server,
    const std::shared_ptr<HandleTCPIP>& connection, uint64_t bufferSize)>;

// The program's session threads: a "SessionSocket" worker over the server core.
SessionThreadFactory programSessionThreads();

// Makes the server core (which starts the server pseudo-device); the options outlive it.
using ServerCoreFactory = std::function<std::shared_ptr<qvAsyncServer>(const ServerOptions*)>;

// The server core of the program: the instrument devices and discovery the build has.
ServerCoreFactory programServerCore();

// Makes the session listener on `port` in the mode `open`, listening at once.
using ListenerFactory = std::function<std::unique_ptr<SessionListener>(uint16_t port, bool open,
                                                                       const IOTimeouts& timeouts)>;

// The program's session listener.
ListenerFactory programListener();

// The longest that shutdown waits for the session threads, and for the device threads, to end.
constexpr std::chrono::milliseconds kShutdownWaitLimit{30000};

// What the server thread is made of besides the start options.
struct ServerSocketSetup {
    SessionThreadFactory sessions = programSessionThreads();
    ServerCoreFactory core = programServerCore();
    std::chrono::milliseconds stepPause{100};  // sleep at the end of each run step
    std::chrono::milliseconds shutdownWaitLimit = kShutdownWaitLimit;
    IOTimeouts timeouts;  // transfer limits of accepted connections
    ListenerFactory listener = programListener();
    SteadyClock now = steadyNowNs;  // bounds the time a step spends reporting session failures
};

namespace impl {

// Outlives the server thread's children: they post to this relay, and a base class is destroyed
// after the QVBaseImpl that holds the children.
struct SessionRelayHolder {
    ThreadExceptionRelay sessionRelay;
};

class qvAsyncServerSocketImpl : private SessionRelayHolder, public QVBaseImpl {
  public:
    // Listens at once: a port that cannot be bound throws boost::system::system_error here.
    qvAsyncServerSocketImpl(std::string name, ThreadExceptionRelay* relay,
                            const ServerOptions* options, ServerSocketSetup setup);
    ~qvAsyncServerSocketImpl() override;

    // Creates the server core (unless already stopped) and lowers the thread's priority.
    void pre() override;
    // Bookkeeping, listening mode, accepts, session failures; then the step pause.
    void run() override;
    // Also ends the step pause at once.
    void stop() override;
    // Ended sessions are torn down by the reaper, off the accepting thread.
    void disposeChildren(std::vector<std::shared_ptr<QVBase>> finished) override;

    // Closes the listener, stops the sessions and this thread, stops the core, and waits (each
    // wait bounded by the limit) until every session and device thread has ended, then releases
    // the core. Returns false when a wait ran out: what still runs is logged and the core is
    // kept; the object must then not be destroyed (the threads still running use it), the
    // process ends instead. A second call changes nothing.
    bool shutdown();

    uint16_t port() const { return listener_->port(); }
    std::shared_ptr<qvAsyncServer> server() const;

  private:
    struct SessionEntry {
        std::weak_ptr<QVBase> session;
        std::string peer;
    };

    // Logs the session failures that the relay holds and those its waiting posters post next,
    // one after the other, until none is left or `clock` has passed `until`.
    void reportSessionFailures(const SteadyClock& clock, int64_t until);
    void reportSessionFailure(const boost::exception_ptr& failure);
    std::shared_ptr<qvAsyncDevice> pseudoDevice() const;
    bool openRequested() const;
    // Keeps the listener in the mode asked for, or the node showing the mode it is in.
    void followOpenRequest();
    void startSessions(SessionListener::Connections connections);
    // Starts the session thread of one connection; on failure the connection is closed.
    void startSession(const std::shared_ptr<HandleTCPIP>& connection);
    void pause();
    // Checks `done` every `step` until it holds (true) or the shutdown wait limit has passed.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds step);
    std::string runningSessions();
    std::string runningDevices(const std::shared_ptr<qvAsyncServer>& server);

    const ServerOptions* const options_;
    const ServerSocketSetup setup_;
    const std::unique_ptr<SessionListener> listener_;

    std::mutex stepLock_;          // held by a run step while it works (not in its pause)
    mutable std::mutex coreLock_;  // guards server_ and pseudoDevice_
    std::shared_ptr<qvAsyncServer> server_;
    std::shared_ptr<qvAsyncDevice> pseudoDevice_;

    std::mutex sessionsLock_;  // guards sessions_
    std::vector<SessionEntry> sessions_;
    // Declared after the core, so destroyed before it: sessions still queued go first.
    SessionReaper reaper_;

    std::atomic<bool> outlived_{false};  // threads outlived a shutdown's wait

    std::mutex pauseLock_;  // guards stopping_
    std::condition_variable pauseEnd_;
    bool stopping_ = false;
};

}  // namespace impl

class qvAsyncServerSocket : public QVBase {
  public:
    // Builds the implementation, which opens the listener on options->port at once.
    qvAsyncServerSocket(std::string name, ThreadExceptionRelay* relay, const ServerOptions* options,
                        ServerSocketSetup setup);

    void pre() override { forwardPre(); }
    void run() override { forwardRun(); }

    // Runs the orderly shutdown on the calling thread; false when threads outlived its waits.
    bool shutdown();

    uint16_t port() const;
    impl::qvAsyncServerSocketImpl& socketImplementation() const;
};

}  // namespace talvo
