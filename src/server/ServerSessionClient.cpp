/*
 * Carries one client's requests into the server core. Most calls go to the client's own
 * qvAsyncSession. getAsync, subscribe and unsubscribe go to the qvAsyncServer together with that
 * session's list of sessions, and serverTimestamp reads the server. The device-node helpers text,
 * number, setText and setNumber are built on the session's get and set. now, sleep and interrupt
 * give the device connect procedure a clock and a way to be stopped from another thread.
 */
#include "server/ServerSessionClient.h"

#include "foundation/QVException.h"
#include "io/ServerOptions.h"
#include "nodes/NodeBase.h"
#include "server/qvAsyncServer.h"
#include "server/qvAsyncSession.h"

namespace talvo {

// The session is built from server_ after the move, which works because server_ is declared before
// session_ and members initialize in declaration order.
ServerSessionClient::ServerSessionClient(std::shared_ptr<qvAsyncServer> server,
                                         SessionTiming timing)
    : server_(std::move(server)),
      session_(std::make_shared<qvAsyncSession>(server_)),
      timing_(std::move(timing)) {}

void ServerSessionClient::createSessions() {
    session_->createSessions();
}

std::string ServerSessionClient::listNodes(const std::string& path, uint64_t flags) {
    return session_->listNodes(path, flags);
}

std::shared_ptr<NodeBase> ServerSessionClient::get(const std::string& path) {
    return session_->get(path);
}

void ServerSessionClient::getAsync(const std::string& path, uint32_t tag) {
    server_->getAsync(path, session_->sessions(), tag);
}

void ServerSessionClient::set(const std::string& path, double value, bool sync) {
    session_->set(path, value, sync);
}

void ServerSessionClient::set(const std::string& path, const std::string& text, bool sync) {
    session_->set(path, text, sync);
}

void ServerSessionClient::subscribe(const std::string& path) {
    server_->subscribe(path, session_->sessions());
}

void ServerSessionClient::unsubscribe(const std::string& path) {
    server_->unsubscribe(path, session_->sessions());
}

void ServerSessionClient::sync() {
    session_->sync();
}

void ServerSessionClient::vectorWrite(const std::string& path, uint64_t totalElements,
                                      uint64_t blockOffset, uint32_t blockElements,
                                      uint8_t vectorElementType, const uint8_t* elements) {
    session_->vectorWrite(path, totalElements, blockOffset, blockElements, vectorElementType,
                          elements);
}

void ServerSessionClient::readAll(std::vector<NodeMap>& maps) {
    session_->readAll(maps);
}

uint64_t ServerSessionClient::serverTimestamp() {
    return server_->serverTimestamp();
}

// Turns the session's null result into a QVNotFoundException naming the path, so text and number
// never dereference a missing node.
std::shared_ptr<NodeBase> ServerSessionClient::node(const std::string& path) {
    std::shared_ptr<NodeBase> found = session_->get(path);
    if (!found) {
        QV_THROW(QVNotFoundException("The path " + path + " does not exist."));
    }
    return found;
}

std::string ServerSessionClient::text(const std::string& path) {
    return nodeStringValue(node(path));
}

double ServerSessionClient::number(const std::string& path) {
    return node(path)->getDouble();
}

void ServerSessionClient::setText(const std::string& path, const std::string& value) {
    // Device-node writes always pass sync false.
    session_->set(path, value, false);
}

void ServerSessionClient::setNumber(const std::string& path, double value) {
    session_->set(path, value, false);
}

DeviceConnectAccess::Clock::time_point ServerSessionClient::now() {
    // The timing clock's count is taken as nanoseconds since the epoch of
    // DeviceConnectAccess::Clock; for example, 1500000 from timing_.now() becomes a time point 1.5
    // ms after that epoch.
    return DeviceConnectAccess::Clock::time_point(std::chrono::nanoseconds(timing_.now()));
}

void ServerSessionClient::sleep(std::chrono::milliseconds duration) {
    // The flag is checked before and after the pause. An interrupt set before the call skips the
    // pause. One set during the pause, from another thread (hence the atomic), still makes this
    // call throw once the pause ends. Either way the waiting procedure ends by the exception, not
    // by a return.
    if (!interrupted_) {
        timing_.sleep(duration);
    }
    if (interrupted_) {
        QV_THROW(QVIOException("Session was stopped during a device connect."));
    }
}

void ServerSessionClient::interrupt() {
    interrupted_ = true;
}

// The worker holds a new ServerSessionClient that holds the server, and it greets the client with
// the greeting text and the server's major, minor and revision numbers.
std::shared_ptr<qvAsyncSessionSocket> makeSessionSocket(std::shared_ptr<qvAsyncServer> server,
                                                        ThreadExceptionRelay* relay,
                                                        std::shared_ptr<HandleTCPIP> connection,
                                                        uint64_t bufferSize, SessionTiming timing) {
    const ServerVersion& version = serverVersion();
    return std::make_shared<qvAsyncSessionSocket>(
        "SessionSocket", relay,
        std::make_shared<ServerSessionClient>(std::move(server), std::move(timing)), connection,
        bufferSize,
        SessionGreeting{greetingText(), version.major, version.minor, version.revision});
}

}  // namespace talvo
