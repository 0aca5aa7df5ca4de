#pragma once
// A scripted Kesta driver: present device interfaces, and (through FakeOverlapped) every bulk read
// (pipe 0x81), bulk write (pipe 0x01) and IOCTL (recorded with its code and input).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/KestaDriverPort.h"
#include "support/FakeOverlapped.h"
#include "support/FakeUsbBackend.h"

namespace talvo::test {

constexpr uint8_t kFakeKestaReadPipe = 0x81;
constexpr uint8_t kFakeKestaWritePipe = 0x01;
constexpr uint8_t kFakeKestaIoctlPipe = 0xC0;

struct FakeIoctl {
    uint32_t code = 0;
    std::vector<uint8_t> input;
    uint32_t outputSize = 0;
};

class FakeKestaDriver : public KestaDriverPort,
                        public FakeOverlapped,
                        public std::enable_shared_from_this<FakeKestaDriver> {
  public:
    // The present interfaces (the same script as the USB fake's; claimFails stands for a file
    // that opens but cannot be used).
    std::vector<FakeUsbInterface> interfaces;
    bool snapshotFails = false;
    // Answers an IOCTL: fills `output` and `returned` and returns 0 (done at once), 997 (the
    // test completes it as a transfer on kFakeKestaIoctlPipe) or an error. Null: an 8-byte
    // reply of zeros at once.
    std::function<int(const FakeIoctl&, uint8_t* output, uint32_t& returned)> onIoctl;

    int snapshots = 0;
    int opens = 0;
    int filesAlive = 0;
    std::vector<FakeIoctl> ioctls;

    std::unique_ptr<KestaDeviceSet> presentInterfaces() override;
    // An opened file of the fake, as a present interface would give it.
    std::unique_ptr<KestaDriverFile> openFile();
};

}  // namespace talvo::test
