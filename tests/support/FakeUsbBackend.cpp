/*
 * Turns the FakeUsbBackend script into the device-side objects the USB code sees.
 * presentInterfaces() hands out a FakeInterfaceSet holding a copy of `interfaces`, and each
 * successful open yields a FakeUsbDevice. Each device keeps the backend alive through a
 * shared_ptr, logs its query and policy calls in `calls` and returns the scripted error fields. It
 * passes waits, cancels and bulk transfers to the backend's FakeOverlapped side.
 */
#include "support/FakeUsbBackend.h"

#include "foundation/QVException.h"

namespace talvo::test {

namespace winerror = platform::winerror;

namespace {

class FakeUsbDevice : public UsbDevice {
  public:
    // devicesAlive rises here and falls in the destructor, so a test can tell whether every opened
    // device was released.
    explicit FakeUsbDevice(std::shared_ptr<FakeUsbBackend> fake) : fake_(std::move(fake)) {
        auto lock = fake_->lock();
        ++fake_->devicesAlive;
    }
    ~FakeUsbDevice() override {
        auto lock = fake_->lock();
        --fake_->devicesAlive;
    }

    int waitEvent(const OverlappedEvent& event, std::chrono::milliseconds timeout) override {
        return fake_->wait(timeout);
    }
    int cancelIo(const OverlappedEvent* event) override { return fake_->cancel(event, -1, false); }
    int querySpeed(uint8_t& speed) override {
        auto lock = fake_->lock();
        fake_->calls.push_back("speed");
        speed = fake_->speed;
        return fake_->speedError;
    }
    int setRawIo(uint8_t pipe) override {
        return call("rawio " + std::to_string(pipe), fake_->rawIoError);
    }
    // The scripted size is handed out even when the scripted error is non-zero.
    int maximumTransferSize(uint8_t pipe, uint32_t& bytes) override {
        bytes = fake_->maxTransferSize;
        return call("maxtransfer " + std::to_string(pipe), fake_->maxTransferError);
    }
    int setAutoClearStall(uint8_t pipe) override {
        return call("autoclear " + std::to_string(pipe), fake_->autoClearError);
    }
    int queryInterfaceSettings(uint8_t alternateSetting, uint8_t& endpointCount) override {
        endpointCount = static_cast<uint8_t>(fake_->pipes.size());
        return call("interface " + std::to_string(alternateSetting), fake_->interfaceSettingsError);
    }
    int queryPipe(uint8_t, uint8_t endpointIndex, UsbPipeInfo& pipe) override {
        auto lock = fake_->lock();
        fake_->calls.push_back("pipe " + std::to_string(endpointIndex));
        // pipeError takes precedence over the index. Past the scripted pipes the answer is
        // kNoMoreItems, the same code interfacePath returns past its last entry.
        if (fake_->pipeError != 0) {
            return fake_->pipeError;
        }
        if (endpointIndex >= fake_->pipes.size()) {
            return winerror::kNoMoreItems;
        }
        pipe = fake_->pipes[endpointIndex];
        return winerror::kSuccess;
    }
    int controlTransfer(const UsbSetupPacket& setup, uint8_t* data,
                        uint32_t& transferred) override {
        auto lock = fake_->lock();
        fake_->controls.push_back(setup);
        // Zeroed before the hook runs, so a null onControl, or one that leaves it alone, reports 0
        // bytes. The hook runs under the backend's lock.
        transferred = 0;
        return fake_->onControl ? fake_->onControl(setup, data, transferred) : winerror::kSuccess;
    }
    int startBulk(uint8_t pipe, uint8_t* data, uint32_t length,
                  const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) override {
        return fake_->start(pipe, data, length, event, transferred);
    }
    int abortPipe(uint8_t pipe) override { return fake_->cancel(nullptr, pipe, true); }
    void handleReadyEvents() override {
        auto lock = fake_->lock();
        ++fake_->readyEventCalls;
        fake_->deliver();
    }

  private:
    int call(const std::string& name, int error) {
        auto lock = fake_->lock();
        fake_->calls.push_back(name);
        return error;
    }

    std::shared_ptr<FakeUsbBackend> fake_;
};

}  // namespace

void throwUnusable() {
    QV_THROW(QVIOInternalException());
}

std::unique_ptr<UsbDeviceSet> FakeUsbBackend::presentInterfaces(const UsbGuid&) {
    auto guard = lock();
    // Each snapshot is counted before the scripted failure, so a failing snapshot still shows in
    // `snapshots`.
    ++snapshots;
    if (snapshotFails) {
        QV_THROW(QVIOInternalException());
    }
    // shared_from_this requires the backend to be owned by a shared_ptr. Both lambdas hold that
    // pointer, so the set and every device it makes keep the backend alive.
    auto self = shared_from_this();
    return std::make_unique<FakeInterfaceSet<UsbDevice>>(
        interfaces,
        [self] {
            auto guard = self->lock();
            ++self->opens;
        },
        [self] { return std::make_unique<FakeUsbDevice>(self); });
}

}  // namespace talvo::test
