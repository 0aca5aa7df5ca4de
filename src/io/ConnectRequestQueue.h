#pragma once
// Hand-over between the device listener's thread, which decides which instruments to connect or
// disconnect, and the "Server" thread, which carries the decisions out; it also carries the text
// of the connected instruments back to the listener. A member of the server core.
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace talvo {

class DeviceID;

class ConnectRequestQueue {
  public:
    // Listener side.
    void queueConnectRequest(std::shared_ptr<DeviceID> device);
    void queueDisconnectRequest(const std::string& key);
    std::string readConnectedText() const;

    // Server side. The pops never wait: an empty queue gives an empty pointer or text.
    std::shared_ptr<DeviceID> popConnectRequest();
    std::string popDisconnectRequest();
    void writeConnectedText(const std::string& text);

  private:
    // Three independent locks, each taken alone.
    std::mutex connectMutex_;            // guards connectRequests_
    std::mutex disconnectMutex_;         // guards disconnectRequests_
    mutable std::mutex connectedMutex_;  // guards connectedText_
    std::deque<std::shared_ptr<DeviceID>> connectRequests_;
    std::deque<std::string> disconnectRequests_;  // device keys, "DEV" + serial
    std::string connectedText_;
};

}  // namespace talvo
