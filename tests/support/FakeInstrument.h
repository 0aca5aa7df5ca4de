#pragma once
// Instruments for tests of the server core: an identity as a device list would queue it, and a
// device implementation that connects after a number of passes, never, or fails, and whose
// session creation can give nothing or throw.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "foundation/QVException.h"
#include "io/DeviceID.h"
#include "server/qvAsyncServer.h"
#include "support/TestDevice.h"

namespace talvo::test {

class FakeDeviceID : public DeviceID {
  public:
    explicit FakeDeviceID(uint32_t serial, uint8_t active = 0, const std::string& owner = "")
        : DeviceID(DeviceUID{2, 2, serial}, 2) {
        info.serial = serial;
        info.active = active;
        info.host = owner;
    }
    std::shared_ptr<IODeviceBase> createIO() override { return nullptr; }
    void logDescription() override {}
};

class FakeInstrumentImpl : public TestDeviceImpl {
  public:
    enum class Sessions { made, empty, emptyFirst, thrown };

    FakeInstrumentImpl(uint32_t serial, ThreadExceptionRelay* relay)
        : TestDeviceImpl(deviceKey(serial), relay) {
        connected = false;
        add<uint32DeviceAll>("/" + deviceKey(serial) + "/STATS/VALUE", 0x100, NODEFLAG_VIRTUAL);
    }
    void pre() override {
        if (failInPre) {
            QV_THROW(QVDeviceException("The fake instrument failed to connect."));
        }
    }
    void run() override {
        while (hold) {
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        holding = false;
        if (connectAfterPasses >= 0 && static_cast<int64_t>(passes.load()) >= connectAfterPasses) {
            connected = true;
        }
        TestDeviceImpl::run();
    }
    std::shared_ptr<SessionDataImpl> createSession() override {
        switch (sessions.load()) {
            case Sessions::empty:
                return nullptr;
            case Sessions::emptyFirst:
                sessions = Sessions::made;
                return nullptr;
            case Sessions::thrown:
                QV_THROW(QVIOException("Timeout during session creation."));
            default:
                return TestDeviceImpl::createSession();
        }
    }

    // Holds the calling client (and with it the server core's device lock) while holdSync is
    // set.
    void sync(SessionDataImpl&) override {
        while (holdSync) {
            syncHeld = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        syncHeld = false;
    }

    // The instrument's set answers what it took, doubled, to tell its answer from others.
    double set(const std::string& path, double value, bool sync,
               SessionDataImpl& session) override {
        TestDeviceImpl::set(path, value, sync, session);
        return value * 2;
    }

    std::atomic<int64_t> connectAfterPasses{0};  // -1: never
    std::atomic<bool> failInPre{false};
    std::atomic<bool> hold{false};      // the thread waits in its run step while set
    std::atomic<bool> holding{false};   // the thread is waiting there now
    std::atomic<bool> holdSync{false};  // a client's sync waits while set
    std::atomic<bool> syncHeld{false};  // a client's sync is waiting now
    std::atomic<Sessions> sessions{Sessions::made};
};

// Makes fake instruments with the behaviour the test sets before each creation.
struct FakeInstrumentFactory {
    InstrumentFactory factory() {
        return [this](ThreadExceptionRelay* relay, const ServerOptions*,
                      std::shared_ptr<DeviceID> id) -> std::shared_ptr<qvAsyncDevice> {
            ++created;
            if (throwOnCreate) {
                QV_THROW(QVException("The fake instrument cannot be made."));
            }
            auto impl = std::make_shared<FakeInstrumentImpl>(id->getSerial(), relay);
            impl->connectAfterPasses = connectAfterPasses.load();
            impl->failInPre = failInPre.load();
            impl->sessions = sessions.load();
            last = impl;
            return std::make_shared<qvAsyncDevice>(impl);
        };
    }

    std::atomic<int> created{0};
    std::atomic<bool> throwOnCreate{false};
    std::atomic<int64_t> connectAfterPasses{0};
    std::atomic<bool> failInPre{false};
    std::atomic<FakeInstrumentImpl::Sessions> sessions{FakeInstrumentImpl::Sessions::made};
    std::shared_ptr<FakeInstrumentImpl> last;  // the test thread's (creation is on its thread)
};

}  // namespace talvo::test
