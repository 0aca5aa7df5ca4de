/*
 * Stands between one client's thread and the server core: each request goes to the core with the
 * client's session list, and readAll gathers ready data into one map per session read. Sessions
 * handed over by the server thread wait in added_ under addedLock_. They join sessions_ at the
 * client thread's next sessions() or readAll call, so only the client thread touches sessions_.
 */
#include "server/qvAsyncSession.h"

#include "devices/qvAsyncDevice.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "server/qvAsyncServer.h"

namespace talvo {

qvAsyncSession::qvAsyncSession(std::shared_ptr<qvAsyncServer> server)
    : server_(std::move(server)) {}

void qvAsyncSession::createSessions() {
    // Needs a shared_ptr to already own this object, or weak_from_this yields an empty pointer;
    // the assignment replaces any list held so far.
    sessions_ = server_->createSessions(weak_from_this());
}

void qvAsyncSession::addSession(std::shared_ptr<SessionDataImpl> session) {
    // addSession runs on the server thread while takeAddedSessions runs on the client thread, so
    // both hold this lock.
    std::lock_guard<std::mutex> lock(addedLock_);
    added_.push_back(std::move(session));
}

void qvAsyncSession::takeAddedSessions() {
    std::lock_guard<std::mutex> lock(addedLock_);
    for (auto& session : added_) {
        sessions_.push_back(std::move(session));
    }
    // The moved-from entries are null now; clearing keeps them from being appended again on the
    // next take.
    added_.clear();
}

const std::vector<std::shared_ptr<SessionDataImpl>>& qvAsyncSession::sessions() {
    // Taking first lets a device that finished connecting take part in this very request.
    takeAddedSessions();
    return sessions_;
}

std::shared_ptr<NodeBase> qvAsyncSession::get(const std::string& path) {
    return server_->get(path, sessions());
}

std::string qvAsyncSession::listNodes(const std::string& path, uint64_t flags) {
    return server_->listNodes(path, flags);
}

std::string qvAsyncSession::set(const std::string& path, const std::string& value, bool sync) {
    return server_->set(path, value, sync, sessions());
}

double qvAsyncSession::set(const std::string& path, double value, bool sync) {
    return server_->set(path, value, sync, sessions());
}

void qvAsyncSession::sync() {
    server_->sync(sessions());
}

void qvAsyncSession::vectorWrite(const std::string& path, uint64_t totalElements,
                                 uint64_t blockOffset, uint32_t blockElements,
                                 uint8_t vectorElementType, const uint8_t* data) {
    server_->vectorWrite(path, totalElements, blockOffset, blockElements, vectorElementType, data);
}

void qvAsyncSession::readAll(std::vector<NodeMap>& maps) {
    takeAddedSessions();
    for (const std::shared_ptr<SessionDataImpl>& session : sessions_) {
        session->requestHandOver();
    }
    std::size_t index = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const std::shared_ptr<SessionDataImpl>& session = *it;
        // A count of 1 means only this list still holds the session. With sessions [A released, B]
        // and maps [a, b], erasing maps[0] leaves [b], so B is read into b at index 0.
        if (session.use_count() == 1) {
            if (index < maps.size()) {
                maps.erase(maps.begin() + static_cast<std::ptrdiff_t>(index));
            }
            it = sessions_.erase(it);
            QV_LOG(status) << "Removed dangling session data.";
            continue;
        }
        std::string key;
        {
            // Not held over the read: the device may go away meanwhile.
            const std::shared_ptr<qvAsyncDevice> device = session->getDevice();
            if (device && !device->isAlive()) {
                ++it;  // stopping: keeps its place, nothing read
                continue;
            }
            key = device ? device->getKey() : std::string();
        }
        // New slots are default-constructed so that read has a map to fill.
        if (maps.size() < index + 1) {
            maps.resize(index + 1);
        }
        try {
            // Only QVIOException is caught, and any other failure leaves readAll. After a caught
            // failure index still advances, so that session keeps its map slot.
            session->read(maps[index]);
        } catch (const QVIOException& e) {
            // One stalled device must not end the client's whole session.
            QV_LOG(warning) << "Read on device '" << key << "' failed: " << e.what();
        }
        ++index;
        ++it;
    }
}

}  // namespace talvo
