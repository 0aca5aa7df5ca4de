#pragma once
// A scripted USB layer for the WinUSB access and the Vorn USB transport: the present interfaces,
// how opening each goes, the device's answers to the pipe queries and control transfers, and
// (through FakeOverlapped) every bulk transfer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/UsbBackend.h"
#include "support/FakeOverlapped.h"

namespace talvo::test {

// QVIOInternalException with its default text: an interface that opens but cannot be used.
[[noreturn]] void throwUnusable();

// One interface of the fake's device list.
struct FakeUsbInterface {
    enum class Open { ok, invalidHandle, claimFails };
    std::u16string path;
    int enumerationError = 0;  // non-zero: this index fails with that error
    Open open = Open::ok;
};

// A snapshot of scripted interfaces; `open` counts through `onOpen` and makes files with
// `makeFile` (the USB fake and the Kesta fake share it).
template <typename File>
class FakeInterfaceSet : public DeviceInterfaceSet<File> {
  public:
    FakeInterfaceSet(std::vector<FakeUsbInterface> entries, std::function<void()> onOpen,
                     std::function<std::unique_ptr<File>()> makeFile)
        : entries_(std::move(entries)),
          onOpen_(std::move(onOpen)),
          makeFile_(std::move(makeFile)) {}

    int interfacePath(uint32_t index, std::u16string& path) override {
        if (index >= entries_.size()) {
            return platform::winerror::kNoMoreItems;
        }
        if (entries_[index].enumerationError != 0) {
            return entries_[index].enumerationError;
        }
        path = entries_[index].path;
        return platform::winerror::kSuccess;
    }

    std::unique_ptr<File> open(uint32_t index) override {
        onOpen_();
        switch (entries_.at(index).open) {
            case FakeUsbInterface::Open::invalidHandle:
                return nullptr;
            case FakeUsbInterface::Open::claimFails:
                throwUnusable();
            case FakeUsbInterface::Open::ok:
                break;
        }
        return makeFile_();
    }

  private:
    std::vector<FakeUsbInterface> entries_;
    std::function<void()> onOpen_;
    std::function<std::unique_ptr<File>()> makeFile_;
};

class FakeUsbBackend : public UsbBackend,
                       public FakeOverlapped,
                       public std::enable_shared_from_this<FakeUsbBackend> {
  public:
    // --- script: enumeration and opening
    std::vector<FakeUsbInterface> interfaces;
    bool snapshotFails = false;

    // --- script: the opened device
    uint8_t speed = 3;
    int speedError = 0;
    int rawIoError = 0;
    int maxTransferError = 0;
    uint32_t maxTransferSize = 0x00400000;
    int autoClearError = 0;
    int interfaceSettingsError = 0;
    int pipeError = 0;
    std::vector<UsbPipeInfo> pipes{{2, 0x86, 512, 0}, {2, 0x02, 512, 0}};
    // Answers a control transfer (fills `data`, sets `transferred`); null: 0 bytes, success.
    std::function<int(const UsbSetupPacket&, uint8_t* data, uint32_t& transferred)> onControl;

    // --- what happened
    int snapshots = 0;
    int opens = 0;
    int devicesAlive = 0;
    std::vector<std::string> calls;  // pipe policy and query calls, in order
    std::vector<UsbSetupPacket> controls;

    std::unique_ptr<UsbDeviceSet> presentInterfaces(const UsbGuid& guid) override;
};

}  // namespace talvo::test
