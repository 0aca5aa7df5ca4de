#pragma once
// The server core as one client connection's session uses it: the client's qvAsyncSession and
// the qvAsyncServer behind it, the pseudo-device's "/qv/devices" nodes read and set as the
// client would, and the clock the device connect procedure waits on. makeSessionSocket gives an
// accepted connection its "SessionSocket" worker over it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SteadyClock.h"
#include "server/qvAsyncSessionSocket.h"

namespace talvo {

class HandleTCPIP;
class qvAsyncServer;
class qvAsyncSession;
class ThreadExceptionRelay;

// The clock and the pause of a client's device connect waits; replaceable in tests.
struct SessionTiming {
    SteadyClock now = steadyNowNs;
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds time) {
        std::this_thread::sleep_for(time);
    };
};

class ServerSessionClient : public SessionClient {
  public:
    explicit ServerSessionClient(std::shared_ptr<qvAsyncServer> server,
                                 SessionTiming timing = SessionTiming());

    void createSessions() override;

    std::string listNodes(const std::string& path, uint64_t flags) override;
    std::shared_ptr<NodeBase> get(const std::string& path) override;
    void getAsync(const std::string& path, uint32_t tag) override;
    void set(const std::string& path, double value, bool sync) override;
    void set(const std::string& path, const std::string& text, bool sync) override;
    void subscribe(const std::string& path) override;
    void unsubscribe(const std::string& path) override;
    void sync() override;
    void vectorWrite(const std::string& path, uint64_t totalElements, uint64_t blockOffset,
                     uint32_t blockElements, uint8_t vectorElementType,
                     const uint8_t* elements) override;
    void readAll(std::vector<NodeMap>& maps) override;
    uint64_t serverTimestamp() override;

    // The device nodes, through the client's own get and set.
    std::string text(const std::string& path) override;
    double number(const std::string& path) override;
    void setText(const std::string& path, const std::string& value) override;
    void setNumber(const std::string& path, double value) override;
    Clock::time_point now() override;
    void sleep(std::chrono::milliseconds duration) override;
    void interrupt() override;

    const std::shared_ptr<qvAsyncSession>& session() const { return session_; }

  private:
    std::shared_ptr<NodeBase> node(const std::string& path);

    std::shared_ptr<qvAsyncServer> server_;
    std::shared_ptr<qvAsyncSession> session_;
    SessionTiming timing_;
    std::atomic<bool> interrupted_{false};
};

// The "SessionSocket" worker of an accepted connection, not started (the server thread adds it
// as a child, which starts it). The worker keeps the server core and the connection while it
// exists; `bufferSize` is the byte budget of one data record.
std::shared_ptr<qvAsyncSessionSocket> makeSessionSocket(std::shared_ptr<qvAsyncServer> server,
                                                        ThreadExceptionRelay* relay,
                                                        std::shared_ptr<HandleTCPIP> connection,
                                                        uint64_t bufferSize,
                                                        SessionTiming timing = SessionTiming());

}  // namespace talvo
