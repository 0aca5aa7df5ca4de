#pragma once
// Buffers of the PCIe transport: page-aligned byte storage (4096 bytes) that a PCIe driver can
// move data into and out of directly, one read buffer per requested transfer and one write
// buffer per handed-over batch of packages. The platform driver completes a requested read by
// filling `data` and `size` and setting `finished`, and sends a handed-over write buffer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "io/IOBufferErrors.h"
#include "io/ProtocolTags.h"
#include "io/ReadCursor.h"

namespace talvo {

constexpr std::size_t kPcieBufferAlignment = 4096;

// Allocates on page boundaries.
template <typename T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(
            ::operator new(n * sizeof(T), std::align_val_t(kPcieBufferAlignment)));
    }
    void deallocate(T* p, std::size_t) {
        ::operator delete(p, std::align_val_t(kPcieBufferAlignment));
    }
    template <typename U>
    bool operator==(const PageAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const PageAllocator<U>&) const {
        return false;
    }
};

using PageAlignedBytes = std::vector<uint8_t, PageAllocator<uint8_t>>;

// Makes room for `needed` bytes: the storage grows to the larger of that and one and a half
// times its old capacity.
inline void growFor(PageAlignedBytes& bytes, std::size_t needed) {
    if (needed > bytes.capacity()) {
        bytes.reserve(std::max(needed, bytes.capacity() + bytes.capacity() / 2));
    }
}

// The device handle of an open PCIe instrument; -1 while none is open.
class HandlePCIE {
  public:
    HandlePCIE();
    ~HandlePCIE();
    HandlePCIE(const HandlePCIE&) = delete;
    HandlePCIE& operator=(const HandlePCIE&) = delete;

    int32_t handle = -1;
    std::shared_ptr<void> slot;
};

struct HardwarePCIE {};

// One received transfer.
template <typename Protocol, typename Hardware>
class ReadBuffer_PCIE : public ReadCursor {
  public:
    ReadBuffer_PCIE();
    ~ReadBuffer_PCIE();
    ReadBuffer_PCIE(const ReadBuffer_PCIE&) = delete;
    ReadBuffer_PCIE& operator=(const ReadBuffer_PCIE&) = delete;

    // Requests one read of at most `n` bytes; the platform completes it later. Returns false.
    bool readAsync(uint64_t n) {
        if (pending) {
            impl::throwTransferPending();
        }
        if (n > capacity) {
            impl::throwTooLarge();
        }
        pending = true;
        finished = false;
        return false;
    }

    // The storage side of the packet engine's interface; size() counts the bytes received and
    // not yet consumed.
    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    std::size_t storageSize() const { return bytes.size(); }
    // The driver has received `n` bytes into `bytes`.
    void fill(uint64_t n) { setFilled(n); }

    PageAlignedBytes bytes;
    uint64_t capacity = 0;
    bool pending = false;
    bool finished = true;
    std::shared_ptr<HandlePCIE> handle;
};

// One outgoing batch of packages.
template <typename Protocol, typename Hardware>
class WriteBuffer_PCIE {
  public:
    WriteBuffer_PCIE();
    WriteBuffer_PCIE(const WriteBuffer_PCIE&) = delete;
    WriteBuffer_PCIE& operator=(const WriteBuffer_PCIE&) = delete;

    // Appends `n` bytes and returns where they go.
    uint8_t* append(std::size_t n) {
        growFor(bytes, bytes.size() + n);
        const std::size_t at = bytes.size();
        bytes.resize(at + n);
        return bytes.data() + at;
    }

    PageAlignedBytes bytes;
    uint64_t capacity = 0;
    bool pending = false;
    bool finished = true;
    uint64_t size = 0;
    std::shared_ptr<HandlePCIE> handle;
};

using ReadBufferPCIE = ReadBuffer_PCIE<ProtocolVorn, HardwarePCIE>;
using WriteBufferPCIE = WriteBuffer_PCIE<ProtocolVorn, HardwarePCIE>;

}  // namespace talvo
