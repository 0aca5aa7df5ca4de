#pragma once
// An instrument device over a scripted I/O object and the test platform: the implementation,
// its facade, the identity with its ScriptedIODevice, and a clock the test may drive. The test
// either runs the device's steps on its own thread (pre, run, serveSessionRequests) or starts
// the device thread through the facade.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "devices/qvAsyncDevice.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "foundation/ThreadExceptionRelay.h"
#include "io/ServerOptions.h"
#include "nodes/DeviceTexts.h"
#include "support/FakePlatform.h"
#include "support/ScriptedIODevice.h"
#include "support/TestDevice.h"
#include "support/TestPlatform.h"

namespace talvo::test {

// Feature-list answer blocks of `bytes`, `blockBytes` each; the last carries the end marker.
inline std::vector<ScriptedRecord> featureBlocks(const std::vector<uint8_t>& bytes,
                                                 std::size_t blockBytes = 800) {
    std::vector<ScriptedRecord> blocks;
    for (std::size_t at = 0; at < bytes.size(); at += blockBytes) {
        ScriptedRecord block;
        block.address = 0;
        const std::size_t end = std::min(bytes.size(), at + blockBytes);
        block.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(end));
        block.flags = end == bytes.size() ? kSeqFlagLastBlock : 0;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

inline std::vector<uint8_t> wordBytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<uint8_t>(word >> shift));
        }
    }
    return bytes;
}

struct DeviceHarness {
    // `manualClock`: the device's clock is `clockNs`, and its pauses advance it instead of
    // sleeping. Otherwise the steady clock and real (short) pauses.
    explicit DeviceHarness(uint16_t family = kFamilyVorn, bool manualClock = true,
                           uint32_t serial = 1234) {
        id = std::make_shared<TestDeviceID>(2, family, serial);
        DeviceTiming timing;
        if (manualClock) {
            timing.now = [this] { return clockNs.load(); };
            timing.sleep = [this](int64_t ns) {
                clockNs += ns;
                if (onPause) {
                    onPause(ns);
                }
            };
        } else {
            timing.disconnectWaitNs = 1'000'000;
        }
        timing.requestTimeoutSeconds = 1;
        impl = std::make_shared<impl::qvAsyncDeviceImpl>("Device", &relay, options, id,
                                                         testPlatformFactory(&platform), timing);
        device = std::make_shared<qvAsyncDevice>(impl);
    }
    ~DeviceHarness() {
        if (started && device) {
            stopAndWait(*device);
        }
        onPause = nullptr;
        device.reset();
        impl.reset();
    }

    ScriptedIODevice& io() { return *id->io; }

    // Queues the feature list, one block per poll.
    void queueFeatureList(const std::vector<uint8_t>& bytes = testPlatformFeatures(),
                          std::size_t blockBytes = 800) {
        for (ScriptedRecord& block : featureBlocks(bytes, blockBytes)) {
            io().queueBatch({std::move(block)});
        }
    }
    // Connects on the test's thread.
    void connect() {
        queueFeatureList();
        impl->pre();
    }
    // A session made as the device thread makes one, tied to the facade.
    std::shared_ptr<SessionDataImpl> newSession() {
        impl->serveSessionRequests();
        std::shared_ptr<SessionDataImpl> session = impl->sessions.back();
        session->setDevice(device);
        return session;
    }
    // Starts the device thread and waits (bounded) until it connected or ended.
    bool start() {
        queueFeatureList();
        started = true;
        device->start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!device->isConnected() && !device->isFinished() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return device->isConnected();
    }

    ServerOptions options;
    ThreadExceptionRelay relay;
    std::shared_ptr<TestDeviceID> id;
    std::shared_ptr<TestPlatform> platform;
    std::shared_ptr<impl::qvAsyncDeviceImpl> impl;
    std::shared_ptr<qvAsyncDevice> device;
    std::atomic<int64_t> clockNs{1'000'000'000};
    std::function<void(int64_t)> onPause;
    bool started = false;
};

}  // namespace talvo::test
