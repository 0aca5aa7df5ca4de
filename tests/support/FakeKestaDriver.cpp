/*
 * Provides a fake Kesta driver whose files forward waits, cancels, reads and writes to the shared
 * FakeKestaDriver, which keeps the pipe state. Each file holds a shared_ptr to the driver, keeping
 * it alive, and counts itself in filesAlive while it exists. presentInterfaces gives a snapshot of
 * the test's interfaces whose callbacks count opens and make such files.
 */
#include "support/FakeKestaDriver.h"

#include <cstring>

#include "foundation/QVException.h"

namespace talvo::test {

namespace winerror = platform::winerror;

namespace {

class FakeKestaFile : public KestaDriverFile {
  public:
    explicit FakeKestaFile(std::shared_ptr<FakeKestaDriver> fake) : fake_(std::move(fake)) {
        auto lock = fake_->lock();
        // Changed under the driver lock, so a test can check that every file made has been
        // destroyed.
        ++fake_->filesAlive;
    }
    ~FakeKestaFile() override {
        auto lock = fake_->lock();
        --fake_->filesAlive;
    }

    int waitEvent(const OverlappedEvent&, std::chrono::milliseconds timeout) override {
        return fake_->wait(timeout);
    }
    int cancelIo(const OverlappedEvent* event) override { return fake_->cancel(event, -1, false); }
    int readFile(uint8_t* data, uint32_t size, const std::shared_ptr<OverlappedEvent>& event,
                 uint32_t& transferred) override {
        return fake_->start(kFakeKestaReadPipe, data, size, event, transferred);
    }
    int writeFile(const uint8_t* data, uint32_t size, const std::shared_ptr<OverlappedEvent>& event,
                  uint32_t& transferred) override {
        return fake_->start(kFakeKestaWritePipe, const_cast<uint8_t*>(data), size, event,
                            transferred);
    }
    int deviceIoControl(uint32_t code, const uint8_t* input, uint32_t inputSize, uint8_t* output,
                        uint32_t outputSize, const std::shared_ptr<OverlappedEvent>& event,
                        uint32_t& returned) override {
        // Each call is recorded with a copy of its input and the output size it asked for, under
        // the driver lock; that lock is still held while onIoctl and startRunning run.
        auto lock = fake_->lock();
        FakeIoctl ioctl;
        ioctl.code = code;
        if (input != nullptr) {
            ioctl.input.assign(input, input + inputSize);
        }
        ioctl.outputSize = outputSize;
        fake_->ioctls.push_back(ioctl);
        returned = 0;
        // Without a handler the ioctl succeeds at once with a zero-filled output of the full
        // requested size.
        if (!fake_->onIoctl) {
            std::memset(output, 0, outputSize);
            returned = outputSize;
            return winerror::kSuccess;
        }
        const int result = fake_->onIoctl(ioctl, output, returned);
        // A pending answer starts the ioctl pipe on the output buffer and event, so the answer
        // arrives through the same completion path as reads and writes.
        if (result == winerror::kIoPending) {
            fake_->startRunning(kFakeKestaIoctlPipe, output, outputSize, event);
        }
        return result;
    }

  private:
    std::shared_ptr<FakeKestaDriver> fake_;
};

}  // namespace

std::unique_ptr<KestaDeviceSet> FakeKestaDriver::presentInterfaces() {
    auto guard = lock();
    // Counted before the failure check, so failed snapshots count too.
    ++snapshots;
    if (snapshotFails) {
        QV_THROW(QVIOInternalException());
    }
    // shared_from_this needs the driver to be owned by a shared_ptr; both callbacks capture it, so
    // the set can count opens and make files as long as it exists.
    auto self = shared_from_this();
    return std::make_unique<FakeInterfaceSet<KestaDriverFile>>(
        interfaces,
        [self] {
            auto guard = self->lock();
            ++self->opens;
        },
        [self] { return std::make_unique<FakeKestaFile>(self); });
}

std::unique_ptr<KestaDriverFile> FakeKestaDriver::openFile() {
    return std::make_unique<FakeKestaFile>(shared_from_this());
}

}  // namespace talvo::test
