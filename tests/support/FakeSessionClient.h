/*
 * Pairs each SessionClient call with a text record in calls, so a test can compare the sequence a
 * session issued, and routes path lookups through find and findWritable, which record before
 * checking so failed calls still appear. The four constructed nodes are keyed by lower-case path
 * while the nodes carry upper-case paths, and lookups match the key exactly. readAll consumes
 * polls front to back, device-list writes go to deviceSets rather than calls, and failure runs
 * after recording, so a test can make any recorded call throw.
 */
#pragma once
// A stand-in for the server core as one client session uses it: a few nodes by exact path, a
// read-only set, a device list in which DEV1 is visible and never connects, and polls that hand
// out prepared node maps. `failure`, when set, is raised by every core call. Safe to drive from a
// session thread while the test thread looks: every member is behind one lock.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "nodes/Node.h"
#include "server/qvAsyncSessionSocket.h"

namespace talvo::test {

class FakeSessionClient : public SessionClient {
  public:
    FakeSessionClient() {
        // Addresses from 0xF0000001 upward tell the four nodes apart; only the revision node gets
        // a set value, 38985 at timestamp 0x1234.
        uint64DeviceAll revision;
        revision.timestamp = 0x1234;
        revision.value = 38985;
        nodes["/qv/about/revision"] = std::make_shared<Node<uint64DeviceAll>>(
            "/QV/ABOUT/REVISION", 0xF0000001, 0, 0, revision, 0);
        nodes["/qv/vector"] =
            std::make_shared<Node<VectorDeviceAll>>("/QV/VECTOR", 0xF0000002, 0, 0, 0);
        nodes["/qv/x"] = std::make_shared<Node<doubleDeviceAll>>("/QV/X", 0xF0000003, 0, 0, 0);
        nodes["/qv/ro"] = std::make_shared<Node<doubleDeviceAll>>("/QV/RO", 0xF0000004, 0, 0, 0);
        readOnly.insert("/qv/ro");
    }

    // Everything below is guarded by `lock` while a session thread may run.
    std::recursive_mutex lock;
    std::map<std::string, std::shared_ptr<NodeBase>> nodes;
    std::set<std::string> readOnly;
    std::function<void()> failure;
    std::vector<std::string> calls;
    std::vector<std::vector<NodeMap>> polls;  // handed out by readAll in order
    std::vector<std::string> deviceSets;
    uint64_t clock = 5000;
    bool sessionsCreated = false;
    // Counts every readAll, including those that found no prepared poll.
    int readAllCount = 0;

    std::vector<std::string> takeCalls() {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // Hands over the calls so far and leaves the list empty, so each check sees only calls
        // made since the previous take.
        return std::exchange(calls, {});
    }

    void createSessions() override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        sessionsCreated = true;
    }
    void interrupt() override {}
    // Records under the lock through record, then returns the same two-path listing whatever path
    // and flags were asked.
    std::string listNodes(const std::string& path, uint64_t flags) override {
        record("list " + path + " " + std::to_string(flags));
        return "/QV/A\n/QV/B";
    }
    std::shared_ptr<NodeBase> get(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        find("get", path);
        // find has already thrown for an unknown path, so operator[] here never inserts an empty
        // entry.
        return nodes[path];
    }
    void getAsync(const std::string& path, uint32_t tag) override {
        find("getAsync " + std::to_string(tag), path);
    }
    void set(const std::string& path, double value, bool sync) override {
        // The value goes through std::to_string, e.g. 2.5 with sync records "set 2.500000 sync
        // /qv/x".
        findWritable("set " + std::to_string(value) + (sync ? " sync" : ""), path);
    }
    void set(const std::string& path, const std::string& text, bool sync) override {
        findWritable("set '" + text + "'" + (sync ? " sync" : ""), path);
    }
    void subscribe(const std::string& path) override { record("subscribe " + path); }
    void unsubscribe(const std::string& path) override { record("unsubscribe " + path); }
    void sync() override { record("sync"); }
    void vectorWrite(const std::string& path, uint64_t, uint64_t, uint32_t blockElements, uint8_t,
                     const uint8_t*) override {
        findWritable("vectorWrite " + std::to_string(blockElements), path);
    }
    void readAll(std::vector<NodeMap>& maps) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        ++readAllCount;
        maps.clear();
        if (!polls.empty()) {
            // Each call takes the oldest prepared list; once polls is empty, maps comes back
            // empty.
            maps = std::move(polls.front());
            polls.erase(polls.begin());
        }
    }
    uint64_t serverTimestamp() override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return clock;
    }

    std::string text(const std::string& path) override {
        // Only the visible-devices path has text; every other path reads empty, and every number
        // reads 1.
        return path == "/qv/devices/visible" ? "DEV1" : "";
    }
    double number(const std::string&) override { return 1; }
    void setText(const std::string& path, const std::string& value) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        deviceSets.push_back(path + "=" + value);
    }
    void setNumber(const std::string& path, double value) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // The number is truncated to int before formatting, e.g. 2.9 records "path=2".
        deviceSets.push_back(path + "=" + std::to_string(static_cast<int>(value)));
    }
    // Time stands at the clock's epoch and sleep returns at once, so no session waits in real
    // time.
    Clock::time_point now() override { return Clock::time_point{}; }
    void sleep(std::chrono::milliseconds) override {}

  private:
    // failure runs after the call is recorded and with the lock held, so a throwing failure still
    // leaves the call in calls.
    void record(const std::string& call) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        calls.push_back(call);
        if (failure) {
            failure();
        }
    }
    void find(const std::string& call, const std::string& path) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        record(call + " " + path);
        if (nodes.count(path) == 0) {
            QV_THROW(QVNotFoundException("The path " + path + " does not exist."));
        }
    }
    void findWritable(const std::string& call, const std::string& path) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        find(call, path);
        // A missing path throws not-found inside find before this test; /qv/ro exists, so a write
        // to it is recorded and then throws QVReadOnlyException.
        if (readOnly.count(path) != 0) {
            QV_THROW(QVReadOnlyException("Node is read only."));
        }
    }
};

}  // namespace talvo::test
