/*
 * Implements the USB layer over libusb-1.0, reporting every result as a Windows error number via
 * UsbOutcome. LibusbBackend lists the connected devices, reads the MS OS 2.0 interface GUIDs of
 * each device once, and caches them by bus and address. Each call returns a LibusbDeviceSet of the
 * interfaces that name the wanted GUID, each with a path string. Opening an entry claims its
 * interface inside a LibusbHandle, which every running bulk transfer (a Flight) also holds.
 * Completions are handled only inside LibusbContext::handleEvents, called from waitEvent and
 * handleReadyEvents, where onComplete finishes the transfer's OverlappedEvent.
 */
#include "io/UsbBackendLibusb.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/MsOs20Descriptor.h"

namespace talvo {

namespace {

using platform::UsbOutcome;
namespace winerror = platform::winerror;

// Time-out of a control transfer, as WinUSB's default for the control pipe.
constexpr unsigned kControlTimeoutMs = 5000;
// Time-out of the descriptor requests of an enumeration.
constexpr unsigned kDescriptorTimeoutMs = 1000;
// Default of the usbfs memory limit when the kernel does not tell it.
constexpr uint32_t kDefaultUsbfsBytes = 16u << 20;

// libusb errors not listed here, such as LIBUSB_ERROR_IO or LIBUSB_ERROR_OTHER, become ioError; an
// interrupted call counts as cancelled.
UsbOutcome outcomeOfError(int error) {
    switch (error) {
        case LIBUSB_SUCCESS:
            return UsbOutcome::success;
        case LIBUSB_ERROR_TIMEOUT:
            return UsbOutcome::timedOut;
        case LIBUSB_ERROR_PIPE:
            return UsbOutcome::stalled;
        case LIBUSB_ERROR_OVERFLOW:
            return UsbOutcome::overflow;
        case LIBUSB_ERROR_NO_DEVICE:
            return UsbOutcome::noDevice;
        case LIBUSB_ERROR_ACCESS:
            return UsbOutcome::accessDenied;
        case LIBUSB_ERROR_BUSY:
            return UsbOutcome::busy;
        case LIBUSB_ERROR_NOT_FOUND:
            return UsbOutcome::notFound;
        case LIBUSB_ERROR_NO_MEM:
            return UsbOutcome::noMemory;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return UsbOutcome::notSupported;
        case LIBUSB_ERROR_INVALID_PARAM:
            return UsbOutcome::invalidParameter;
        case LIBUSB_ERROR_INTERRUPTED:
            return UsbOutcome::cancelled;
        default:
            return UsbOutcome::ioError;
    }
}

// Status values not listed, such as LIBUSB_TRANSFER_ERROR, become ioError.
UsbOutcome outcomeOfStatus(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return UsbOutcome::success;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return UsbOutcome::timedOut;
        case LIBUSB_TRANSFER_CANCELLED:
            return UsbOutcome::cancelled;
        case LIBUSB_TRANSFER_STALL:
            return UsbOutcome::stalled;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return UsbOutcome::noDevice;
        case LIBUSB_TRANSFER_OVERFLOW:
            return UsbOutcome::overflow;
        default:
            return UsbOutcome::ioError;
    }
}

// Two steps: libusb error to UsbOutcome, then UsbOutcome to the Windows number the interface
// returns.
int windowsError(int libusbError) {
    return platform::windowsErrorFromUsb(outcomeOfError(libusbError));
}

// The libusb context; libusb is left when its last user goes.
class LibusbContext {
  public:
    // Throws when libusb cannot start, so no object exists with a null context.
    LibusbContext() {
        if (libusb_init(&context_) != LIBUSB_SUCCESS) {
            QV_THROW(QVIOInternalException());
        }
    }
    // The backend, every device set and every handle share this object, so libusb_exit runs only
    // after the last of them is gone.
    ~LibusbContext() { libusb_exit(context_); }
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    libusb_context* get() const { return context_; }

    // Handles completions for at most `timeout`, or until `event` (when given) has completed.
    int handleEvents(const OverlappedEvent* event, std::chrono::milliseconds timeout) {
        using Clock = std::chrono::steady_clock;
        // The deadline is fixed once, so early wake-ups in the loop never stretch the total wait
        // past `timeout`.
        const Clock::time_point deadline = Clock::now() + timeout;
        do {
            // The remaining time is clamped at zero. With a 0 ms timeout the loop runs once with a
            // zero timeval, which only polls. Example: 1500 ms left gives tv_sec 1 and tv_usec
            // 500000.
            const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(
                std::max(deadline - Clock::now(), Clock::duration::zero()));
            timeval tv{};
            tv.tv_sec = static_cast<time_t>(remaining.count() / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(remaining.count() % 1000000);
            // With no completion flag this returns after one batch of events or at the time-out;
            // the loop decides whether to wait again.
            const int result = libusb_handle_events_timeout_completed(context_, &tv, nullptr);
            // Interruption and time-out are normal ends of a wait; any other failure ends the wait
            // with its Windows error.
            if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED &&
                result != LIBUSB_ERROR_TIMEOUT) {
                return windowsError(result);
            }
        } while ((event == nullptr || event->isPending()) && Clock::now() < deadline);
        // Success is also returned when the deadline passed with the event still pending, so the
        // caller must check the event itself.
        return winerror::kSuccess;
    }

  private:
    libusb_context* context_ = nullptr;
};

class LibusbHandle;

// One submitted bulk transfer: it holds its completion record and the device handle until
// libusb reports it complete, so neither goes while the kernel may still use the memory.
struct Flight {
    libusb_transfer* transfer = nullptr;
    std::shared_ptr<OverlappedEvent> event;
    // Keeps the device open and the interface claimed until this transfer's completion has run.
    std::shared_ptr<LibusbHandle> handle;
    uint8_t endpoint = 0;
};

// An open device with its claimed interface, closed when the device object and every running
// transfer have let go.
class LibusbHandle : public std::enable_shared_from_this<LibusbHandle> {
  public:
    // Takes over an opened handle whose interface is already claimed; the destructor releases and
    // closes both.
    LibusbHandle(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle,
                 int interfaceNumber)
        : context_(std::move(context)), handle_(handle), interface_(interfaceNumber) {}
    ~LibusbHandle() {
        libusb_release_interface(handle_, interface_);
        libusb_close(handle_);
    }
    LibusbHandle(const LibusbHandle&) = delete;
    LibusbHandle& operator=(const LibusbHandle&) = delete;

    libusb_device_handle* get() const { return handle_; }
    int interfaceNumber() const { return interface_; }
    LibusbContext& context() const { return *context_; }

    int startBulk(uint8_t pipe, uint8_t* data, uint32_t length,
                  const std::shared_ptr<OverlappedEvent>& event) {
        // Zero isochronous packets: a plain bulk transfer.
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (transfer == nullptr) {
            return platform::windowsErrorFromUsb(UsbOutcome::noMemory);
        }
        // shared_from_this needs this object to be owned by a shared_ptr, as open() ensures. The
        // Flight is deleted either in onComplete or below when the submission fails.
        auto* flight = new Flight{transfer, event, shared_from_this(), pipe};
        // A timeout of 0 means the transfer never times out; it ends only by completing, failing
        // or being cancelled.
        libusb_fill_bulk_transfer(transfer, handle_, pipe, data, static_cast<int>(length),
                                  &LibusbHandle::onComplete, flight, 0);
        {
            // Listed before the submission: the completion may be handled on another thread.
            std::lock_guard<std::mutex> lock(mutex_);
            flights_.push_back(flight);
        }
        // On success this always returns 997, never 0: completion is reported only later through
        // the event.
        const int result = libusb_submit_transfer(transfer);
        if (result != LIBUSB_SUCCESS) {
            // A transfer that never started is unlisted and freed here, and its event is never
            // completed.
            forget(flight);
            libusb_free_transfer(transfer);
            delete flight;
            return windowsError(result);
        }
        return winerror::kIoPending;
    }

    // Cancels the running transfers of `event` (all when null) on `endpoint` (any when 0).
    int cancel(const OverlappedEvent* event, uint8_t endpoint) {
        // The lock is held for the whole walk so no Flight is freed while in use. A cancelled
        // transfer finishes later in onComplete with status cancelled, which gives 995.
        std::lock_guard<std::mutex> lock(mutex_);
        int error = winerror::kSuccess;
        for (Flight* flight : flights_) {
            if ((event != nullptr && flight->event.get() != event) ||
                (endpoint != 0 && flight->endpoint != endpoint)) {
                continue;
            }
            // Only the first real failure is returned; the remaining matching transfers are still
            // cancelled.
            const int result = libusb_cancel_transfer(flight->transfer);
            // A transfer that has just completed cannot be cancelled any more.
            if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_FOUND &&
                error == winerror::kSuccess) {
                error = windowsError(result);
            }
        }
        return error;
    }

  private:
    // Runs inside libusb event handling. It unlists the Flight, completes the event with the error
    // and the byte count (negative lengths clamped to 0), then frees everything. Deleting the
    // Flight drops its handle reference, which may close the device.
    static void LIBUSB_CALL onComplete(libusb_transfer* transfer) {
        auto* flight = static_cast<Flight*>(transfer->user_data);
        flight->handle->forget(flight);
        const int error = platform::windowsErrorFromUsb(outcomeOfStatus(transfer->status));
        flight->event->complete(static_cast<uint32_t>(error),
                                static_cast<uint64_t>(std::max(transfer->actual_length, 0)), error);
        libusb_free_transfer(transfer);
        delete flight;
    }

    void forget(Flight* flight) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erase-remove; a pointer not in the list leaves it unchanged.
        flights_.erase(std::remove(flights_.begin(), flights_.end(), flight), flights_.end());
    }

    std::shared_ptr<LibusbContext> context_;
    libusb_device_handle* handle_;
    int interface_;
    std::mutex mutex_;  // guards flights_
    std::vector<Flight*> flights_;
};

// Size limit of one transfer: the kernel's usbfs memory limit.
uint32_t usbfsLimit() {
    // Reads the kernel's usbfs memory limit in megabytes; a missing or unreadable file gives the
    // 16 MiB default.
    std::ifstream file("/sys/module/usbcore/parameters/usbfs_memory_mb");
    uint64_t megabytes = 0;
    if (!(file >> megabytes)) {
        return kDefaultUsbfsBytes;
    }
    // The kernel treats 0 as no limit. At 4096 MB or more, the shift would not fit in 32 bits
    // (4096 << 20 = 2^32), so the value is capped. Example: 16 gives 16777216 bytes.
    if (megabytes == 0 || megabytes >= 4096) {
        return 0xFFFFFFFFu;  // no limit
    }
    return static_cast<uint32_t>(megabytes << 20);
}

class LibusbDevice : public UsbDevice {
  public:
    explicit LibusbDevice(std::shared_ptr<LibusbHandle> handle) : handle_(std::move(handle)) {}

    int waitEvent(const OverlappedEvent& event, std::chrono::milliseconds timeout) override {
        return handle_->context().handleEvents(&event, timeout);
    }
    // Pipe 0 cancels matching transfers on every endpoint.
    int cancelIo(const OverlappedEvent* event) override { return handle_->cancel(event, 0); }

    int querySpeed(uint8_t& speed) override {
        // libusb's speed enumeration is stored as it is; this call always reports success.
        const int value = libusb_get_device_speed(libusb_get_device(handle_->get()));
        speed = static_cast<uint8_t>(value);
        return winerror::kSuccess;
    }
    // libusb hands every transfer to the kernel as it is: nothing to set.
    int setRawIo(uint8_t) override { return winerror::kSuccess; }
    // The pipe is ignored: every pipe gets the same kernel-wide limit.
    int maximumTransferSize(uint8_t, uint32_t& bytes) override {
        bytes = usbfsLimit();
        return winerror::kSuccess;
    }
    // Sends a clear-halt request to the endpoint once, and returns the outcome of that request.
    int setAutoClearStall(uint8_t pipe) override {
        return windowsError(libusb_clear_halt(handle_->get(), pipe));
    }
    int queryInterfaceSettings(uint8_t alternateSetting, uint8_t& endpointCount) override {
        return withAltSetting(alternateSetting, [&](const libusb_interface_descriptor& d) {
            endpointCount = d.bNumEndpoints;
            return winerror::kSuccess;
        });
    }
    int queryPipe(uint8_t alternateSetting, uint8_t endpointIndex, UsbPipeInfo& pipe) override {
        return withAltSetting(alternateSetting, [&](const libusb_interface_descriptor& d) {
            // An endpoint index past the endpoint count of the setting gives kNoMoreItems.
            if (endpointIndex >= d.bNumEndpoints) {
                return winerror::kNoMoreItems;
            }
            const libusb_endpoint_descriptor& e = d.endpoint[endpointIndex];
            pipe.pipeId = e.bEndpointAddress;
            // The mask keeps only the transfer-type bits of bmAttributes, so bulk is 2.
            pipe.pipeType = e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            pipe.maximumPacketSize = e.wMaxPacketSize;
            pipe.interval = e.bInterval;
            return winerror::kSuccess;
        });
    }
    int controlTransfer(const UsbSetupPacket& setup, uint8_t* data,
                        uint32_t& transferred) override {
        // Blocks for up to 5 s. A negative result is a libusb error; otherwise it is the number of
        // bytes moved in the data stage.
        const int result =
            libusb_control_transfer(handle_->get(), setup.requestType, setup.request, setup.value,
                                    setup.index, data, setup.length, kControlTimeoutMs);
        if (result < 0) {
            transferred = 0;
            return windowsError(result);
        }
        transferred = static_cast<uint32_t>(result);
        return winerror::kSuccess;
    }
    int startBulk(uint8_t pipe, uint8_t* data, uint32_t length,
                  const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) override {
        // Always 0, because the handle never reports immediate completion; the byte count arrives
        // with the event.
        transferred = 0;
        return handle_->startBulk(pipe, data, length, event);
    }
    int abortPipe(uint8_t pipe) override { return handle_->cancel(nullptr, pipe); }
    void handleReadyEvents() override {
        // A zero timeout with no event: one poll that runs the completions already waiting.
        handle_->context().handleEvents(nullptr, std::chrono::milliseconds(0));
    }

  private:
    // Searches the active configuration for the claimed interface number at the given alternate
    // setting. If nothing matches, returns kNoMoreItems; if several match, the last result wins.
    // The descriptor is freed before returning, so `use` must copy what it needs.
    template <typename F>
    int withAltSetting(uint8_t alternateSetting, F&& use) {
        libusb_config_descriptor* config = nullptr;
        const int result =
            libusb_get_active_config_descriptor(libusb_get_device(handle_->get()), &config);
        if (result != LIBUSB_SUCCESS) {
            return windowsError(result);
        }
        int error = winerror::kNoMoreItems;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& iface = config->interface[i];
            for (int a = 0; a < iface.num_altsetting; ++a) {
                const libusb_interface_descriptor& d = iface.altsetting[a];
                if (d.bInterfaceNumber == handle_->interfaceNumber() &&
                    d.bAlternateSetting == alternateSetting) {
                    error = use(d);
                }
            }
        }
        libusb_free_config_descriptor(config);
        return error;
    }

    std::shared_ptr<LibusbHandle> handle_;
};

// The descriptor requests of an enumeration, on a device opened for them.
class LibusbDescriptorReader : public UsbDescriptorReader {
  public:
    LibusbDescriptorReader(libusb_device_handle* handle, uint16_t usbVersion)
        : handle_(handle), usbVersion_(usbVersion) {}

    uint16_t usbVersion() override { return usbVersion_; }
    bool readBos(std::vector<uint8_t>& bos) override {
        // First reads the 5-byte BOS header to learn wTotalLength (little-endian at offset 2),
        // then reads the whole set at that size, never less than the header.
        uint8_t header[5] = {};
        if (libusb_get_descriptor(handle_, LIBUSB_DT_BOS, 0, header, sizeof header) <
            static_cast<int>(sizeof header)) {
            return false;
        }
        bos.assign(std::max<std::size_t>(loadLE<uint16_t>(header + 2), sizeof header), 0);
        const int result = libusb_get_descriptor(handle_, LIBUSB_DT_BOS, 0, bos.data(),
                                                 static_cast<int>(bos.size()));
        if (result < static_cast<int>(sizeof header)) {
            return false;
        }
        // Shrinks the buffer to the bytes the device actually sent.
        bos.resize(static_cast<std::size_t>(result));
        return true;
    }
    bool readMsOs20Set(uint8_t vendorCode, uint16_t length, std::vector<uint8_t>& set) override {
        set.assign(length, 0);
        // A vendor IN request on the device, with the vendor code as bRequest and the MS OS 2.0
        // descriptor index as wIndex; 0 bytes or an error gives false.
        const int result = libusb_control_transfer(
            handle_, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE,
            vendorCode, 0, kMsOs20DescriptorIndex, set.data(), length, kDescriptorTimeoutMs);
        if (result <= 0) {
            return false;
        }
        set.resize(static_cast<std::size_t>(result));
        return true;
    }

  private:
    libusb_device_handle* handle_;
    uint16_t usbVersion_;
};

struct SetEntry {
    // Holds the reference taken in addEntry; the set's destructor releases it.
    libusb_device* device;
    int interfaceNumber;
    std::u16string path;
};

class LibusbDeviceSet : public UsbDeviceSet {
  public:
    LibusbDeviceSet(std::shared_ptr<LibusbContext> context, std::vector<SetEntry> entries)
        : context_(std::move(context)), entries_(std::move(entries)) {}
    ~LibusbDeviceSet() override {
        for (auto& entry : entries_) {
            libusb_unref_device(entry.device);
        }
    }

    int interfacePath(uint32_t index, std::u16string& path) override {
        if (index >= entries_.size()) {
            return winerror::kNoMoreItems;
        }
        path = entries_[index].path;
        return winerror::kSuccess;
    }

    // Returns null for an index out of range or a failed open. A failed claim closes the handle
    // and then throws.
    std::unique_ptr<UsbDevice> open(uint32_t index) override {
        if (index >= entries_.size()) {
            return nullptr;
        }
        const SetEntry& entry = entries_[index];
        libusb_device_handle* handle = nullptr;
        if (libusb_open(entry.device, &handle) != LIBUSB_SUCCESS) {
            return nullptr;
        }
        // A kernel driver bound to the interface gives way while we hold it.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        if (libusb_claim_interface(handle, entry.interfaceNumber) != LIBUSB_SUCCESS) {
            libusb_close(handle);
            QV_THROW(QVIOInternalException());
        }
        // make_shared is needed here: LibusbHandle::startBulk calls shared_from_this.
        return std::make_unique<LibusbDevice>(
            std::make_shared<LibusbHandle>(context_, handle, entry.interfaceNumber));
    }

  private:
    std::shared_ptr<LibusbContext> context_;
    std::vector<SetEntry> entries_;
};

class LibusbBackend : public UsbBackend {
  public:
    LibusbBackend() : context_(std::make_shared<LibusbContext>()) {}

    // Throws when libusb cannot list the devices.
    std::unique_ptr<UsbDeviceSet> presentInterfaces(const UsbGuid& guid) override {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context_->get(), &list);
        if (count < 0) {
            QV_THROW(QVIOInternalException());
        }
        std::vector<SetEntry> entries;
        std::map<DeviceKey, KnownDevice> seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < count; ++i) {
                libusb_device* device = list[i];
                const DeviceKey key = keyOf(device);
                auto known = known_.find(key);
                // A cached entry is reused only when the same libusb_device still sits at that bus
                // and address; otherwise the device's GUIDs are read again.
                KnownDevice info = known != known_.end() && known->second.device == device
                                       ? known->second
                                       : KnownDevice{device, readDeviceGuids(device)};
                for (int interfaceNumber : interfacesNaming(info.guids, guid)) {
                    addEntry(device, interfaceNumber, entries);
                }
                seen.emplace(key, std::move(info));
            }
            // Forget the devices that went away, so a re-plugged device is asked again.
            known_ = std::move(seen);
        }
        // Unreferencing the listed devices is allowed because each entry took its own reference;
        // known_ keeps only the pointer for comparison.
        libusb_free_device_list(list, 1);
        return std::make_unique<LibusbDeviceSet>(context_, std::move(entries));
    }

  private:
    using DeviceKey = std::tuple<uint8_t, uint8_t>;  // bus, address
    // Cached per device: its pointer and the GUIDs it named, so a later call can skip the
    // descriptor requests.
    struct KnownDevice {
        libusb_device* device;  // identity only; never used to reach the device
        std::vector<MsOs20InterfaceGuid> guids;
    };

    static DeviceKey keyOf(libusb_device* device) {
        return {libusb_get_bus_number(device), libusb_get_device_address(device)};
    }

    // Every GUID the device names, with the interface it names it for.
    static std::vector<MsOs20InterfaceGuid> readDeviceGuids(libusb_device* device) {
        libusb_device_descriptor descriptor{};
        // BOS descriptors exist only from USB 2.01 on, so older devices and unreadable descriptors
        // yield no GUIDs.
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
            descriptor.bcdUSB < 0x0201) {
            return {};
        }
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != LIBUSB_SUCCESS) {
            // Not ours to open (permissions, or gone): it cannot be one of our instruments.
            return {};
        }
        LibusbDescriptorReader reader(handle, descriptor.bcdUSB);
        std::vector<MsOs20InterfaceGuid> guids = readInterfaceGuids(reader);
        libusb_close(handle);
        return guids;
    }

    static void addEntry(libusb_device* device, int interfaceNumber,
                         std::vector<SetEntry>& entries) {
        uint8_t ports[8] = {};
        // Up to 8 port hops are read. On failure, such as a chain deeper than the buffer, the
        // interface is left out of the set.
        const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
        if (depth < 0) {
            return;
        }
        entries.push_back(
            {libusb_ref_device(device), interfaceNumber,
             usbInterfacePath(libusb_get_bus_number(device),
                              std::vector<uint8_t>(ports, ports + depth), interfaceNumber)});
    }

    std::shared_ptr<LibusbContext> context_;
    std::mutex mutex_;  // guards known_
    std::map<DeviceKey, KnownDevice> known_;
};

}  // namespace

// Builds a path from the bus, the port chain and the interface. Example: bus 1, ports {2, 4},
// interface 0 gives "usb-1-2.4:0". The text is plain ASCII, so copying each char into a char16_t
// keeps it unchanged.
std::u16string usbInterfacePath(uint8_t bus, const std::vector<uint8_t>& ports,
                                int interfaceNumber) {
    std::string text = "usb-" + std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) {
            text += ".";
        }
        text += std::to_string(ports[i]);
    }
    text += ":" + std::to_string(interfaceNumber);
    return std::u16string(text.begin(), text.end());
}

std::shared_ptr<UsbBackend> makeLibusbBackend() {
    return std::make_shared<LibusbBackend>();
}

std::shared_ptr<UsbBackend> defaultUsbBackend() {
    // A function-local static is built once, with thread-safe start-up. If the constructor throws,
    // nothing is stored and the next call tries again.
    static const std::shared_ptr<UsbBackend> backend = makeLibusbBackend();
    return backend;
}

}  // namespace talvo
