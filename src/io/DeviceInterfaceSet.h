#pragma once
// What the USB transports share below their buffers: the completion record of an overlapped
// transfer, the opened device that runs such transfers, and the snapshot of the present device
// interfaces of one interface GUID with its walk (Interface_WinUSB and Interface_USBUMDF find and
// open their instruments the same way). Errors are Windows numbers of platform/ErrorCodes.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ErrorCodes.h"

namespace talvo {

// Completion record of one overlapped transfer (the OVERLAPPED record and its event). The owner
// prepares it before each transfer; the layer below keeps a reference while the transfer runs and
// completes it on whichever thread handles the completion, so its words are atomic: transferred
// and error are stored before the status (release) and read after it.
class OverlappedEvent {
  public:
    // Marks a new transfer as running: status pending, nothing transferred, no error.
    void prepare() {
        transferred_.store(0, std::memory_order_relaxed);
        error_.store(0, std::memory_order_relaxed);
        status_.store(platform::kStatusPending, std::memory_order_release);
    }
    // The transfer has ended. `status` is the record's status word (0 = success, never
    // kStatusPending); `error` the Windows error the result call reports (0 = success).
    void complete(uint32_t status, uint64_t transferred, int error) {
        transferred_.store(transferred, std::memory_order_relaxed);
        error_.store(error, std::memory_order_relaxed);
        status_.store(status, std::memory_order_release);
    }

    uint32_t status() const { return status_.load(std::memory_order_acquire); }
    bool isPending() const { return status() == platform::kStatusPending; }
    uint64_t transferred() const { return transferred_.load(std::memory_order_relaxed); }
    int error() const { return error_.load(std::memory_order_relaxed); }

    // Takes over the memory of a transfer that has not ended: the transfer may still use it, so
    // it lives as long as this record, which the layer below holds until the transfer has
    // completed. The record must not be prepared again afterwards.
    void keepMemory(std::vector<uint8_t> memory) { kept_.push_back(std::move(memory)); }

  private:
    std::atomic<uint32_t> status_{0};
    std::atomic<uint64_t> transferred_{0};
    std::atomic<int> error_{0};
    std::vector<std::vector<uint8_t>> kept_;
};

// An opened device on which overlapped transfers run: what the waits and cancels need.
class OverlappedFile {
  public:
    virtual ~OverlappedFile() = default;

    // Handles completions for at most `timeout`, returning early once `event` has completed
    // (the wait on the record's event). Returns 0, or an error when waiting is impossible.
    virtual int waitEvent(const OverlappedEvent& event, std::chrono::milliseconds timeout) = 0;
    // Cancels the transfer of `event`, or every transfer of the device when null (CancelIo on
    // the device file); a cancelled transfer completes with 995, or with its result when it had
    // finished meanwhile. Returns 0 or an error.
    virtual int cancelIo(const OverlappedEvent* event) = 0;
};

// One snapshot of the present device interfaces of an interface GUID (a device information
// set), whose interfaces open as `File`.
template <typename File>
class DeviceInterfaceSet {
  public:
    virtual ~DeviceInterfaceSet() = default;
    // The device path of the interface at `index`: 0 and the path, 259 past the last one, or
    // another error for an interface that cannot be read.
    virtual int interfacePath(uint32_t index, std::u16string& path) = 0;
    // Opens the interface at `index`. Null when the device file cannot be opened (an invalid
    // handle); QVIOInternalException when it opens but cannot be used.
    virtual std::unique_ptr<File> open(uint32_t index) = 0;
};

// Interface index at which a failing enumeration gives up.
constexpr uint32_t kEnumerationLimit = 1000;

namespace impl {

// Walks the interfaces of `set` from index 0 until `onInterface` returns true (then true) or the
// list ends (then false). An index that cannot be read is logged with the index after it and
// skipped; a failure that brings the index to 1000 throws QVIOInternalException "Serious error
// during device enumeration.".
bool walkDeviceInterfaces(const std::function<int(uint32_t, std::u16string&)>& interfacePath,
                          const std::function<bool(uint32_t, const std::u16string&)>& onInterface);

// Opens the interface of `set` whose path is exactly `path` (the walk above); a matching
// interface whose file cannot be opened is logged and the walk goes on. Throws
// QVIOInternalException "The specified device could not be found. Was it disconnected
// meanwhile?" when no interface opens.
template <typename File>
std::unique_ptr<File> openDeviceInterface(DeviceInterfaceSet<File>& set,
                                          const std::u16string& path);

void logInvalidHandle();
[[noreturn]] void throwDeviceNotFound();

template <typename File>
std::unique_ptr<File> openDeviceInterface(DeviceInterfaceSet<File>& set,
                                          const std::u16string& path) {
    std::unique_ptr<File> file;
    walkDeviceInterfaces(
        [&set](uint32_t index, std::u16string& p) { return set.interfacePath(index, p); },
        [&](uint32_t index, const std::u16string& candidate) {
            if (candidate != path) {
                return false;
            }
            file = set.open(index);
            if (!file) {
                logInvalidHandle();
                return false;
            }
            return true;
        });
    if (!file) {
        throwDeviceNotFound();
    }
    return file;
}

// The device paths of every interface of `set`, in enumeration order.
template <typename File>
std::vector<std::u16string> deviceInterfacePaths(DeviceInterfaceSet<File>& set) {
    std::vector<std::u16string> paths;
    walkDeviceInterfaces(
        [&set](uint32_t index, std::u16string& p) { return set.interfacePath(index, p); },
        [&paths](uint32_t, const std::u16string& path) {
            paths.push_back(path);
            return false;
        });
    return paths;
}

}  // namespace impl

}  // namespace talvo
