#pragma once
// qvAsyncServer: the registry of everything a client can address, the server pseudo-device and
// one device per connected instrument. Routes every client request by the first element of its
// path, gives every client a session on every device, and on the "Server" thread connects and
// removes instruments one at a time (updateDevices). Made by the server thread's pre-step.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/SessionDataImpl.h"
#include "devices/qvAsyncDevice.h"
#include "foundation/SteadyClock.h"
#include "foundation/ThreadExceptionRelay.h"
#include "io/ConnectRequestQueue.h"
#include "io/DeviceDiscovery.h"

namespace talvo {

class DeviceID;
class qvAsyncSession;
struct ServerOptions;

// Makes the device object of an instrument to connect (not started).
using InstrumentFactory = std::function<std::shared_ptr<qvAsyncDevice>(
    ThreadExceptionRelay* relay, const ServerOptions* options, std::shared_ptr<DeviceID> id)>;

// The program's instrument factory: the instrument device of the identity a device list found
// (its platform model chosen by createDevice).
InstrumentFactory programInstrumentFactory();

// The clock and the pauses of the server core, replaceable in tests.
struct ServerTiming {
    SteadyClock now = steadyNowNs;
    std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds time) {
        std::this_thread::sleep_for(time);
    };
};

class qvAsyncServer {
  public:
    using SessionList = std::vector<std::shared_ptr<SessionDataImpl>>;

    // Creates and starts the pseudo-device. The options must outlive the server.
    explicit qvAsyncServer(
        const ServerOptions* options, InstrumentFactory instruments = programInstrumentFactory(),
        std::shared_ptr<DeviceDiscoveryFactory> discovery = makeProgramDiscoveryFactory(),
        ServerTiming timing = ServerTiming());
    // Waits, 100 ms at a time, until every device thread has finished.
    ~qvAsyncServer();
    qvAsyncServer(const qvAsyncServer&) = delete;
    qvAsyncServer& operator=(const qvAsyncServer&) = delete;

    // Asks every device thread to stop; true once all have finished.
    bool stop();
    bool childrenFinished();

    // The first device with exactly this key; with fallBack the pseudo-device when none has it.
    std::shared_ptr<qvAsyncDevice> findDevice(const std::string& key, bool fallBack);
    // The upper-cased first element of the path; QVNotFoundException for an empty path.
    static std::string getDeviceKey(const std::string& path);
    // The usable device of the key, else the pseudo-device; QVDeviceException "Server
    // pseudo-device invalid." when that is unusable too.
    std::shared_ptr<qvAsyncDevice> getDeviceByKey(const std::string& key);
    std::shared_ptr<qvAsyncDevice> getDeviceByPath(const std::string& path);
    // The client's session on the device; QVIOException when it has none.
    static SessionDataImpl& findDeviceSession(const qvAsyncDevice& device,
                                              const SessionList& sessions);

    // Client requests with the client's session list.
    std::shared_ptr<NodeBase> get(const std::string& path, const SessionList& sessions);
    void getAsync(const std::string& path, const SessionList& sessions, uint32_t tag);
    std::string set(const std::string& path, const std::string& value, bool sync,
                    const SessionList& sessions);
    double set(const std::string& path, double value, bool sync, const SessionList& sessions);
    void subscribe(const std::string& path, const SessionList& sessions);
    void unsubscribe(const std::string& path, const SessionList& sessions);
    void sync(const SessionList& sessions);
    void vectorWrite(const std::string& path, uint64_t totalElements, uint64_t blockOffset,
                     uint32_t blockElements, uint8_t vectorElementType, const uint8_t* data);
    std::string listNodes(const std::string& path, uint64_t flags);
    // Registers a new client and makes its session on every device, in device order; the
    // client gets exactly one session per device, also on one that joins meanwhile.
    SessionList createSessions(const std::weak_ptr<qvAsyncSession>& client);

    // Microseconds since the pseudo-device was made; safe on any thread.
    uint64_t serverTimestamp();

    // One bookkeeping step of the "Server" thread.
    void updateDevices();
    // Releases the client threads waiting in read on the device's sessions.
    static void wakeWaitingReaders(const std::shared_ptr<qvAsyncDevice>& device);

    ConnectRequestQueue& requestQueue() { return requestQueue_; }
    ThreadExceptionRelay& deviceRelay() { return deviceRelay_; }
    // Keys of the registered devices, in order (the pseudo-device's "QV" first).
    std::vector<std::string> deviceKeys();

  private:
    static bool usable(const std::shared_ptr<qvAsyncDevice>& device);
    template <class Call>
    void routeToDevices(const std::string& path, const SessionList& sessions, Call call);
    void reportDeviceException();
    void removeEndedDevices(std::shared_ptr<qvAsyncDevice>& removed);
    void startConnection();
    void watchConnection();
    void giveClientsSessions(const std::shared_ptr<qvAsyncDevice>& device, bool& failed);
    void dropConnectingDevice();

    const ServerOptions* const options_;
    const InstrumentFactory instruments_;
    const ServerTiming timing_;
    ThreadExceptionRelay deviceRelay_;  // of the pseudo-device and every device thread
    ConnectRequestQueue requestQueue_;

    std::recursive_mutex deviceLock_;  // guards devices_ and the walks that call devices
    std::vector<std::shared_ptr<qvAsyncDevice>> devices_;  // the pseudo-device first
    std::shared_ptr<qvAsyncDevice> pseudoDevice_;

    // "Server" thread only (and stop / childrenFinished, on it or after the sessions ended).
    std::shared_ptr<qvAsyncDevice> connectingDevice_;
    std::shared_ptr<DeviceID> pendingDevice_;
    int64_t connectStart_ = 0;
    int64_t lastCreateFailure_ = 0;
    uint64_t connectFailures_ = 0;
    // Given up connecting devices whose threads may still run; kept until they have finished.
    std::vector<std::shared_ptr<qvAsyncDevice>> stoppingDevices_;

    std::mutex clientsLock_;  // guards clients_; taken before deviceLock_, never inside it
    std::vector<std::weak_ptr<qvAsyncSession>> clients_;
};

}  // namespace talvo
