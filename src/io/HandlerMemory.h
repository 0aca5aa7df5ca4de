#pragma once
// Memory for the asynchronous operations of one buffer's transfers, so that starting a transfer
// on the streaming path allocates nothing. A buffer runs one transfer at a time, and the event
// loop releases an operation's memory before it calls the operation's handler, so one block
// serves every transfer of the buffer in turn; an operation that does not fit, or that starts
// while the block is still taken, falls back to the heap.
#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

namespace talvo {

class HandlerMemory {
  public:
    static constexpr std::size_t kBlockSize = 1024;

    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

    void* allocate(std::size_t size) {
        // The block is released on the thread that completes the transfer and taken again by
        // the thread that starts the next one.
        if (size <= kBlockSize && !inUse_.exchange(true, std::memory_order_acquire)) {
            return block_;
        }
        return ::operator new(size);
    }

    void deallocate(void* pointer) {
        if (pointer == block_) {
            inUse_.store(false, std::memory_order_release);
            return;
        }
        ::operator delete(pointer);
    }

  private:
    alignas(std::max_align_t) unsigned char block_[kBlockSize];
    std::atomic<bool> inUse_{false};
};

// The allocator the event loop finds on a handler wrapped by bindHandlerMemory.
template <typename T>
class HandlerMemoryAllocator {
  public:
    using value_type = T;

    explicit HandlerMemoryAllocator(HandlerMemory& memory) noexcept : memory_(&memory) {}
    template <typename U>
    HandlerMemoryAllocator(const HandlerMemoryAllocator<U>& other) noexcept
        : memory_(other.memory_) {}

    T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
    void deallocate(T* pointer, std::size_t) { memory_->deallocate(pointer); }

    template <typename U>
    bool operator==(const HandlerMemoryAllocator<U>& other) const noexcept {
        return memory_ == other.memory_;
    }
    template <typename U>
    bool operator!=(const HandlerMemoryAllocator<U>& other) const noexcept {
        return memory_ != other.memory_;
    }

  private:
    template <typename>
    friend class HandlerMemoryAllocator;
    HandlerMemory* memory_;
};

// A completion handler whose operations take their memory from `memory`; the memory must
// outlive every operation started with it (the handler usually owns what holds it).
template <typename Handler>
class MemoryBoundHandler {
  public:
    using allocator_type = HandlerMemoryAllocator<Handler>;

    MemoryBoundHandler(HandlerMemory& memory, Handler handler)
        : memory_(memory), handler_(std::move(handler)) {}

    allocator_type get_allocator() const noexcept { return allocator_type(memory_); }

    template <typename... Args>
    void operator()(Args&&... args) {
        handler_(std::forward<Args>(args)...);
    }

  private:
    HandlerMemory& memory_;
    Handler handler_;
};

template <typename Handler>
MemoryBoundHandler<Handler> bindHandlerMemory(HandlerMemory& memory, Handler handler) {
    return MemoryBoundHandler<Handler>(memory, std::move(handler));
}

}  // namespace talvo
