/*
 * Passes work between two threads through three slots, each behind its own mutex. Connect and
 * disconnect requests wait in FIFO deques: the listener pushes them and the server pops them one
 * per call. A single connected text is overwritten by the server and copied out by the listener.
 */
#include "io/ConnectRequestQueue.h"

#include <utility>

namespace talvo {

void ConnectRequestQueue::queueConnectRequest(std::shared_ptr<DeviceID> device) {
    std::lock_guard<std::mutex> lock(connectMutex_);
    connectRequests_.push_back(std::move(device));
}

void ConnectRequestQueue::queueDisconnectRequest(const std::string& key) {
    std::lock_guard<std::mutex> lock(disconnectMutex_);
    disconnectRequests_.push_back(key);
}

std::string ConnectRequestQueue::readConnectedText() const {
    std::lock_guard<std::mutex> lock(connectedMutex_);
    return connectedText_;
}

std::shared_ptr<DeviceID> ConnectRequestQueue::popConnectRequest() {
    std::lock_guard<std::mutex> lock(connectMutex_);
    if (connectRequests_.empty()) {
        return nullptr;
    }
    // Moving out before pop_front hands over the pointer without copying, and requests come out in
    // push order.
    std::shared_ptr<DeviceID> front = std::move(connectRequests_.front());
    connectRequests_.pop_front();
    return front;
}

std::string ConnectRequestQueue::popDisconnectRequest() {
    std::lock_guard<std::mutex> lock(disconnectMutex_);
    if (disconnectRequests_.empty()) {
        return std::string();
    }
    std::string front = std::move(disconnectRequests_.front());
    disconnectRequests_.pop_front();
    return front;
}

// The last write wins; readers get a copy taken under the lock.
void ConnectRequestQueue::writeConnectedText(const std::string& text) {
    std::lock_guard<std::mutex> lock(connectedMutex_);
    connectedText_ = text;
}

}  // namespace talvo
