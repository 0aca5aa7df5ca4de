/*
 * Routes client requests to devices and keeps the device list current. A path's first segment,
 * passed through upperCasePath, selects a device by key; get and getAsync fall back to the "QV"
 * entry when that device is missing or unusable, and a path with '*' reaches every device. Each
 * client holds one session per device: createSessions makes them for the devices present, and
 * giveClientsSessions adds one to every live client when a new device finishes connecting.
 * updateDevices handles a disconnect request, removes finished devices, and starts and watches at
 * most one connection at a time; deviceLock_ guards devices_, clientsLock_ guards clients_, and
 * when both are needed clients are locked first.
 */
#include "server/qvAsyncServer.h"

#include <algorithm>
#include <new>
#include <sstream>

#include <boost/exception/diagnostic_information.hpp>

#include "devices/QVAsyncDeviceImplSrv.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/DeviceID.h"
#include "io/ServerOptions.h"
#include "server/qvAsyncSession.h"

namespace talvo {

namespace {

// Times are nanoseconds from timing_.now(): a failed device creation blocks new attempts for 10 s,
// and a pending device is given up after more than 20 failed connections in a row.
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kCreateRetryNs = 10 * kSecondNs;
constexpr uint64_t kMaxConnectFailures = 20;

}  // namespace

InstrumentFactory programInstrumentFactory() {
    // The factory makes one qvAsyncDevice per device id; startConnection calls it and treats a
    // null result as a failed creation.
    return [](ThreadExceptionRelay* relay, const ServerOptions* options,
              std::shared_ptr<DeviceID> id) -> std::shared_ptr<qvAsyncDevice> {
        return std::make_shared<qvAsyncDevice>(relay, *options, std::move(id));
    };
}

qvAsyncServer::qvAsyncServer(const ServerOptions* options, InstrumentFactory instruments,
                             std::shared_ptr<DeviceDiscoveryFactory> discovery, ServerTiming timing)
    : options_(options), instruments_(std::move(instruments)), timing_(std::move(timing)) {
    // The pseudo-device is the first entry of devices_ and receives requestQueue_, from which
    // updateDevices pops connect and disconnect requests.
    pseudoDevice_ = std::make_shared<qvAsyncDevice>(&deviceRelay_, options_, &requestQueue_,
                                                    std::move(discovery));
    pseudoDevice_->start();
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    devices_.push_back(pseudoDevice_);
}

qvAsyncServer::~qvAsyncServer() {
    // Waits 100 ms before the first stop and between retries; the destructor returns only once
    // stop reports every device finished.
    timing_.pause(std::chrono::milliseconds(100));
    while (!stop()) {
        timing_.pause(std::chrono::milliseconds(100));
        QV_LOG(debug) << "qvAsyncServer: Waiting for child threads to terminate in qvAsyncServer.";
    }
}

// Asks every device to stop without waiting and reports whether all have finished; finished is
// combined after each call, so every device is asked even after an unfinished one. A pending
// exception from a device thread is taken and logged here.
bool qvAsyncServer::stop() {
    deviceRelay_.setStop();
    boost::exception_ptr pending;
    if (deviceRelay_.take(pending)) {
        QV_LOG(error) << std::string(46, '*');
        QV_LOG(error) << "Error: " << exceptionToString(pending);
        QV_LOG(error) << std::string(46, '*');
    }
    bool finished = true;
    if (connectingDevice_) {
        connectingDevice_->stop();
        finished = connectingDevice_->isFinished();
    }
    for (const auto& stopping : stoppingDevices_) {
        stopping->stop();
        finished = stopping->isFinished() && finished;
    }
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    for (const auto& device : devices_) {
        device->stop();
        finished = device->isFinished() && finished;
    }
    return finished;
}

bool qvAsyncServer::childrenFinished() {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    if (connectingDevice_ && !connectingDevice_->isFinished()) {
        return false;
    }
    for (const auto& stopping : stoppingDevices_) {
        if (!stopping->isFinished()) {
            return false;
        }
    }
    for (const auto& device : devices_) {
        if (!device->isFinished()) {
            return false;
        }
    }
    return true;
}

// An exact key match wins over the "QV" fallback; with fallBack false a missing key gives null,
// which updateDevices and startConnection use as a presence test.
std::shared_ptr<qvAsyncDevice> qvAsyncServer::findDevice(const std::string& key, bool fallBack) {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    for (const auto& device : devices_) {
        if (device && device->getKey() == key) {
            return device;
        }
    }
    if (fallBack) {
        for (const auto& device : devices_) {
            if (device && device->getKey() == "QV") {
                return device;
            }
        }
    }
    return nullptr;
}

// Skips one leading slash and takes the text up to the next one. Example: "/dev123/demods/0"
// yields upperCasePath("dev123"), "abc" yields upperCasePath("abc"), and "/" yields
// upperCasePath("").
std::string qvAsyncServer::getDeviceKey(const std::string& path) {
    if (path.empty()) {
        QV_THROW(QVNotFoundException("Empty path is not allowed."));
    }
    const std::size_t start = path[0] == '/' ? 1 : 0;
    const std::size_t end = path.find('/', start);
    return upperCasePath(path.substr(start, end == std::string::npos ? end : end - start));
}

// Only a connected, unfinished device without an error counts; anything else sends the lookup on
// to "QV".
bool qvAsyncServer::usable(const std::shared_ptr<qvAsyncDevice>& device) {
    return device && device->isConnected() && !device->isFinished() && !device->hasError();
}

// With fallBack an unknown key already yields "QV"; the second lookup covers a known key whose
// device is unusable. Example: a device with an error hands its requests to "QV"; when "QV" is
// unusable too, QVDeviceException is raised.
std::shared_ptr<qvAsyncDevice> qvAsyncServer::getDeviceByKey(const std::string& key) {
    std::shared_ptr<qvAsyncDevice> device = findDevice(key, true);
    if (!usable(device)) {
        device = findDevice("QV", true);
    }
    if (!usable(device)) {
        QV_THROW(QVDeviceException("Server pseudo-device invalid."));
    }
    return device;
}

std::shared_ptr<qvAsyncDevice> qvAsyncServer::getDeviceByPath(const std::string& path) {
    return getDeviceByKey(getDeviceKey(path));
}

// Matches by device identity rather than key, so a session made for a removed device never serves
// a new device under the same key.
SessionDataImpl& qvAsyncServer::findDeviceSession(const qvAsyncDevice& device,
                                                  const SessionList& sessions) {
    for (const auto& session : sessions) {
        if (session && session->getDevice().get() == &device) {
            return *session;
        }
    }
    QV_THROW(QVIOException("Session data corresponding to device '" + device.getKey() +
                           "' is not found"));
}

std::shared_ptr<NodeBase> qvAsyncServer::get(const std::string& path, const SessionList& sessions) {
    // The device is called without the lock: a slow get holds up no other client.
    const std::shared_ptr<qvAsyncDevice> device = getDeviceByPath(path);
    // deviceLock_ is taken and released inside getDeviceByPath; the shared_ptr keeps the device
    // alive even if updateDevices removes it meanwhile.
    return device->get(path, findDeviceSession(*device, sessions));
}

void qvAsyncServer::getAsync(const std::string& path, const SessionList& sessions, uint32_t tag) {
    const std::shared_ptr<qvAsyncDevice> device = getDeviceByPath(path);
    device->getAsync(path, findDeviceSession(*device, sessions), tag);
}

template <class Call>
void qvAsyncServer::routeToDevices(const std::string& path, const SessionList& sessions,
                                   Call call) {
    // Without a wildcard only devices whose key equals the path's first segment are called, each
    // with this client's session for it. Calls run under deviceLock_, so device bookkeeping waits
    // for them. A path that reaches no device raises QVNotFoundException, and an exception from
    // any call ends the walk.
    const bool wildcard = path.find('*') != std::string::npos;
    const std::string key = wildcard ? std::string() : getDeviceKey(path);
    bool matched = false;
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    for (const auto& device : devices_) {
        if (wildcard || device->getKey() == key) {
            call(*device, findDeviceSession(*device, sessions));
            matched = true;
        }
    }
    if (!matched) {
        QV_THROW(QVNotFoundException("The path " + path + " does not exist."));
    }
}

std::string qvAsyncServer::set(const std::string& path, const std::string& value, bool sync,
                               const SessionList& sessions) {
    std::string result;
    routeToDevices(path, sessions, [&](qvAsyncDevice& device, SessionDataImpl& session) {
        // With a wildcard every device is set and result keeps the answer of the last one in
        // devices_.
        result = device.setString(path, value, sync, session);
    });
    return result;
}

double qvAsyncServer::set(const std::string& path, double value, bool sync,
                          const SessionList& sessions) {
    double result = 0;
    routeToDevices(path, sessions, [&](qvAsyncDevice& device, SessionDataImpl& session) {
        result = device.setDouble(path, value, sync, session);
    });
    return result;
}

void qvAsyncServer::subscribe(const std::string& path, const SessionList& sessions) {
    routeToDevices(path, sessions, [&](qvAsyncDevice& device, SessionDataImpl& session) {
        device.subscribe(path, session);
    });
}

void qvAsyncServer::unsubscribe(const std::string& path, const SessionList& sessions) {
    routeToDevices(path, sessions, [&](qvAsyncDevice& device, SessionDataImpl& session) {
        device.unsubscribe(path, session);
    });
}

void qvAsyncServer::sync(const SessionList& sessions) {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    for (const auto& device : devices_) {
        // A device this client has no session on makes findDeviceSession raise QVIOException,
        // which stops the walk.
        device->sync(findDeviceSession(*device, sessions));
    }
}

void qvAsyncServer::vectorWrite(const std::string& path, uint64_t totalElements,
                                uint64_t blockOffset, uint32_t blockElements,
                                uint8_t vectorElementType, const uint8_t* data) {
    // Wildcards are refused first; unlike get there is no fallback to "QV", so an unknown key
    // raises QVNotFoundException.
    if (path.find('*') != std::string::npos) {
        QV_THROW(QVNotFoundException("Wildcard path is not allowed for block write."));
    }
    const std::string key = getDeviceKey(path);
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    for (const auto& device : devices_) {
        if (device->getKey() == key) {
            device->vectorWrite(path, totalElements, blockOffset, blockElements, vectorElementType,
                                data);
            return;
        }
    }
    QV_THROW(QVNotFoundException("The path " + path + " does not exist."));
}

std::string qvAsyncServer::listNodes(const std::string& path, uint64_t flags) {
    std::string text;
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    for (const auto& device : devices_) {
        const std::string listed = device->listNodes(path, static_cast<uint32_t>(flags));
        // Devices that list nothing are skipped, so no empty line separates the listings.
        if (listed.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += '\n';
        }
        text += listed;
    }
    return text;
}

qvAsyncServer::SessionList qvAsyncServer::createSessions(
    const std::weak_ptr<qvAsyncSession>& client) {
    // Both locks at once, in the bookkeeping's order: a device that joins meanwhile either is
    // in the walk below or gives this client its session when it joins, never both.
    std::lock_guard<std::mutex> clients(clientsLock_);
    // A gone client's entry would keep the memory of its session object for good.
    clients_.erase(
        std::remove_if(clients_.begin(), clients_.end(),
                       [](const std::weak_ptr<qvAsyncSession>& entry) { return entry.expired(); }),
        clients_.end());
    // The weak reference lets giveClientsSessions reach this client for devices connected later
    // without keeping it alive.
    clients_.push_back(client);
    SessionList sessions;
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    for (const auto& device : devices_) {
        std::shared_ptr<SessionDataImpl> session = device->createSession();
        // A device that yields no session is skipped, so the list can be shorter than devices_ and
        // requests routed to that device fail in findDeviceSession.
        if (!session) {
            QV_LOG(error) << "Failed to create session on device '" << device->getKey() << "'";
            continue;
        }
        session->setDevice(device);
        sessions.push_back(std::move(session));
    }
    return sessions;
}

uint64_t qvAsyncServer::serverTimestamp() {
    auto pseudo = std::dynamic_pointer_cast<impl::QVAsyncDeviceImplSrv>(
        pseudoDevice_->deviceImplementation());
    // Without a server implementation behind the pseudo-device the time stamp is 0; otherwise it
    // is refreshed before it is read.
    if (!pseudo) {
        return 0;
    }
    pseudo->updateTimestamp();
    return pseudo->currentTimestamp.load();
}

std::vector<std::string> qvAsyncServer::deviceKeys() {
    std::vector<std::string> keys;
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    // Keys in devices_ order, including the pseudo-device's while it is listed.
    for (const auto& device : devices_) {
        keys.push_back(device->getKey());
    }
    return keys;
}

void qvAsyncServer::wakeWaitingReaders(const std::shared_ptr<qvAsyncDevice>& device) {
    device->deviceImplementation()->wakeWaitingReaders();
}

// ---------------------------------------------------------------------------------------------
// Bookkeeping

void qvAsyncServer::updateDevices() {
    reportDeviceException();

    // At most one disconnect request is handled per step; an empty key means none, and a key with
    // no device is ignored since there is no fallback. The device is only told to stop;
    // removeEndedDevices takes it out once it has finished.
    const std::string disconnect = requestQueue_.popDisconnectRequest();
    if (!disconnect.empty()) {
        if (const std::shared_ptr<qvAsyncDevice> device = findDevice(disconnect, false)) {
            device->stop();
        }
    }

    // Dropped at the end of the step, after every lock is released.
    std::shared_ptr<qvAsyncDevice> removed;
    removeEndedDevices(removed);

    // startConnection may set connectingDevice_, so a new connection is already watched in the
    // step that starts it.
    if (!connectingDevice_) {
        startConnection();
    }
    if (connectingDevice_) {
        watchConnection();
    }
}

void qvAsyncServer::reportDeviceException() {
    boost::exception_ptr exception;
    if (!deviceRelay_.take(exception)) {
        return;
    }
    // Rethrowing sorts the exception by kind for its log text; nothing leaves this method.
    try {
        boost::rethrow_exception(exception);
    } catch (const QVException&) {
        QV_LOG(error) << exceptionToString(exception);
    } catch (const std::bad_alloc& e) {
        QV_LOG(error) << "Memory allocation error in device thread: " << e.what();
    } catch (...) {
        QV_LOG(error) << "Device thread caught non-QV exception:\n"
                      << boost::current_exception_diagnostic_information()
                      << "\nThis may be due to IP configuration is wrong, as a result device is "
                         "recognized via UDP multicast, but direct connection can not be "
                         "established\n";
    }
}

void qvAsyncServer::removeEndedDevices(std::shared_ptr<qvAsyncDevice>& removed) {
    // A given-up connection stays until its thread has ended, so it cannot post into a relay
    // that is gone.
    for (auto it = stoppingDevices_.begin(); it != stoppingDevices_.end();) {
        it = (*it)->isFinished() ? stoppingDevices_.erase(it) : it + 1;
    }
    std::string connected;
    {
        std::lock_guard<std::recursive_mutex> lock(deviceLock_);
        for (auto it = devices_.begin(); it != devices_.end();) {
            const std::shared_ptr<qvAsyncDevice> device = *it;
            const std::string key = device->getKey();
            // A finished device is erased, its waiting readers woken and its key cleared from the
            // pseudo-device's listener. When several finish in one step, only the last is kept
            // alive past the lock by removed.
            if (device->isFinished()) {
                QV_LOG(status) << "Device " << key << " disconnected.";
                wakeWaitingReaders(device);
                removed = device;
                it = devices_.erase(it);
                auto pseudo = std::dynamic_pointer_cast<impl::QVAsyncDeviceImplSrv>(
                    pseudoDevice_->deviceImplementation());
                if (pseudo) {
                    if (const auto listener = pseudo->deviceListener()) {
                        listener->clearConnectedInterface(key);
                    }
                }
                continue;
            }
            // The "QV" key is left out; the text, keys joined by commas such as "DEV1,DEV2", is
            // written every step, also when empty.
            if (key != "QV") {
                if (!connected.empty()) {
                    connected += ',';
                }
                connected += key;
            }
            ++it;
        }
    }
    requestQueue_.writeConnectedText(connected);
}

void qvAsyncServer::startConnection() {
    // A popped request stays in pendingDevice_ across steps until it connects, is refused, or is
    // given up after too many failures; a failed creation keeps it.
    if (!pendingDevice_) {
        pendingDevice_ = requestQueue_.popConnectRequest();
    }
    // A device whose info.active is nonzero is refused and forgotten, with a warning naming its
    // owner.
    if (pendingDevice_ && pendingDevice_->info.active != 0) {
        QV_LOG(warning) << "Tried to connect to device " << pendingDevice_->getSerial()
                        << ", but device is already connected by " << pendingDevice_->getOwner()
                        << ".";
        pendingDevice_.reset();
    }
    if (!pendingDevice_) {
        return;
    }
    const std::string key = deviceKey(pendingDevice_->getSerial());
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    // A request for a key already in devices_ is dropped, not retried.
    if (findDevice(key, false)) {
        QV_LOG(warning) << "Device " << key << " already in the devices map";
        pendingDevice_.reset();
        return;
    }
    const int64_t now = timing_.now();
    // Example: after a failure at t no attempt is made until now passes t + 10 s; the request
    // stays pending meanwhile.
    if (!(lastCreateFailure_ + kCreateRetryNs < now)) {
        return;  // a creation failed less than 10 s ago
    }
    try {
        // Only QVException is caught and starts the 10 s pause; any other exception reaches the
        // caller.
        std::shared_ptr<qvAsyncDevice> device =
            instruments_(&deviceRelay_, options_, pendingDevice_);
        if (!device) {
            QV_THROW(QVException("No device object was made."));
        }
        connectingDevice_ = std::move(device);
        connectingDevice_->start();
        // connectStart_ is the base of the one-second grace and of connectTimeout in
        // watchConnection.
        connectStart_ = now;
    } catch (const QVException& e) {
        QV_LOG(error) << "Failed to create device: " << e.what();
        connectingDevice_.reset();
        lastCreateFailure_ = now;
    }
}

void qvAsyncServer::giveClientsSessions(const std::shared_ptr<qvAsyncDevice>& device,
                                        bool& failed) {
    // Runs under clientsLock_, taken by watchConnection; expired clients are erased on the way. An
    // exception from createSession stops the walk and sets failed, and clients before it keep the
    // sessions they already got.
    for (auto it = clients_.begin(); it != clients_.end();) {
        const std::shared_ptr<qvAsyncSession> client = it->lock();
        if (!client) {
            it = clients_.erase(it);
            continue;
        }
        std::shared_ptr<SessionDataImpl> session;
        try {
            session = device->createSession();
        } catch (const std::exception& e) {
            // The device is not taken: the attempt counts as failed, the server thread goes on.
            QV_LOG(error) << "Failed to create session on device '" << device->getKey()
                          << "': " << e.what();
            failed = true;
            return;
        }
        if (!session) {
            // One client without a session must not keep the others from the device.
            QV_LOG(error) << "Failed to create session on device '" << device->getKey() << "'";
        } else {
            session->setDevice(device);
            client->addSession(std::move(session));
        }
        ++it;
    }
}

// The stopped device is parked in stoppingDevices_ instead of being destroyed here, and each drop
// counts towards kMaxConnectFailures.
void qvAsyncServer::dropConnectingDevice() {
    connectingDevice_->stop();
    stoppingDevices_.push_back(std::move(connectingDevice_));
    connectingDevice_.reset();
    ++connectFailures_;
}

void qvAsyncServer::watchConnection() {
    const std::shared_ptr<qvAsyncDevice> device = connectingDevice_;
    const bool hasError = device->hasError();
    const bool finished = device->isFinished();
    const bool notConnected = !device->isConnected();
    const int64_t now = timing_.now();
    // Sessions are handed out before the device joins devices_, with locks taken clients first,
    // then devices, as in createSessions; success resets the failure count and forgets the
    // request.
    if (!finished && !hasError && !notConnected) {
        bool failed = false;
        std::lock_guard<std::mutex> clients(clientsLock_);
        giveClientsSessions(device, failed);
        if (failed) {
            dropConnectingDevice();
        } else {
            std::lock_guard<std::recursive_mutex> lock(deviceLock_);
            devices_.push_back(device);
            connectingDevice_.reset();
            pendingDevice_.reset();
            connectFailures_ = 0;
            return;
        }
    } else {
        // connectTimeout is in seconds. Example: with connectTimeout 5 a device started at t that
        // is still not connected is dropped once now passes t + 5 s; one that errs in its first
        // second is left until that second has passed.
        const bool timedOut =
            connectStart_ + static_cast<int64_t>(options_->connectTimeout) * kSecondNs < now;
        if (!(hasError || finished || timedOut)) {
            return;
        }
        if (!(connectStart_ + kSecondNs < now)) {
            return;  // within the first second a failure is left alone
        }
        QV_LOG(status) << "Device connection failed (" << (hasError ? 1 : 0) << ", "
                       << (finished ? 1 : 0) << ", " << (notConnected ? 1 : 0) << ") or timed out ("
                       << options_->connectTimeout
                       << " seconds). Device detection will start over.";
        dropConnectingDevice();
    }
    // Also reached after a failed session hand-out. Example: the 21st drop in a row makes
    // connectFailures_ 21 > 20, so the request is forgotten and the next step pops a new one.
    if (connectFailures_ > kMaxConnectFailures) {
        QV_LOG(error) << "Device could not be connected due to severe fails at startup for "
                         "several retrials. Will drop the device out of the list. Use manual "
                         "connect if problem is solved.";
        pendingDevice_.reset();
        connectFailures_ = 0;
    }
}

}  // namespace talvo
