#pragma once
// A device implementation for tests of the device base and the server core: a node tree built by
// the test, a run step that does what both device kinds do each pass, and a clock and time stamp
// the test can set. Operations that need an instrument behind the device are not part of it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "devices/QVAsyncDeviceImplBase.h"
#include "devices/qvAsyncDevice.h"
#include "foundation/QVException.h"
#include "nodes/NodeRegistry.h"

namespace talvo::test {

class TestDeviceImpl : public impl::QVAsyncDeviceImplBase {
  public:
    explicit TestDeviceImpl(std::string key = "DEV1234", ThreadExceptionRelay* relay = nullptr)
        : QVAsyncDeviceImplBase("Device", relay), key_(std::move(key)) {}

    // Registers a node in sourceNodes and gives `nodes` its own copy, as both device kinds do
    // before their thread runs.
    template <class T, class... Args>
    std::shared_ptr<Node<T>> add(const std::string& path, uint32_t address, uint32_t flags,
                                 Args&&... args) {
        NodeRegistry registry(sourceNodes, nextNumber_++);
        auto node = addNode<T>(registry, path, address, 0, std::forward<Args>(args)..., flags);
        nodes[address] = node->cloneShared();
        pathIndex[path] = address;
        return node;
    }
    // The same with a change callback on the copy that `nodes` holds.
    template <class T, class Callback>
    void addWithCallback(const std::string& path, uint32_t address, uint32_t flags, const T& value,
                         Callback callback) {
        NodeRegistry registry(sourceNodes, nextNumber_++);
        auto node = addNode<T>(registry, path, address, 0, value, flags, callback);
        nodes[address] = node->cloneShared();
        pathIndex[path] = address;
    }

    void pre() override {}
    void run() override {
        ++passes;
        const int64_t now = clock ? clock() : steadyNowNs();
        serveValueRequests();
        distributeChanges(sourceNodes);
        flushChangeRecords();
        if (serveSessions) {
            serviceSessions(now, timestamp.load());
        }
        if (onRun) {
            onRun();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string getKey() const override { return key_; }
    bool isConnected() const override { return connected.load(); }
    std::shared_ptr<SessionDataImpl> createSession() override {
        return requestNewSession([this] { return isFinished(); }).session;
    }
    void subscribe(const std::string& path, SessionDataImpl& session) override {
        subscribePaths(path, session, "/" + key_ + "/RAW");
    }
    void getAsync(const std::string& path, SessionDataImpl& session, uint32_t tag) override {
        session.queueRequest(lookupPath(path)->first, tag);
    }
    // A wildcard sets every matching node, as the devices do.
    std::string set(const std::string& path, const std::string& value, bool,
                    SessionDataImpl&) override {
        for (const auto& node : matching(path)) {
            setNodeString(node, value);
        }
        return std::string();
    }
    double set(const std::string& path, double value, bool, SessionDataImpl&) override {
        for (const auto& node : matching(path)) {
            setNodeDouble(node, value);
        }
        return 0.0;
    }
    std::vector<std::shared_ptr<NodeBase>> matching(const std::string& path) {
        const std::string upper = upperCasePath(path);
        if (upper.find('*') == std::string::npos) {
            return {lookupPath(upper)->second};
        }
        std::vector<std::shared_ptr<NodeBase>> found;
        const impl::PathPattern pattern = impl::wildcardToRegex(upper, true);
        for (const auto& entry : pathIndex) {
            if (pattern.fullMatch(entry.first)) {
                found.push_back(nodes.at(entry.second));
            }
        }
        return found;
    }
    std::shared_ptr<NodeBase> get(const std::string& path, SessionDataImpl&) override {
        return getVirtualNode(path);
    }
    void writeRaw(const std::string&, const std::vector<uint32_t>&) override {}
    void requestRead(const std::string&, uint32_t) override {}
    void flushWrites() override {}
    void vectorWrite(const std::string&, uint64_t, uint64_t, uint32_t, uint8_t,
                     const uint8_t*) override {}
    void sync(SessionDataImpl&) override {}
    void serveSessionRequests() override {
        NodeMap copies;
        for (const auto& entry : nodes) {
            copies.emplace(entry.first, entry.second->cloneShared());
        }
        publishNewSession(std::make_shared<SessionDataImpl>(std::move(copies)));
    }

    SteadyClock clock;                   // steadyNowNs unless set
    std::atomic<uint64_t> timestamp{0};  // the time stamp of each pass
    std::function<void()> onRun;         // extra work of each pass
    std::atomic<bool> connected{true};
    std::atomic<bool> serveSessions{true};  // false: the sessions are left alone
    std::atomic<uint64_t> passes{0};

  private:
    std::string key_;
    int32_t nextNumber_ = 0;
};

// Stops the device and waits (bounded) until its thread has ended, so that the implementation is
// not left to be destroyed on its own worker after the test has gone.
inline bool stopAndWait(QVBase& device) {
    device.stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!device.isFinished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return device.isFinished();
}

// Builds the facade over a test implementation.
inline std::shared_ptr<qvAsyncDevice> makeDevice(const std::shared_ptr<TestDeviceImpl>& impl) {
    return std::make_shared<qvAsyncDevice>(impl);
}

}  // namespace talvo::test
